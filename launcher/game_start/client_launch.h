// ClassicUO's settings and the start of the game.
#pragma once

#include "base/error.h"

// Rewrites "settings.json" in the ClassicUO folder: ClassicUO's own keys keep their values, the
// shard's connection values are set. Only a failed write is reported; an old file that cannot be
// read or is no JSON object is started over.
Status writeClassicUOSettings();

// Updates the game files, writes ClassicUO's settings and starts it without waiting.
void play();
