// The service's command line and start, shared by emberholt-shard and the tests' own server.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "signing.h"

extern const char* const serviceUsage;

struct ServiceOptions {
  std::string root;
  int port = 2594;
  std::string bindAddress = "127.0.0.1";
  std::string accountsFolder;
  int attempts = 10;
  int windowSeconds = 60;
  int connectionsPerAddress = 16;
  std::string tlsCertificate;
  std::string tlsKey;
  std::string signingKeyFile;
  bool log = false;
  bool followOutsideLinks = false;
  bool help = false;
};

Result<ServiceOptions> parseServiceOptions(const std::vector<std::string>& arguments);

// The accounts folder defaulted and opened, the folders checked, the attempt limit set and the
// signing key loaded; the error is the message for standard error.
Result<SigningKey> prepareService(ServiceOptions& options);

// A client that hangs up mid-reply must cost one failed write, not the process. The stop
// signals, and SIGHUP, are blocked before any thread starts, so that only sigwait receives them.
sigset_t takeOverStopSignals();

// Waits for SIGINT or SIGTERM; each SIGHUP before it forgets the kept manifests and digests.
void waitForStopSignal(const sigset_t& stopSignals);

// "listening on ADDR:PORT", an IPv6 address in brackets.
std::string listeningText(const std::string& address, int port);
