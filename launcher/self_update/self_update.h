// The launcher keeping itself up to date: once per start, before the main menu, a newer launcher
// that the shard's record names and the launcher key has signed replaces this one's file, and runs
// in this console in its place.
#pragma once

#include <optional>

// Both do nothing at all in a launcher built without a launcher key.

// Finishes what the journal beside the executable says was under way: a replacement cut short is
// undone, a new launcher that never got this far is put aside and never taken again, and a new
// launcher on its first start is confirmed. Called as soon as the launcher shows that it runs (its
// configuration read, its banner shown), before any question waits for the player, so that no
// answer of the player's can count a working launcher as failed. True when this run is the first
// start of a new launcher.
bool finishLauncherJournal();

// Looks for a newer record within a few seconds, unless this run is the first start of a new
// launcher. When one is taken and its launcher has replaced this one's file, that launcher runs in
// this console and its exit code comes back, for this process to end with. No value: the menu
// comes, whatever failed on the way (at most one line says what).
std::optional<int> updateLauncherBeforeMenu(bool firstStartOfNewLauncher);
