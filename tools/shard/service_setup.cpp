#include "service_setup.h"

#include <cstdio>

#include "accounts.h"
#include "patch_files.h"
#include "test_routes.h"

namespace {

constexpr size_t largestRequestBody = 1 << 20;
constexpr size_t workerThreads = 64;
constexpr size_t requestsPerConnection = 100;

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  std::fprintf(stderr, "%s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(),
               req.target.c_str(), res.status);
}

}  // namespace

void configureServer(httplib::Server& server, const ServiceSetup& setup) {
  server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
  server.set_keep_alive_max_count(requestsPerConnection);
  server.set_payload_max_length(largestRequestBody);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });
  if (setup.log) server.set_logger(logRequest);
  // Without a patch folder the service only takes registrations: /patch/ is not found.
  if (!setup.root.empty()) {
    if (setup.signingKey) addSignatureRoute(server, setup.root, setup.signingKey);
    addPatchRoutes(server, setup.root, setup.corruptNames);
  }
  addRegistrationRoute(server);
  if (setup.testRoutes) {
    addTestRoutes(server);
    addProxyRoute(server);
  }
}
