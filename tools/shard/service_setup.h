// The service's routes and limits on a server, as its command line chose them.
#pragma once

#include <set>
#include <string>

#include <httplib.h>

struct ServiceSetup {
  std::string root;
  std::set<std::string> corruptNames;
  bool testRoutes = false;
  bool log = false;
};

void configureServer(httplib::Server& server, const ServiceSetup& setup);
