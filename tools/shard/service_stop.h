// The one stop flag of the service: long-running test replies wait on it so that SIGTERM ends
// the process at once instead of after their full duration.
#pragma once

#include <chrono>

void requestStop();
bool stopRequested();

// False when the service began to stop before the time was up.
bool waitUnlessStopping(std::chrono::milliseconds duration);
