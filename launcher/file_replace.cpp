#include "file_replace.h"

#include <algorithm>
#include <functional>

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::string_view backupSuffix = ".orig";

using Move = Status (*)(const std::string& from, const std::string& to);

// Fills a temporary file beside path, syncs it and moves it to path; on failure nothing of the
// temporary file stays.
Status writeBeside(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                   Move move) {
  const std::string temporary = path + std::string(temporarySuffix);
  Result<OutputFile> file = createOutputFile(temporary);
  if (!file.ok()) return file.error;
  Status error = fill(file.value);
  if (!error) error = syncAndCloseOutputFile(file.value);
  if (!error) error = move(temporary, path);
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
Status keepFirstBackup(const std::string& localPath) {
  const std::string backupPath = localPath + std::string(backupSuffix);
  if (pathExists(backupPath) || pathMissing(localPath)) return std::nullopt;
  if (!hardLink(localPath, backupPath)) return std::nullopt;
  const Status copied = writeBeside(
      backupPath, [&](OutputFile& copy) { return copyInto(localPath, copy); },
      renameWithoutReplacing);
  // A backup standing there after all was made by an earlier run, and is the one to keep.
  if (copied && pathExists(backupPath)) return std::nullopt;
  return copied;
}

}  // namespace

Status putInPlace(const std::string& localPath, const std::string& stagingPath) {
  if (Status error = keepFirstBackup(localPath)) return error;
  return renameReplacing(stagingPath, localPath);
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  return writeBeside(
      path, [bytes](OutputFile& file) { return writeOutputFile(file, bytes); }, renameReplacing);
}

std::uint64_t mostBytesFor(std::uint64_t listedSize, std::optional<std::uint64_t> available) {
  if (listedSize > 0 && listedSize <= listedSizeCeiling) return listedSize;
  return available ? std::min(listedSizeCeiling, *available / 2) : listedSizeCeiling;
}

Status discardStagingFile(OutputFile& staging, Status error) {
  abandonOutputFile(staging);
  // A staging file that cannot be removed is overwritten by the next run; the failure that counts
  // is the one passed on.
  ignoreError(removeFile(staging.path));
  return error;
}
