// The service's routes as a table of its own, so that one set of handlers can be served by the
// internet-facing front end of http_service.h and, in the tests, by a plain cpp-httplib server.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

struct HttpRoute {
  std::string method;
  std::string patternText;
  std::regex pattern;
  httplib::Server::Handler handler;
};

// Registration spelled as cpp-httplib spells it, so that route code reads the same either way.
struct HttpRoutes {
  std::vector<HttpRoute> routes;

  HttpRoutes& Get(const std::string& pattern, httplib::Server::Handler handler);
  HttpRoutes& Post(const std::string& pattern, httplib::Server::Handler handler);
};

// The first route of the method whose pattern matches the whole path, in the order they were
// added; HEAD is answered by the GET routes. The matches refer into path.
const HttpRoute* findRoute(const HttpRoutes& routes, const std::string& method,
                           const std::string& path, std::smatch& matches);

// Adds every route to a cpp-httplib server, in order.
void installRoutes(const HttpRoutes& routes, httplib::Server& server);
