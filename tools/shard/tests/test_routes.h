// Replies with odd behaviour for the HTTP client tests, served by the tests' own server.
#pragma once

#include <string>

#include <httplib.h>

// The text behind /test/gzip, so a test can compare what its client delivered.
std::string gzipCheckBody();

void addTestRoutes(httplib::Server& server);

// Answers absolute-form request targets, as a proxy would receive them; must be added after
// every other route because it matches any path.
void addProxyRoute(httplib::Server& server);
