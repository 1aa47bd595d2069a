/*
 * Builds a shard service URL from the build's scheme, cfg's server and port, and a path.
 */
#include "service/service_address.h"

#include "local_state/config.h"

std::string serviceURL(std::string_view path) {
  return EMBERHOLT_SERVICE_SCHEME "://" + cfg.Server + ":" + std::to_string(cfg.APIPort) +
         std::string(path);
}
