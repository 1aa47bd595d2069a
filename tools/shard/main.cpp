// emberholt-shard: the shard's HTTP service for a patch folder and player registration.
#include <cstdio>
#include <string>
#include <vector>

#include "http_service.h"
#include "publish.h"
#include "service_command.h"
#include "service_setup.h"
#include "service_stop.h"
#include "verify.h"

int main(int argc, char** argv) {
  // Subcommands get argv shifted by one, so their own argv[0] is the subcommand's name.
  if (argc > 1 && std::string(argv[1]) == "publish") return runPublish(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "verify") return runVerify(argc - 1, argv + 1);
  Result<ServiceOptions> parsed =
      parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc));
  // Exit status 2 marks unusable options, 1 a failure to prepare, read the TLS pair or listen, and
  // 0 help or a stop.
  if (!parsed.ok()) {
    std::fprintf(stderr, "emberholt-shard: %s\n%s", parsed.error->message.c_str(), serviceUsage);
    return 2;
  }
  ServiceOptions options = parsed.value;
  if (options.help) {
    std::fputs(serviceUsage, stdout);
    return 0;
  }
  Result<SigningKey> signingKey = prepareService(options);
  if (!signingKey.ok()) {
    std::fprintf(stderr, "emberholt-shard: %s\n", signingKey.error->message.c_str());
    return 1;
  }
  HttpServiceSetup setup;
  setup.bindAddress = options.bindAddress;
  setup.port = options.port;
  setup.connectionsPerAddress = options.connectionsPerAddress;
  setup.log = options.log;
  // HTTPS only when a certificate path is given; readTlsPair's own message is replaced by one
  // naming both paths.
  if (!options.tlsCertificate.empty()) {
    Result<std::pair<std::string, std::string>> pair =
        readTlsPair(options.tlsCertificate, options.tlsKey);
    if (!pair.ok()) {
      std::fprintf(stderr, "emberholt-shard: cannot use %s with %s for TLS\n",
                   options.tlsCertificate.c_str(), options.tlsKey.c_str());
      return 1;
    }
    setup.tlsCertificate = pair.value.first;
    setup.tlsKey = pair.value.second;
  }

  // The stop signals are taken over before the service starts and waited for only after it
  // listens.
  sigset_t stopSignals = takeOverStopSignals();
  const HttpRoutes routes = serviceRoutes({options.root, {}, signingKey.value});
  Result<HttpServicePtr> service = startHttpService(routes, setup);
  if (!service.ok()) {
    std::fprintf(stderr, "emberholt-shard: cannot listen on %s port %d\n",
                 options.bindAddress.c_str(), options.port);
    return 1;
  }
  // The port actually bound is printed, which differs from options.port when that was 0. The flush
  // makes the line visible at once when stdout is a pipe.
  std::printf("%s\n", listeningText(options.bindAddress, listeningPort(*service.value)).c_str());
  std::fflush(stdout);
  waitForStopSignal(stopSignals);
  requestStop();
  // Releasing the pointer stops the service here, while routes, which it reads and which must
  // outlive it, still exist.
  service.value.reset();
  return 0;
}
