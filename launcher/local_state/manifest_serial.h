// The highest manifest serial this launcher has taken, kept beside its configuration, so that a
// validly signed but older manifest (one replayed by whoever stands between the shard and the
// player) cannot put older game files back. Losing the file only forgets that protection: a
// missing, damaged or unreadable one counts as no serial taken yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

inline constexpr std::string_view manifestSerialFileName = "emberholt-manifest-serial.json";

// manifestSerialFileName beside the configuration file.
std::string manifestSerialPath();

// The serial the file holds; none when it is missing or not one this launcher wrote.
std::optional<std::int64_t> loadTakenSerial(const std::string& path);

// Written whole beside the path and renamed into place.
Status saveTakenSerial(const std::string& path, std::int64_t serial);
