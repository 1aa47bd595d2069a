// The record of the current launcher that the shard publishes beside the patch files, signed with
// the launcher key: which launcher is current, and the bytes it must have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The DER SubjectPublicKeyInfo built in from EMBERHOLT_LAUNCHER_PUBLIC_KEY; empty in a launcher
// built without one, which never updates itself.
std::string_view launcherPublicKey();

// This launcher's own serial, built in (EMBERHOLT_LAUNCHER_SERIAL): a record must name a higher
// one to be taken.
std::uint64_t builtInLauncherSerial();

inline constexpr std::string_view launcherRecordPath = "/patch/launcher.json";
inline constexpr std::string_view launcherSignaturePath = "/patch/launcher.json.sig";

struct LauncherRecord {
  std::string version;  // shown to the player, made printable first
  std::uint64_t serial = 0;
  std::uint64_t size = 0;
  std::string sha256;                   // digest text of the executable
  std::string name;                     // plain file name under /patch/
  std::optional<std::int64_t> expires;  // seconds since 1970 (UTC)
};

// The record from its exact bytes: a JSON object with "version" (text), "serial" (a positive
// integer), "size" (a positive integer), "sha256" (a digest text), "name" (a name the patcher could
// fetch) and optionally "expires" (an integer). Anything else is the error that says what is wrong.
Result<LauncherRecord> decodeLauncherRecord(std::string_view bytes);
