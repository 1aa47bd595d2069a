#include "patcher/file_replace.h"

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
Status keepFirstBackup(const std::string& localPath) {
  const std::string backupPath = localPath + std::string(backupSuffix);
  if (pathExists(backupPath) || pathMissing(localPath)) return std::nullopt;
  if (hardLink(localPath, backupPath).ok()) return std::nullopt;
  const Status copied = writeBeside(
      backupPath, [&](OutputFile& copy) { return copyInto(localPath, copy); },
      renameWithoutReplacing);
  // A backup standing there after all was made by an earlier run, and is the one to keep.
  if (!copied.ok() && pathExists(backupPath)) return std::nullopt;
  return copied;
}

}  // namespace

Status putInPlace(const std::string& localPath, const std::string& stagingPath) {
  if (Status error = keepFirstBackup(localPath); !error.ok()) return error;
  return renameReplacing(stagingPath, localPath);
}
