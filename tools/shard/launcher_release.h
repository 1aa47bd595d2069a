// A new launcher published beside the patch files: the executable, its record (version, serial,
// size, digest, name, optional expiry) and the record's signature with the launcher key, which a
// launcher built with the key's public half checks before it replaces itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

struct LauncherReleaseOptions {
  std::string program;  // the new launcher's executable; empty: no launcher is published
  std::string version;
  std::uint64_t serial = 0;
  std::string keyPath;  // the launcher key's private half, read and never stored
  std::optional<std::int64_t> expires;
};

// The usage lines of the options, for publish's own.
extern const char* const launcherReleaseUsage;

// Takes the --launcher options out of argv (argc shrinks), leaving publish's own options in order.
// An error for a value that is missing or not a number, or options without --launcher or without
// what it needs beside it.
Result<LauncherReleaseOptions> takeLauncherReleaseOptions(int& argc, char** argv);

// Places the executable in the folder as "launcher-SERIAL" (with ".exe" when the program's name has
// it), then its signature "launcher.json.sig" and its record "launcher.json", each written beside
// and renamed into place. Refuses, with nothing changed, a serial not above the one the folder's
// record names, a key that cannot sign, and a program that cannot be read. The launcher that the
// replaced record named is removed last.
Status publishLauncherRelease(const std::string& folder, const LauncherReleaseOptions& options);

// The names of a launcher release, never game files: no manifest lists them.
bool isLauncherReleaseName(const std::string& name);
