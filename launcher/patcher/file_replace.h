// Putting verified files in place so that no failure, crash or power cut at any moment leaves a
// game file missing, empty or half written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

// Syncs the verified staging file, keeps the first backup of the file at localPath, then moves
// the staging file over it in one step. The backup (localPath followed by ".orig") is made only
// when the file exists and has none yet, and is never replaced. On any failure the file at
// localPath is as it was, and the staging file stays for the next run.
Status putInPlace(const std::string& localPath, const std::string& stagingPath);

// A verified staging file waiting to be put over its file, its content not yet synced.
struct StagedFile {
  std::string localPath;
  std::string stagingPath;
};

// How far putting a batch in place came: the first `placed` files of the batch are replaced,
// and error, when set, stopped the rest.
struct BatchPlaced {
  std::size_t placed = 0;
  Status error;
};

// Puts the staged files in place in their order, each as putInPlace does, with the syncs shared
// by the whole batch: every staging file synced (syncFiles: natively one sync of the file
// system); then each file's first backup made; then each folder synced once; then every staging
// file renamed over its file; then each folder synced once more. So a new content is on the disk
// before any name points to it, and a backup before its file is replaced. On a failure the files
// before the failing one still go in place; the failing one and those after it keep their old
// file and their staging file (a staging file whose sync failed is removed, as a full disk needs
// its space back).
BatchPlaced putInPlaceTogether(const std::vector<StagedFile>& batch);
