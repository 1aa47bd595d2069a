/*
 * Joins the build's scheme, cfg's server and API port, and a path into one URL.
 */
#include "service_address.h"

#include "config.h"

std::string serviceURL(std::string_view path) {
  return EMBERHOLT_SERVICE_SCHEME "://" + cfg.Server + ":" + std::to_string(cfg.APIPort) +
         std::string(path);
}
