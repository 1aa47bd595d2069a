#include "client_launch.h"

#include "patcher.h"

// Settings and start arrive with the process-start facility.
void play() {
  patch();
}
