// The file functions that both platforms build alike on their own primitives.
#include "files.h"

std::string joinPath(std::initializer_list<std::string_view> elements) {
  return joinPathWith(platformPathStyle, elements);
}

Result<std::string> readWholeFile(const std::string& path) {
  std::string content;
  const Status read =
      readFileInPieces(path, [&content](std::string_view piece) { content.append(piece); });
  if (!read.ok()) return read;
  return content;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  Result<OutputFile> file = createOutputFile(path);
  if (!file.ok()) return file.error;
  if (Status error = writeOutputFile(file.value, bytes); !error.ok()) {
    abandonOutputFile(file.value);
    return error;
  }
  return closeOutputFile(file.value);
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
         a.modifiedNanoseconds == b.modifiedNanoseconds && a.identity == b.identity &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}
