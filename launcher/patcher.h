// Bringing the game data files up to date from the shard's patch service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "local_digests.h"

struct manifestEntry {
  std::string Name;
  std::int64_t Size = 0;  // decoded, never used
  std::string SHA256;
};

struct manifest {
  std::vector<manifestEntry> Files;
};

// The manifest from the first JSON value of a reply body; a value of the wrong type anywhere
// makes the whole decoding fail.
Result<manifest> decodeManifest(std::string_view body);

// True for a name that the patcher may write inside the data folder: a plain file name that
// cannot reach outside it or name something else than a file there.
bool isPatchableName(std::string_view name);

// One whole update run; no value when it went through to its end. The check before the game
// takes unchanged files' digests from the digest record; "Update game files" hashes every file.
Status patch(FileCheck check);
