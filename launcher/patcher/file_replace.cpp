#include "patcher/file_replace.h"

#include <set>

#include "local_state/atomic_file.h"
#include "platform/files.h"

namespace {

constexpr std::string_view backupSuffix = ".orig";

Status copyInto(const std::string& source, OutputFile& copy) {
  Status writeError;
  const Status readError = readFileInPieces(source, [&](std::string_view piece) {
    if (writeError.ok()) writeError = writeOutputFile(copy, piece);
  });
  return !readError.ok() ? readError : writeError;
}

// The backup is a second name for the file where the file system has hard links, else a whole
// copy: the file itself never moves away, and a backup is never half made. Neither way replaces
// an earlier backup, which holds the file as it was before the launcher first replaced it.
// With FolderSync::later the new name is left for the caller's sync of the folder; true is
// returned in made when a name was made.
Status keepFirstBackup(const std::string& localPath, FolderSync sync = FolderSync::now,
                       bool* made = nullptr) {
  const std::string backupPath = localPath + std::string(backupSuffix);
  if (pathExists(backupPath) || pathMissing(localPath)) return std::nullopt;
  if (made) *made = true;
  if (hardLink(localPath, backupPath, sync).ok()) return std::nullopt;
  const Status copied = writeBeside(
      backupPath, [&](OutputFile& copy) { return copyInto(localPath, copy); },
      renameWithoutReplacing, sync);
  // A backup standing there after all was made by an earlier run, and is the one to keep.
  if (!copied.ok() && pathExists(backupPath)) return std::nullopt;
  return copied;
}

// Syncs each folder of the first count files once; the first failure is the result.
Status syncFoldersOf(const std::vector<StagedFile>& batch, size_t count) {
  std::set<std::string> folders;
  for (size_t index = 0; index < count; ++index) {
    folders.insert(parentFolder(batch[index].localPath, platformPathStyle));
  }
  for (const std::string& folder : folders) {
    if (Status error = syncFolder(folder); !error.ok()) return error;
  }
  return std::nullopt;
}

}  // namespace

Status putInPlace(const std::string& localPath, const std::string& stagingPath) {
  // A download leaves its staging file unsynced: its content reaches the disk before a name
  // points to it.
  if (Status error = syncFile(stagingPath); !error.ok()) return error;
  if (Status error = keepFirstBackup(localPath); !error.ok()) return error;
  return renameReplacing(stagingPath, localPath);
}

BatchPlaced putInPlaceTogether(const std::vector<StagedFile>& batch) {
  BatchPlaced outcome;
  // How many files, from the first, may go on to the next step.
  size_t ready = batch.size();
  std::vector<std::string> staged;
  for (const StagedFile& file : batch) staged.push_back(file.stagingPath);
  if (Status error = syncFiles(staged, ready); !error.ok()) {
    // A file whose content may not be on the disk must not go in place, and a full disk needs
    // its space back: the next run fetches it again.
    ignoreError(removeFile(staged[ready]));
    outcome.error = error;
  }
  bool backupsMade = false;
  for (size_t index = 0; index < ready; ++index) {
    if (Status error = keepFirstBackup(batch[index].localPath, FolderSync::later, &backupsMade);
        !error.ok()) {
      outcome.error = error;
      ready = index;
    }
  }
  if (backupsMade) {
    if (Status error = syncFoldersOf(batch, ready); !error.ok()) {
      // Without its backup on the disk, no file may be replaced.
      outcome.error = error;
      return outcome;
    }
  }
  for (size_t index = 0; index < ready; ++index) {
    const StagedFile& file = batch[index];
    if (Status error = renameReplacing(file.stagingPath, file.localPath, FolderSync::later);
        !error.ok()) {
      outcome.error = error;
      ready = index;
    }
  }
  outcome.placed = ready;
  if (Status error = syncFoldersOf(batch, ready); !error.ok()) {
    if (outcome.error.ok()) outcome.error = error;
  }
  return outcome;
}
