// The test copy's faults. Every file-system call of the run is counted from 1; the one that
// EMBERHOLT_FAULT_AT names fails or ends the process, and a line on standard error names it, so
// that a test can walk the number over every call of a run and knows when it has passed the last.
// With EMBERHOLT_FAULT_TRACE=on every call gets such a line, so that a test can see that two runs
// number the same calls alike.
#include "fault_injection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "environment.h"

namespace {

// Every file-system call of the test copy comes from one thread (fileCallsInOneOrder), but the
// counter must not be what breaks if one ever does not.
std::atomic<long long> callsSoFar{0};

long long faultAt() {
  static const long long chosen = std::atoll(environmentVariable("EMBERHOLT_FAULT_AT").c_str());
  return chosen;
}

bool tracing() {
  static const bool on = environmentVariable("EMBERHOLT_FAULT_TRACE") == "on";
  return on;
}

// EMBERHOLT_FAULT_ON="NAME END N": the Nth call of that name on a path that ends so, for a call
// whose number depends on how the network cut a body into pieces.
struct NamedCall {
  std::string name;
  std::string pathEnd;
  long long count = 0;
};

const NamedCall& namedFault() {
  static const NamedCall chosen = [] {
    NamedCall named;
    char name[32] = "";
    char pathEnd[256] = "";
    const std::string given = environmentVariable("EMBERHOLT_FAULT_ON");
    if (std::sscanf(given.c_str(), "%31s %255s %lld", name, pathEnd, &named.count) == 3) {
      named.name = name;
      named.pathEnd = pathEnd;
    }
    return named;
  }();
  return chosen;
}

std::atomic<long long> namedSoFar{0};

bool isTheNamedCall(const char* name, const std::string& path) {
  const NamedCall& named = namedFault();
  if (named.count == 0 || named.name != name || path.size() < named.pathEnd.size() ||
      path.compare(path.size() - named.pathEnd.size(), named.pathEnd.size(), named.pathEnd) != 0) {
    return false;
  }
  return ++namedSoFar == named.count;
}

}  // namespace

InjectedFault injectedFault(const char* name, const std::string& path) {
  const long long call = ++callsSoFar;
  if (tracing()) std::fprintf(stderr, "call %lld: %s %s\n", call, name, path.c_str());
  if (call != faultAt() && !isTheNamedCall(name, path)) return InjectedFault::none;
  const std::string kind = environmentVariable("EMBERHOLT_FAULT");
  std::fprintf(stderr, "fault %s at call %lld: %s %s\n", kind.c_str(), call, name, path.c_str());
  std::fflush(stderr);
  // Ends the process as a power cut or a kill would: no clean-up, no further call.
  if (kind == "crash") std::_Exit(70);
  if (kind == "partway") return InjectedFault::partway;
  return kind == "full" ? InjectedFault::diskFull : InjectedFault::ioError;
}

bool fileCallsInOneOrder() {
  return true;
}

bool hardLinksDisabled() {
  return environmentVariable("EMBERHOLT_FAULT_LINKS") == "off";
}
