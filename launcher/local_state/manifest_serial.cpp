/*
 * Keeps the highest manifest serial taken in a small JSON object with a format marker and the
 * number. Saving writes it atomically, and loading gives no serial for a file that is too large,
 * unreadable, not such an object, or holds a negative number.
 */
#include "local_state/manifest_serial.h"

#include "local_state/atomic_file.h"
#include "local_state/config.h"
#include "platform/files.h"
#include "shared/json_document.h"

namespace {

// Marks the file as this launcher's; anything else counts as no serial.
constexpr std::string_view serialFormat = "emberholt-manifest-serial 1";
// The file holds one number; anything much larger is not this launcher's.
constexpr std::int64_t fileLimit = 4096;

}  // namespace

std::string manifestSerialPath() {
  return joinPath({parentFolder(cfgPath, platformPathStyle), manifestSerialFileName});
}

std::optional<std::int64_t> loadTakenSerial(const std::string& path) {
  const Result<FileStamp> stamp = fileStamp(path);
  // The size is checked from the stamp before reading, so an oversized file is never read into
  // memory.
  if (!stamp.ok() || stamp.value.size > fileLimit) return std::nullopt;
  const Result<std::string> content = readWholeFile(path);
  if (!content.ok()) return std::nullopt;
  const Result<JsonValue> parsed = parseJsonDocument(content.value);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const auto format = parsed.value.find("format");
  const auto serial = parsed.value.find("serial");
  std::string formatText;
  std::int64_t number = 0;
  // A missing key, another format text, a non-integer or a negative serial each count as no
  // serial.
  if (format == parsed.value.end() || !readValue(*format, formatText) ||
      formatText != serialFormat || serial == parsed.value.end() || !readValue(*serial, number) ||
      number < 0) {
    return std::nullopt;
  }
  return number;
}

Status saveTakenSerial(const std::string& path, std::int64_t serial) {
  JsonValue record = JsonValue::object();
  record["format"] = std::string(serialFormat);
  record["serial"] = serial;
  return writeFileAtomically(path, writeJsonRecordIndented(record));
}
