#include "local_state/atomic_file.h"

namespace {

constexpr std::string_view temporarySuffix = ".tmp";

// Closes and removes a temporary file that must not stay, and passes the error on.
Status discardTemporaryFile(OutputFile& temporary, Status error) {
  abandonOutputFile(temporary);
  // A temporary file that cannot be removed is overwritten by the next write; the failure that
  // counts is the one passed on.
  ignoreError(removeFile(temporary.path));
  return error;
}

}  // namespace

Status writeBeside(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                   MoveIntoPlace move, FolderSync sync) {
  const std::string temporary = path + std::string(temporarySuffix);
  Result<OutputFile> file = createOutputFile(temporary);
  if (!file.ok()) return file.error;
  Status error = fill(file.value);
  if (error.ok()) error = syncAndCloseOutputFile(file.value);
  if (error.ok()) error = move(temporary, path, sync);
  if (!error.ok()) return discardTemporaryFile(file.value, error);
  return std::nullopt;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  return writeBeside(
      path, [bytes](OutputFile& file) { return writeOutputFile(file, bytes); }, renameReplacing);
}
