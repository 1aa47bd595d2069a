/*
 * Builds error texts from errno-style codes through strerror, and reads environment variables,
 * giving empty text when one is unset.
 */
#include "system_posix.h"

#include <cstdlib>
#include <cstring>

std::string systemError(const char* operation, const std::string& path, int code) {
  return std::string(operation) + " " + path + ": " + std::strerror(code);
}

std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
