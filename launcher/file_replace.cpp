#include "file_replace.h"

#include <functional>
#include <limits>
#include <set>

#include "path_rules.h"

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::string_view backupSuffix = ".orig";
constexpr std::uint64_t listedSizeMargin = 1u << 20;

using Move = Status (*)(const std::string& from, const std::string& to, FolderSync sync);

// Fills a temporary file beside path, syncs it and moves it to path, the move synced as sync
// says; on failure nothing of the temporary file stays.
Status writeBeside(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                   Move move, FolderSync sync = FolderSync::now) {
  const std::string temporary = path + std::string(temporarySuffix);
  Result<OutputFile> file = createOutputFile(temporary);
  if (!file.ok()) return file.error;
  Status error = fill(file.value);
  if (!error) error = syncAndCloseOutputFile(file.value);
  if (!error) error = move(temporary, path, sync);
  if (error) return discardStagingFile(file.value, error);
  return std::nullopt;
}

Status copyInto(const std::string& source, OutputFile& copy) {
  Status writeError;
  const Status readError = readFileInPieces(source, [&](std::string_view piece) {
    if (!writeError) writeError = writeOutputFile(copy, piece);
  });
  return readError ? readError : writeError;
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
  if (!hardLink(localPath, backupPath, sync)) return std::nullopt;
  const Status copied = writeBeside(
      backupPath, [&](OutputFile& copy) { return copyInto(localPath, copy); },
      renameWithoutReplacing, sync);
  // A backup standing there after all was made by an earlier run, and is the one to keep.
  if (copied && pathExists(backupPath)) return std::nullopt;
  return copied;
}

// Syncs each folder of the first count files once; the first failure is the result.
Status syncFoldersOf(const std::vector<StagedFile>& batch, size_t count) {
  std::set<std::string> folders;
  for (size_t index = 0; index < count; ++index) {
    folders.insert(parentFolder(batch[index].localPath, platformPathStyle));
  }
  for (const std::string& folder : folders) {
    if (Status error = syncFolder(folder)) return error;
  }
  return std::nullopt;
}

}  // namespace

Status putInPlace(const std::string& localPath, const std::string& stagingPath) {
  if (Status error = keepFirstBackup(localPath)) return error;
  return renameReplacing(stagingPath, localPath);
}

BatchPlaced putInPlaceTogether(const std::vector<StagedFile>& batch) {
  BatchPlaced outcome;
  // How many files, from the first, may go on to the next step.
  size_t ready = batch.size();
  std::vector<std::string> staged;
  for (const StagedFile& file : batch) staged.push_back(file.stagingPath);
  if (Status error = syncFiles(staged, ready)) {
    ignoreError(removeFile(staged[ready]));
    outcome.error = error;
  }
  bool backupsMade = false;
  for (size_t index = 0; index < ready; ++index) {
    if (Status error = keepFirstBackup(batch[index].localPath, FolderSync::later, &backupsMade)) {
      outcome.error = error;
      ready = index;
    }
  }
  if (backupsMade) {
    if (Status error = syncFoldersOf(batch, ready)) {
      // Without its backup on the disk, no file may be replaced.
      outcome.error = error;
      return outcome;
    }
  }
  for (size_t index = 0; index < ready; ++index) {
    const StagedFile& file = batch[index];
    if (Status error = renameReplacing(file.stagingPath, file.localPath, FolderSync::later)) {
      outcome.error = error;
      ready = index;
    }
  }
  outcome.placed = ready;
  if (Status error = syncFoldersOf(batch, ready)) {
    if (!outcome.error) outcome.error = error;
  }
  return outcome;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  return writeBeside(
      path, [bytes](OutputFile& file) { return writeOutputFile(file, bytes); }, renameReplacing);
}

bool beyondListedSize(std::int64_t listedSize, std::uint64_t bodyBytes) {
  if (listedSize <= 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(listedSize);
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  if (size > (largest - listedSizeMargin) / 2) return false;
  return bodyBytes > 2 * size + listedSizeMargin;
}

Status discardStagingFile(OutputFile& staging, Status error) {
  abandonOutputFile(staging);
  // A staging file that cannot be removed is overwritten by the next run; the failure that counts
  // is the one passed on.
  ignoreError(removeFile(staging.path));
  return error;
}
