// Bringing the game data files up to date from the shard's patch service.
#pragma once

#include "error.h"
#include "manifest.h"

// One whole update run; no value when it went through to its end.
Status patch();
