// The service's routes, as its command line chose them.
#pragma once

#include <set>
#include <string>

#include "http_routes.h"
#include "signing.h"

struct ServiceSetup {
  std::string root;  // empty: registrations only
  // Served with their first byte inverted; only the tests' server names any.
  std::set<std::string> corruptNames;
  // Serves the manifest's signature when set.
  SigningKey signingKey;
};

// The signature route (with a key), the patch files and registration, in that order.
HttpRoutes serviceRoutes(const ServiceSetup& setup);
