// emberholt-test-server: the shard service's routes on a plain cpp-httplib server, with what
// only the tests need: the /test/ routes, proxy-style requests (--test-routes) and files served
// with their first byte inverted (--corrupt NAME). The operator's emberholt-shard has neither.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "service_command.h"
#include "service_setup.h"
#include "service_stop.h"
#include "test_routes.h"

namespace {

// Request bodies are capped at 1 MiB through set_payload_max_length.
constexpr size_t largestBody = 1 << 20;
constexpr size_t workerThreads = 64;
constexpr size_t requestsPerConnection = 100;

// These are the test-only flags. Everything else on the command line is passed on, in order, to
// the service's own option parser.
struct TestOptions {
  bool testRoutes = false;
  std::set<std::string> corruptNames;
  std::vector<std::string> serviceArguments;
};

Result<TestOptions> takeTestOptions(int argc, char** argv) {
  TestOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--test-routes") {
      options.testRoutes = true;
    } else if (argument == "--corrupt") {
      if (i + 1 >= argc) return failure("--corrupt needs a value");
      // --corrupt may be repeated. A repeated name is stored once.
      options.corruptNames.insert(argv[++i]);
    } else {
      options.serviceArguments.push_back(argument);
    }
  }
  return options;
}

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  // Each request is logged to stderr, which keeps stdout for the single listening line.
  std::fprintf(stderr, "%s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(),
               req.target.c_str(), res.status);
}

void configure(httplib::Server& server, const HttpRoutes& routes, const ServiceOptions& options,
               bool testRoutes) {
  // The library calls this factory for its task queue, so requests run on a pool of 64 threads.
  server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
  server.set_keep_alive_max_count(requestsPerConnection);
  server.set_payload_max_length(largestBody);
  // An exception thrown in any handler becomes a plain 500, not a dropped connection.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });
  if (options.log) server.set_logger(logRequest);
  // Service routes go in first and the test routes after them. The proxy route comes last because
  // it matches any path.
  installRoutes(routes, server);
  if (testRoutes) {
    addTestRoutes(server);
    addProxyRoute(server);
  }
}

std::unique_ptr<httplib::Server> makeServer(const ServiceOptions& options) {
  // With no certificate the server speaks plain HTTP. A certificate or key that the TLS server
  // cannot load gives a null result, which main reports.
  if (options.tlsCertificate.empty()) return std::make_unique<httplib::Server>();
  auto server =
      std::make_unique<httplib::SSLServer>(options.tlsCertificate.c_str(), options.tlsKey.c_str());
  if (!server->is_valid()) return nullptr;
  return server;
}

bool serveUntilStopped(httplib::Server& server, const sigset_t& stopSignals) {
  std::atomic<bool> listenEnded{false};
  // The waiter thread turns a stop signal into a stop request and then stops the server.
  std::thread stopWaiter([&server, &listenEnded, stopSignals] {
    waitForStopSignal(stopSignals);
    requestStop();
    // stop() does nothing until the accept loop runs, and a signal may come before that.
    while (!listenEnded) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // If listening ends without a stop request, for example through an error, the process signals
  // itself. That wakes the waiter from waitForStopSignal so the join below can return.
  bool listened = server.listen_after_bind();
  listenEnded = true;
  if (!stopRequested()) ::kill(::getpid(), SIGTERM);
  stopWaiter.join();
  return listened;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "emberholt-test-server: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Result<TestOptions> test = takeTestOptions(argc, argv);
  if (!test.ok()) return fail(test.error->message);
  Result<ServiceOptions> parsed = parseServiceOptions(test.value.serviceArguments);
  if (!parsed.ok()) return fail(parsed.error->message);
  ServiceOptions options = parsed.value;
  Result<SigningKey> signingKey = prepareService(options);
  if (!signingKey.ok()) return fail(signingKey.error->message);

  // Stop signals are taken over before the server and its threads are created.
  sigset_t stopSignals = takeOverStopSignals();
  std::unique_ptr<httplib::Server> server = makeServer(options);
  if (!server) return fail("cannot use " + options.tlsCertificate + " for TLS");
  const HttpRoutes routes =
      serviceRoutes({options.root, test.value.corruptNames, signingKey.value});
  configure(*server, routes, options, test.value.testRoutes);
  // With port 0, the system picks a free port and bind_to_any_port returns it. Otherwise the
  // requested port is used, and -1 stands for a failed bind.
  int port = options.port == 0
                 ? server->bind_to_any_port(options.bindAddress)
                 : (server->bind_to_port(options.bindAddress, options.port) ? options.port : -1);
  if (port < 0) return fail("cannot listen on " + options.bindAddress);
  std::printf("%s\n", listeningText(options.bindAddress, port).c_str());
  // stdout is flushed at once, so a parent process reading it learns the port before any request
  // is made.
  std::fflush(stdout);
  return serveUntilStopped(*server, stopSignals) ? 0 : 1;
}
