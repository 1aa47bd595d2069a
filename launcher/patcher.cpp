#include "patcher.h"

// The update run arrives with the HTTP client; until then there is nothing to update.
Status patch() {
  return std::nullopt;
}
