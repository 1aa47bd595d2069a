// Bringing the game data files up to date from the shard's patch service.
#pragma once

#include "base/error.h"
#include "patcher/local_digests.h"
#include "patcher/manifest.h"

// One whole update run; no value when it went through to its end. The check before the game
// takes unchanged files' digests from the digest record; "Update game files" hashes every file.
Status patch(FileCheck check);
