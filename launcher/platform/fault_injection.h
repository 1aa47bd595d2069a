// File-system faults on demand, for the tests that prove what every failure or crash of an update
// leaves on disk. The product links fault_injection_none.cpp, in which nothing ever fails; only the
// test copy of the launcher (build setting EMBERHOLT_FAULT_INJECTION) links fault_injection.cpp.
#pragma once

#include <string>

// partway: a call that makes two changes (ReplaceFileW) stops after its first, as the system says
// it may; a call of one change fails as ioError.
enum class InjectedFault { none, ioError, diskFull, partway };

// Counts one file-system call of the run. In the test copy, the call that EMBERHOLT_FAULT_AT
// names fails as EMBERHOLT_FAULT says ("io", "full", "partway"), or ends the process there
// ("crash").
InjectedFault injectedFault(const char* call, const std::string& path);

// True in the test copy: its callers then make every file-system call on one thread, in an order
// that is the same in every run, so that the Nth call is the same call from run to run.
bool fileCallsInOneOrder();

// True when the test copy is told that this file system has no hard links
// (EMBERHOLT_FAULT_LINKS=off), as FAT and exFAT drives have none.
bool hardLinksDisabled();
