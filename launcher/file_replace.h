// Putting verified files in place and writing whole files so that no failure, crash or power
// cut at any moment leaves a file missing, empty or half written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/files.h"

// Keeps the first backup of the file at localPath, then moves the verified staging file over it
// in one step. The backup (localPath followed by ".orig") is made only when the file exists and
// has none yet, and is never replaced. On any failure the file at localPath is as it was, and the
// staging file stays for the next run.
Status putInPlace(const std::string& localPath, const std::string& stagingPath);

// A verified staging file waiting to be put over its file, its content not yet synced.
struct StagedFile {
  std::string localPath;
  std::string stagingPath;
};

// How far putting a batch in place came: the first `placed` files of the batch are replaced,
// and error, when set, stopped the rest.
struct BatchPlaced {
  size_t placed = 0;
  Status error;
};

// Puts the staged files in place in their order, each as putInPlace does, with the syncs shared
// by the whole batch: every staging file synced (syncFiles: natively one sync of the file
// system); then each file's first
// backup made; then each folder synced once; then every staging file renamed over its file; then
// each folder synced once more. So a new content is on the disk before any name points to it,
// and a backup before its file is replaced. On a failure the files before the failing one still
// go in place; the failing one and those after it keep their old file and their staging file (a
// staging file whose sync failed is removed, as a full disk needs its space back).
BatchPlaced putInPlaceTogether(const std::vector<StagedFile>& batch);

// Writes the bytes as the whole new content of the file at path, through a temporary file beside
// it (path followed by ".tmp") that is synced and renamed over it: the file holds its old
// content or the whole new one at every moment. On failure the old file is intact and nothing of
// the temporary file stays.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// True when a body of this many bytes cannot be the file listed with this size: it has passed
// twice that size plus 1 MiB. The margin lets a correct file whose listed size is slightly wrong
// still land; a listed size of 0 or less sets no bound.
bool beyondListedSize(std::int64_t listedSize, std::uint64_t bodyBytes);

// Closes and removes a staging file that must not stay, and passes the error on: a body that
// cannot be the listed file, or a write that failed with OutputFile::diskFull, whose space the
// player needs back at once.
Status discardStagingFile(OutputFile& staging, Status error);
