// The service's routes and limits on a server, as its command line chose them.
#pragma once

#include <set>
#include <string>

#include <httplib.h>

#include "signing.h"

struct ServiceSetup {
  std::string root;  // empty: registrations only
  std::set<std::string> corruptNames;
  bool testRoutes = false;
  bool log = false;
  // Serves the manifest's signature when set.
  SigningKey signingKey;
};

void configureServer(httplib::Server& server, const ServiceSetup& setup);
