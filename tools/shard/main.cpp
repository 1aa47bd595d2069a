// emberholt-shard: the shard's HTTP service for a patch folder and player registration.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>

#include "accounts.h"
#include "base/error.h"
#include "folder_files.h"
#include "numbers.h"
#include "publish.h"
#include "service_setup.h"
#include "service_stop.h"
#include "signing.h"

namespace {

const char* const usage =
    "usage: emberholt-shard --root DIR [--port N] [--bind ADDR] [--accounts DIR]\n"
    "                       [--attempts N] [--window SECONDS] [--test-routes]\n"
    "                       [--corrupt NAME]... [--log]\n"
    "                       [--tls-cert FILE --tls-key FILE] [--sign-key FILE]\n"
    "  --root DIR        patch folder: its regular files are listed and served\n"
    "  --port N          port to listen on, 0 for a free one (default 2594)\n"
    "  --bind ADDR       address to listen on (default 127.0.0.1)\n"
    "  --accounts DIR    folder of accounts.json (default: DIR-accounts beside the root)\n"
    "  --attempts N      registrations allowed per client address in a window (default 10)\n"
    "  --window SECONDS  length of that window (default 60)\n"
    "  --test-routes     serve the /test/ routes and answer proxy-style requests\n"
    "  --corrupt NAME    serve NAME with its first byte inverted (repeatable)\n"
    "  --log             write one line per request to standard error\n"
    "  --tls-cert FILE   serve HTTPS with the PEM certificate (or chain) in FILE\n"
    "  --tls-key FILE    the PEM private key of that certificate\n"
    "  --sign-key FILE   serve /patch/manifest.json.sig, signed with this PEM P-256 key\n"
    "       emberholt-shard publish DIR [--gzip] [--record FILE] [--sign-key FILE]\n"
    "  writes the manifest of DIR for any static web server (publish --help)\n";

struct Options {
  std::string root;
  int port = 2594;
  std::string bindAddress = "127.0.0.1";
  std::string accountsFolder;
  int attempts = 10;
  int windowSeconds = 60;
  bool testRoutes = false;
  std::set<std::string> corruptNames;
  std::string tlsCertificate;
  std::string tlsKey;
  std::string signingKey;
  bool log = false;
  bool help = false;
};

Status applyNumber(const std::string& option, const std::string& text, long lowest, long highest,
                   int& target) {
  std::optional<long> value = boundedNumber(text, lowest, highest);
  if (!value) {
    return failure(option + " needs a number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest));
  }
  target = static_cast<int>(*value);
  return std::nullopt;
}

struct NumberOption {
  int* target;
  long lowest;
  long highest;
};

Status applyOption(const std::string& option, const std::string& value, Options& options) {
  const std::map<std::string, std::string*> texts{{"--root", &options.root},
                                                  {"--bind", &options.bindAddress},
                                                  {"--accounts", &options.accountsFolder},
                                                  {"--tls-cert", &options.tlsCertificate},
                                                  {"--tls-key", &options.tlsKey},
                                                  {"--sign-key", &options.signingKey}};
  const std::map<std::string, NumberOption> numbers{
      {"--port", {&options.port, 0, 65535}},
      {"--attempts", {&options.attempts, 1, 1000000}},
      {"--window", {&options.windowSeconds, 1, 30 * 86400}}};
  if (auto text = texts.find(option); text != texts.end()) {
    *text->second = value;
    return std::nullopt;
  }
  if (auto number = numbers.find(option); number != numbers.end()) {
    const NumberOption& rule = number->second;
    return applyNumber(option, value, rule.lowest, rule.highest, *rule.target);
  }
  if (option == "--corrupt") {
    options.corruptNames.insert(value);
    return std::nullopt;
  }
  return failure("unknown option " + option);
}

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--test-routes") {
      options.testRoutes = true;
    } else if (option == "--log") {
      options.log = true;
    } else if (option == "--help" || option == "-h") {
      options.help = true;
    } else if (i + 1 >= argc) {
      return failure(option + " needs a value");
    } else if (Status error = applyOption(option, argv[++i], options); !error.ok()) {
      return error;
    }
  }
  if (!options.help && options.root.empty()) return failure("--root is required");
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    return failure("--tls-cert and --tls-key go together");
  }
  return options;
}

