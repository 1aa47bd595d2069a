// Whole numbers from command lines and query strings, refused when out of range.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

inline std::optional<long> boundedNumber(const std::string& text, long lowest, long highest) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value < lowest || value > highest) return std::nullopt;
  return value;
}
