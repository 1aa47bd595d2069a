#include "local_state/atomic_file.h"

#include <cstddef>

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
// Settings files are compared before they are written; a longer file, the digest record of many
// files say, differs in its first lines whenever it is written, and is written unread.
constexpr std::size_t comparedLimit = 64 << 10;

// Closes and removes a temporary file that must not stay, and passes the error on.
Status discardTemporaryFile(OutputFile& temporary, Status error) {
  abandonOutputFile(temporary);
  // A temporary file that cannot be removed is overwritten by the next write; the failure that
  // counts is the one passed on.
  ignoreError(removeFile(temporary.path));
  return error;
}

// True when the file at path is a regular file that holds exactly these bytes. A file of another
// size is not read; any failure to look counts as a difference, which only costs a write.
bool holdsAlready(const std::string& path, std::string_view bytes) {
  if (bytes.size() > comparedLimit) return false;
  const EntryStatus entry = entryStatus(path);
  if (entry.kind != EntryKind::regularFile || entry.size != bytes.size()) return false;
  const Result<std::string> content = readWholeFile(path, bytes.size());
  return content.ok() && content.value == bytes;
}

}  // namespace

namespace {

// Whether the temporary file reaches the disk before it takes the path's place.
enum class FileSync { now, never };

Status writeBesideSyncing(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                          MoveIntoPlace move, FolderSync sync, FileSync fileSync) {
  const std::string temporary = path + std::string(temporarySuffix);
  Result<OutputFile> file = createOutputFile(temporary);
  if (!file.ok()) return file.error;
  Status error = fill(file.value);
  if (error.ok()) {
    error = fileSync == FileSync::now ? syncAndCloseOutputFile(file.value)
                                      : closeOutputFile(file.value);
  }
  if (error.ok()) error = move(temporary, path, sync);
  if (!error.ok()) return discardTemporaryFile(file.value, error);
  return std::nullopt;
}

}  // namespace

Status writeBeside(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                   MoveIntoPlace move, FolderSync sync) {
  return writeBesideSyncing(path, fill, move, sync, FileSync::now);
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  // Rewriting the same bytes would change nothing but cost two syncs, on every start.
  if (holdsAlready(path, bytes)) return std::nullopt;
  return writeBeside(
      path, [bytes](OutputFile& file) { return writeOutputFile(file, bytes); }, renameReplacing);
}

Status writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  return writeBesideSyncing(
      path, [bytes](OutputFile& file) { return writeOutputFile(file, bytes); }, renameReplacing,
      FolderSync::later, FileSync::never);
}