Status checkFolders(const Options& options) {
  std::error_code error;
  if (!std::filesystem::is_directory(options.root, error)) {
    return failure(options.root + " is not a folder");
  }
  if (Status storeError = openAccountStore(options.accountsFolder); !storeError.ok()) {
    return storeError;
  }
  if (std::filesystem::equivalent(options.root, options.accountsFolder, error)) {
    return failure("the accounts folder must not be the patch folder");
  }
  return std::nullopt;
}

// An HTTPS server when a certificate is given; nothing when it or its key cannot be used.
std::unique_ptr<httplib::Server> makeServer(const Options& options) {
  if (options.tlsCertificate.empty()) return std::make_unique<httplib::Server>();
  auto server =
      std::make_unique<httplib::SSLServer>(options.tlsCertificate.c_str(), options.tlsKey.c_str());
  if (!server->is_valid()) return nullptr;
  return server;
}

int bindServer(httplib::Server& server, const Options& options) {
  if (options.port == 0) return server.bind_to_any_port(options.bindAddress);
  return server.bind_to_port(options.bindAddress, options.port) ? options.port : -1;
}

std::string listeningText(const std::string& address, int port) {
  bool isIPv6 = address.find(':') != std::string::npos;
  return "listening on " + (isIPv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// A client that hangs up mid-reply must cost one failed write, not the process. The stop
// signals are blocked before any thread starts, so only the waiter of serveUntilStopped
// receives them; a shell's background job inherits SIGINT ignored, and an ignored signal never
// reaches sigwait, hence the reset.
sigset_t takeOverStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

bool serveUntilStopped(httplib::Server& server, const sigset_t& stopSignals) {
  std::atomic<bool> listenEnded{false};
  std::thread stopWaiter([&server, &listenEnded, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    requestStop();
    // stop() does nothing until the accept loop runs, and a signal may come before that.
    while (!listenEnded) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool listened = server.listen_after_bind();
  listenEnded = true;
  // The accept loop can also end by itself; the waiter must still be released to be joined.
  if (!stopRequested()) ::kill(::getpid(), SIGTERM);
  stopWaiter.join();
  return listened;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "publish") return runPublish(argc - 1, argv + 1);
  Result<Options> parsed = parseOptions(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "emberholt-shard: %s\n%s", parsed.error->message.c_str(), usage);
    return 2;
  }
  Options options = parsed.value;
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (options.accountsFolder.empty()) {
    // Beside the root, never inside it: the manifest would publish the password hashes.
    options.accountsFolder = besideFolder(options.root, "-accounts");
  }
  if (Status error = checkFolders(options); !error.ok()) {
    std::fprintf(stderr, "emberholt-shard: %s\n", error->message.c_str());
    return 1;
  }
  setAttemptLimit(options.attempts, std::chrono::seconds(options.windowSeconds));

  SigningKey signingKey;
  if (!options.signingKey.empty()) {
    Result<SigningKey> loaded = loadSigningKey(options.signingKey);
    if (!loaded.ok()) {
      std::fprintf(stderr, "emberholt-shard: %s\n", loaded.error->message.c_str());
      return 1;
    }
    signingKey = loaded.value;
  }

  sigset_t stopSignals = takeOverStopSignals();
  std::unique_ptr<httplib::Server> made = makeServer(options);
  if (!made) {
    std::fprintf(stderr, "emberholt-shard: cannot use %s with %s for TLS\n",
                 options.tlsCertificate.c_str(), options.tlsKey.c_str());
    return 1;
  }
  httplib::Server& server = *made;
  configureServer(
      server, {options.root, options.corruptNames, options.testRoutes, options.log, signingKey});
  int port = bindServer(server, options);
  if (port < 0) {
    std::fprintf(stderr, "emberholt-shard: cannot listen on %s port %d\n",
                 options.bindAddress.c_str(), options.port);
    return 1;
  }
  std::printf("%s\n", listeningText(options.bindAddress, port).c_str());
  std::fflush(stdout);

  bool listened = serveUntilStopped(server, stopSignals);
  return listened ? 0 : 1;
}
