/*
 * Turns the service command line into ServiceOptions and readies the process before it serves.
 * parseServiceOptions walks the arguments: the three bare flags are taken alone, and every other
 * option passes with the argument after it to applyOption, which looks the option up in a table of
 * text fields and a table of bounded numbers. The checks that need the whole command line, such as
 * which options go together, run after the loop. prepareService must then run on the parsed
 * options: it fills in the default accounts folder, checks and opens the folders, sets the attempt
 * limit and the link rule, and loads the signing key. takeOverStopSignals is called before any
 * thread starts, and waitForStopSignal then sleeps on those blocked signals until a stop arrives.
 */
#include "service_command.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "accounts.h"
#include "folder_files.h"
#include "numbers.h"
#include "patch_files.h"

// The defaults and ranges stated here are kept by hand in step with ServiceOptions' initial values
// and applyOption's bounds, for example port 2594 and 127.0.0.1.
const char* const serviceUsage =
    "usage: emberholt-shard [--root DIR] [--port N] [--bind ADDR] [--accounts DIR]\n"
    "                       [--attempts N] [--window SECONDS] [--connections N] [--log]\n"
    "                       [--tls-cert FILE --tls-key FILE] [--sign-key FILE]\n"
    "                       [--follow-outside-links]\n"
    "  --root DIR        patch folder: its regular files are listed and served; without it\n"
    "                    only registrations are taken (then --accounts is required)\n"
    "  --port N          port to listen on, 0 for a free one (default 2594)\n"
    "  --bind ADDR       address to listen on (default 127.0.0.1)\n"
    "  --accounts DIR    folder of accounts.json (default: DIR-accounts beside the root)\n"
    "  --attempts N      registrations allowed per client address in a window (default 10)\n"
    "  --window SECONDS  length of that window (default 60)\n"
    "  --connections N   open connections allowed per client address (default 16)\n"
    "  --log             write one line per request to standard error\n"
    "  --tls-cert FILE   serve HTTPS with the PEM certificate (or chain) in FILE\n"
    "  --tls-key FILE    the PEM private key of that certificate\n"
    "  --sign-key FILE   development: sign the served manifest with this PEM P-256 key\n"
    "                    (otherwise the signature that publish --sign-key wrote is served)\n"
    "  --follow-outside-links  also serve symbolic links that lead out of the root\n"
    "       emberholt-shard publish DIR [--gzip] [--record FILE] [--sign-key FILE | --unsigned]\n"
    "  writes the manifest of DIR for any static web server (publish --help)\n"
    "       emberholt-shard verify DIR [--public-key FILE]\n"
    "  checks a published folder as a launcher takes it (verify --help)\n";

namespace {

// The bounds are inclusive, and target is left untouched when the text is refused; "--port 70000"
// gives "--port needs a number from 0 to 65535". Every bound in applyOption fits in an int, so the
// cast below cannot overflow.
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

// One row of applyOption's number table: where the value is stored and its inclusive bounds.
struct NumberOption {
  int* target;
  long lowest;
  long highest;
};

// Both tables are rebuilt on each call because they point into this options object. A text option
// takes its value as given, even an empty one, and a repeated option overwrites the earlier value.
Status applyOption(const std::string& option, const std::string& value, ServiceOptions& options) {
  const std::map<std::string, std::string*> texts{{"--root", &options.root},
                                                  {"--bind", &options.bindAddress},
                                                  {"--accounts", &options.accountsFolder},
                                                  {"--tls-cert", &options.tlsCertificate},
                                                  {"--tls-key", &options.tlsKey},
                                                  {"--sign-key", &options.signingKeyFile}};
  // The window may be at most thirty days: 30 × 86400 = 2592000 seconds.
  const std::map<std::string, NumberOption> numbers{
      {"--port", {&options.port, 0, 65535}},
      {"--attempts", {&options.attempts, 1, 1000000}},
      {"--window", {&options.windowSeconds, 1, 30 * 86400}},
      {"--connections", {&options.connectionsPerAddress, 1, 1000}}};
  if (auto text = texts.find(option); text != texts.end()) {
    *text->second = value;
    return std::nullopt;
  }
  if (auto number = numbers.find(option); number != numbers.end()) {
    const NumberOption& rule = number->second;
    return applyNumber(option, value, rule.lowest, rule.highest, *rule.target);
  }
  // An unknown option has already used up the argument after it as its value, so "--foo bar"
  // reports "unknown option --foo".
  return failure("unknown option " + option);
}

// Said at start, so that the operator learns it before a player misses the file.
void warnOfLinksLeftOut(const std::string& root) {
  // listFolderFiles is called here only for the names it leaves out; its own result, including any
  // failure, is dropped.
  std::vector<std::string> linksLeftOut;
  (void)listFolderFiles(root, &linksLeftOut);
  for (const std::string& name : linksLeftOut) {
    std::fprintf(stderr,
                 "emberholt-shard: left out \"%s\": a symbolic link that leads out of the root "
                 "(--follow-outside-links serves it)\n",
                 name.c_str());
  }
}

// The root check runs first, so a root that is missing or not a folder is reported as such before
// the accounts store is opened. The equivalence test uses the error_code form, which returns false
// instead of throwing when a path cannot be examined.
Status checkFolders(const ServiceOptions& options) {
  std::error_code error;
  if (!options.root.empty() && !std::filesystem::is_directory(options.root, error)) {
    return failure(options.root + " is not a folder");
  }
  if (Status storeError = openAccountStore(options.accountsFolder); !storeError.ok())
    return storeError;
  if (!options.root.empty() &&
      std::filesystem::equivalent(options.root, options.accountsFolder, error)) {
    return failure("the accounts folder must not be the patch folder");
  }
  return std::nullopt;
}

}  // namespace

