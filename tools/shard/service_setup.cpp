#include "service_setup.h"

#include "accounts.h"
#include "patch_files.h"

HttpRoutes serviceRoutes(const ServiceSetup& setup) {
  HttpRoutes routes;
  // Without a patch folder the service only takes registrations: /patch/ is not found.
  if (!setup.root.empty()) {
    if (setup.signingKey) addSignatureRoute(routes, setup.root, setup.signingKey);
    addPatchRoutes(routes, setup.root, setup.corruptNames);
  }
  addRegistrationRoute(routes);
  return routes;
}
