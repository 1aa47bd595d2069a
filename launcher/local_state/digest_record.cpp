#include "local_state/digest_record.h"

#include <algorithm>
#include <chrono>

#include "local_state/atomic_file.h"
#include "local_state/config.h"
#include "shared/digest_text.h"
#include "shared/json_document.h"

namespace {

// Marks a record as this launcher's, in this layout; anything else is foreign. Records of the
// first layout had no change times, and count as empty.
constexpr std::string_view recordFormat = "emberholt-digests 2";
// A record lists a manifest's files; a file beyond this is not one, and is not read.
constexpr std::int64_t recordLimit = 64 << 20;
// How long a file must have been left alone before the record's look at it: more than the
// coarsest tick of the file systems a data folder lives on (FAT counts in 2 seconds).
constexpr std::uint64_t settleSeconds = 2;
constexpr std::int64_t nanosecondsPerSecond = 1000000000;

template <auto field>
Status readStamp(std::string_view key, const JsonValue& value, RecordedFile& file) {
  return refuseWrongType<field>(key, value, file.Stamp);
}
template <auto field>
void writeStamp(const RecordedFile& file, JsonValue& value) {
  value = file.Stamp.*field;
}

// A field of the file's stamp, stored as a member of the file's entry.
template <auto field>
constexpr RecordField<RecordedFile> stampMember(std::string_view key) {
  return {key, readStamp<field>, writeStamp<field>};
}

constexpr RecordField<RecordedFile> fileFields[] = {
    memberRefusingWrongType<&RecordedFile::Name>("name"),
    stampMember<&FileStamp::size>("size"),
    stampMember<&FileStamp::modifiedSeconds>("modified_seconds"),
    stampMember<&FileStamp::modifiedNanoseconds>("modified_nanoseconds"),
    stampMember<&FileStamp::identity>("identity"),
    stampMember<&FileStamp::changedSeconds>("changed_seconds"),
    stampMember<&FileStamp::changedNanoseconds>("changed_nanoseconds"),
    memberRefusingWrongType<&RecordedFile::SHA256>("sha256"),
};

bool byName(const RecordedFile& a, const RecordedFile& b) {
  return a.Name < b.Name;
}

bool isNanosecondPart(std::int64_t nanoseconds) {
  return nanoseconds >= 0 && nanoseconds < nanosecondsPerSecond;
}

// Only what this launcher writes: every member present and a digest text in every entry.
Status checkFile(const RecordedFile& file) {
  if (file.Name.empty() || file.Stamp.size < 0 ||
      !isNanosecondPart(file.Stamp.modifiedNanoseconds) ||
      !isNanosecondPart(file.Stamp.changedNanoseconds) || !isDigestText(file.SHA256)) {
    return failure("a recorded file is incomplete");
  }
  return std::nullopt;
}

Status decodeFiles(std::string_view key, const JsonValue& value, DigestRecord& record) {
  if (!value.is_array()) return failure("\"" + std::string(key) + "\" is not an array");
  std::vector<RecordedFile> files;
  for (const JsonValue& element : value) {
    if (!element.is_object()) return failure("a recorded file is not an object");
    RecordedFile file;
    // A member that is missing leaves its field empty, which the check refuses.
    file.Stamp.size = -1;
    file.Stamp.modifiedNanoseconds = -1;
    file.Stamp.changedNanoseconds = -1;
    if (Status refused = decodeRecord(element, fileFields, file); !refused.ok()) return refused;
    if (Status refused = checkFile(file); !refused.ok()) return refused;
    files.push_back(std::move(file));
  }
  // In name order, so that a file is found by its name in logarithmic time. The record is
  // written in that order; the sort is stable, so that of names written twice the first counts.
  std::stable_sort(files.begin(), files.end(), byName);
  record.Files = std::move(files);
  return std::nullopt;
}

void writeFiles(const DigestRecord& record, JsonValue& value) {
  value = JsonValue::array();
  for (const RecordedFile& file : record.Files) value.push_back(encodeFields(fileFields, file));
}

// The layout mark is checked before the fields are read; a field like the others for writing.
Status formatCheckedFirst(std::string_view, const JsonValue&, DigestRecord&) {
  return std::nullopt;
}
void writeFormat(const DigestRecord&, JsonValue& value) {
  value = std::string(recordFormat);
}

// The fields in the order of the written record.
constexpr RecordField<DigestRecord> recordFields[] = {
    {"format", formatCheckedFirst, writeFormat},
    memberRefusingWrongType<&DigestRecord::DataFolder>("data_folder"),
    memberRefusingWrongType<&DigestRecord::CheckedSeconds>("checked_seconds"),
    memberRefusingWrongType<&DigestRecord::CheckedNanoseconds>("checked_nanoseconds"),
    {"files", decodeFiles, writeFiles},
};

// True when the first time lies at least settleSeconds before the second. Differences are taken
// without a sign, so that times from a damaged clock cannot overflow.
bool settledBefore(std::int64_t seconds, std::int64_t nanoseconds, std::int64_t laterSeconds,
                   std::int64_t laterNanoseconds) {
  if (laterSeconds <= seconds) return false;
  const std::uint64_t apart =
      static_cast<std::uint64_t>(laterSeconds) - static_cast<std::uint64_t>(seconds);
  return apart > settleSeconds || (apart == settleSeconds && laterNanoseconds >= nanoseconds);
}

}  // namespace