Result<ServiceOptions> parseServiceOptions(const std::vector<std::string>& arguments) {
  ServiceOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--log") {
      options.log = true;
    } else if (option == "--follow-outside-links") {
      options.followOutsideLinks = true;
    } else if (option == "--help" || option == "-h") {
      // --help is recorded, not acted on: it only lifts the need for --root or --accounts, and the
      // options after it are still parsed and checked.
      options.help = true;
    } else if (i + 1 >= arguments.size()) {
      return failure(option + " needs a value");
    } else if (Status error = applyOption(option, arguments[++i], options); !error.ok()) {
      return error;
    }
  }
  if (!options.help && options.root.empty() && options.accountsFolder.empty()) {
    return failure("--root or --accounts is required");
  }
  if (options.root.empty() && !options.signingKeyFile.empty()) {
    return failure("--sign-key needs --root");
  }
  // Giving exactly one of the two is an error; giving neither means plain HTTP.
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    return failure("--tls-cert and --tls-key go together");
  }
  return options;
}

Result<SigningKey> prepareService(ServiceOptions& options) {
  if (options.accountsFolder.empty()) {
    // Beside the root, never inside it: the manifest would publish the password hashes.
    options.accountsFolder = besideFolder(options.root, "-accounts");
  }
  // Runs after the default is filled in, so it checks and opens the folder that is actually used.
  if (Status error = checkFolders(options); !error.ok()) return error;
  setAttemptLimit(options.attempts, std::chrono::seconds(options.windowSeconds));
  setFollowLinksOutside(options.followOutsideLinks);
  if (!options.root.empty()) warnOfLinksLeftOut(options.root);
  // An empty key means no signature route, because serviceRoutes adds that route only when the key
  // is set.
  if (options.signingKeyFile.empty()) return SigningKey();
  return loadSigningKey(options.signingKeyFile);
}

// A shell's background job inherits SIGINT ignored, and an ignored signal never reaches
// sigwait, hence the reset. SIGHUP renews the manifest rather than stopping the service.
sigset_t takeOverStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // The mask applies to the calling thread and is inherited by the threads it creates later, which
  // is why the call must come before they start.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

void waitForStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  // The loop continues while sigwait fails or delivers SIGHUP, and it returns on the first SIGINT
  // or SIGTERM. received is reset after each pass so that a failed sigwait is not read as the
  // previous SIGHUP and does not forget the manifests again.
  while (sigwait(&stopSignals, &received) != 0 || received == SIGHUP) {
    if (received == SIGHUP) forgetManifests();
    received = 0;
  }
}

std::string listeningText(const std::string& address, int port) {
  bool isIPv6 = address.find(':') != std::string::npos;
  return "listening on " + (isIPv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
