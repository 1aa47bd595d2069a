#include "fault_injection.h"

InjectedFault injectedFault(const char*, const std::string&) {
  return InjectedFault::none;
}

bool hardLinksDisabled() {
  return false;
}
