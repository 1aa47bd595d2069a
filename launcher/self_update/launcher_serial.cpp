// The built-in serial alone in its file, so that a launcher built with another one needs no other
// object of its own.
#include "self_update/launcher_record.h"

std::uint64_t builtInLauncherSerial() {
  return EMBERHOLT_LAUNCHER_SERIAL;
}
