// The files the launcher's self-update keeps beside its executable, named here so that the
// patcher's list of the launcher's own files holds them too.
#pragma once

#include <string_view>

// The highest launcher serial taken, the digests of launchers that failed their first start, and
// the journal of a replacement under way. Losing it only resets what it protects against.
inline constexpr std::string_view selfUpdateStateFileName = "emberholt-update.json";

// Beside the executable's own name: the new launcher as it downloads, the previous one kept until
// the new one has started, and a new one that failed its first start.
inline constexpr std::string_view incomingLauncherSuffix = ".new";
inline constexpr std::string_view previousLauncherSuffix = ".old";
inline constexpr std::string_view failedLauncherSuffix = ".failed";