std::string digestRecordPath() {
  return joinPath({parentFolder(cfgPath, platformPathStyle), digestRecordFileName});
}

std::string encodeDigestRecord(const DigestRecord& record) {
  return writeJsonRecordIndented(encodeFields(recordFields, record));
}

Result<DigestRecord> decodeDigestRecord(std::string_view content) {
  const Result<JsonValue> parsed = parseJsonDocument(content);
  if (!parsed.ok()) return parsed.error;
  if (!parsed.value.is_object()) return failure("not a digest record");
  const auto format = parsed.value.find("format");
  if (format == parsed.value.end() || !format->is_string() ||
      format->get_ref<const std::string&>() != recordFormat) {
    return failure("not a digest record");
  }
  DigestRecord record;
  record.CheckedNanoseconds = -1;
  if (Status refused = decodeRecord(parsed.value, recordFields, record); !refused.ok()) {
    return refused;
  }
  if (!isNanosecondPart(record.CheckedNanoseconds)) return failure("no check time");
  return record;
}

Result<DigestRecord> loadDigestRecord(const std::string& path, const std::string& dataFolder) {
  const Result<FileStamp> stamp = fileStamp(path);
  if (!stamp.ok()) return stamp.error;
  if (stamp.value.size > recordLimit) return failure("digest record too large");
  const Result<std::string> content = readWholeFile(path);
  if (!content.ok()) return content.error;
  Result<DigestRecord> record = decodeDigestRecord(content.value);
  if (!record.ok()) return record;
  if (record.value.DataFolder != dataFolder) return failure("digest record of another folder");
  return record;
}

Status saveDigestRecord(const std::string& path, const DigestRecord& record) {
  return writeFileAtomically(path, encodeDigestRecord(record));
}

void setCheckedNow(DigestRecord& record) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Floor division, so that the nanoseconds stay within their second for any time.
  record.CheckedSeconds = now / nanosecondsPerSecond - (now % nanosecondsPerSecond < 0 ? 1 : 0);
  record.CheckedNanoseconds = now - record.CheckedSeconds * nanosecondsPerSecond;
}

const RecordedFile* trustedFile(const DigestRecord& record, std::string_view name,
                                const FileStamp& now) {
  const auto found = std::lower_bound(
      record.Files.begin(), record.Files.end(), name,
      [](const RecordedFile& file, std::string_view key) { return file.Name < key; });
  if (found == record.Files.end() || found->Name != name) return nullptr;
  if (!(found->Stamp == now)) return nullptr;
  // The change time needs no quiet of its own: to go unseen, a rewrite that puts the old
  // modification time back would have to fall within one tick of the change before the look.
  const bool settled = settledBefore(now.modifiedSeconds, now.modifiedNanoseconds,
                                     record.CheckedSeconds, record.CheckedNanoseconds);
  return settled ? &*found : nullptr;
}
