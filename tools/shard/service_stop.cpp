/*
 * A single process-wide flag under a single mutex. Setting it wakes every thread waiting in
 * waitUnlessStopping.
 */
#include "service_stop.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex stopMutex;
std::condition_variable stopSignal;
bool stopping = false;

}  // namespace

void requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopSignal.notify_all();
}

bool stopRequested() {
  std::lock_guard<std::mutex> lock(stopMutex);
  return stopping;
}

bool waitUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stopMutex);
  // The predicate also catches a stop that was set before the wait began. wait_for returns the
  // predicate's last value, so true means stopping.
  return !stopSignal.wait_for(lock, duration, [] { return stopping; });
}
