/*
 * Product build: nothing fails, calls keep no fixed order, links allowed.
 */
#include "fault_injection.h"

InjectedFault injectedFault(const char*, const std::string&) {
  return InjectedFault::none;
}

bool fileCallsInOneOrder() {
  return false;
}

bool hardLinksDisabled() {
  return false;
}
