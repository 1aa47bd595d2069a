// The launcher keeping itself up to date: once per start, before the main menu, a newer launcher
// that the shard's record names and the launcher key has signed replaces this one's file, and runs
// in this console in its place.
#pragma once

#include <optional>

// Nothing at all in a launcher built without a launcher key. Otherwise it first finishes what the
// journal beside the executable says was under way (a replacement cut short is undone, a new
// launcher that never reached its menu is put aside and never taken again), then looks for a
// newer record within a few seconds. When one is taken and its launcher has replaced this one's
// file, that launcher runs in this console and its exit code comes back, for this process to end
// with. No value: the menu comes, whatever failed on the way (at most one line says what).
std::optional<int> updateLauncherBeforeMenu();
