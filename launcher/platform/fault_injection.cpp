// The test copy's faults. Every file-system call of the run is counted from 1; the one that
// EMBERHOLT_FAULT_AT names fails or ends the process, and a line on standard error names it, so
// that a test can walk the number over every call of a run and knows when it has passed the last.
// With EMBERHOLT_FAULT_TRACE=on every call gets such a line, so that a test can see that two runs
// number the same calls alike.
#include "fault_injection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

InjectedFault injectedFault(const char* name, const std::string& path) {
  const long long call = ++callsSoFar;
  if (tracing()) std::fprintf(stderr, "call %lld: %s %s\n", call, name, path.c_str());
  if (call != faultAt()) return InjectedFault::none;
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
