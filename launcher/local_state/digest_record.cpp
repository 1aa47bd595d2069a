#include "local_state/digest_record.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <system_error>

#include "local_state/atomic_file.h"
#include "local_state/config.h"
#include "platform/fault_injection.h"
#include "shared/digest_text.h"
#include "shared/json_document.h"
#include "shared/json_layout_scan.h"

namespace {

// Marks a record as this launcher's, in this layout; anything else is foreign. Records of the
// first layout had no change times, and count as empty.
constexpr std::string_view recordFormat = "emberholt-digests 2";
// A record lists a manifest's files; a file beyond this is not one, and is not read.
constexpr std::size_t recordLimit = 64 << 20;
// How long a file must have been left alone before the record's look at it: more than the
// coarsest tick of the file systems a data folder lives on (FAT counts in 2 seconds).
constexpr std::uint64_t settleSeconds = 2;
constexpr std::int64_t nanosecondsPerSecond = 1000000000;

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

// A file as decoding starts it: a member that is missing leaves its field empty, which the check
// refuses.
RecordedFile unreadFile() {
  RecordedFile file;
  file.Stamp.size = -1;
  file.Stamp.modifiedNanoseconds = -1;
  file.Stamp.changedNanoseconds = -1;
  return file;
}

// A member of the file's stamp in the file's entry.
template <auto field>
Status takeStamp(std::string_view key, StreamValue& value, RecordedFile& file) {
  return takeStreamField(key, value, file.Stamp.*field);
}

constexpr StreamField<RecordedFile> fileFields[] = {
    streamMember<&RecordedFile::Name>("name"),
    {"size", takeStamp<&FileStamp::size>},
    {"modified_seconds", takeStamp<&FileStamp::modifiedSeconds>},
    {"modified_nanoseconds", takeStamp<&FileStamp::modifiedNanoseconds>},
    {"identity", takeStamp<&FileStamp::identity>},
    {"changed_seconds", takeStamp<&FileStamp::changedSeconds>},
    {"changed_nanoseconds", takeStamp<&FileStamp::changedNanoseconds>},
    streamMember<&RecordedFile::SHA256>("sha256"),
};

// "format" is not among them: only its first exact key counts. "files" the reader reads itself.
constexpr StreamField<DigestRecord> recordFields[] = {
    streamMember<&DigestRecord::DataFolder>("data_folder"),
    streamMember<&DigestRecord::CheckedSeconds>("checked_seconds"),
    streamMember<&DigestRecord::CheckedNanoseconds>("checked_nanoseconds"),
    {"files", nullptr},
};

// Reads a record's JSON events straight into the record, so that a record of many files costs
// the files it holds and no tree of the document. Keys name fields as the JSON reader's records
// do: exactly, else without regard to letter case; a later member overrides an earlier one, a
// null leaves its field as it was, and a value of the wrong type refuses the whole record. Only
// the first member keyed exactly "format" marks the record as this launcher's.
struct RecordReader : StreamValues<RecordReader> {
  friend struct StreamValues<RecordReader>;
  enum class Place { start, top, files, file, done };

  Place place = Place::start;
  size_t skipped = 0;       // open arrays and objects of a value that no field takes
  bool formatNext = false;  // the member whose value comes next is the first "format"
  const StreamField<DigestRecord>* recordField = nullptr;
  const StreamField<RecordedFile>* fileField = nullptr;
  bool formatKeySeen = false;
  bool formatSeen = false;
  DigestRecord record;
  std::vector<RecordedFile> files;  // of the "files" array being read
  RecordedFile file;
  Status error;

  RecordReader() { record.CheckedNanoseconds = -1; }

  bool key(JsonValue::string_t& name) {
    if (skipped > 0) return true;
    if (place == Place::top) {
      formatNext = !formatKeySeen && name == "format";
      formatKeySeen = formatKeySeen || formatNext;
      recordField = formatNext ? nullptr : streamFieldNamed(recordFields, name);
    } else if (place == Place::file) {
      fileField = streamFieldNamed(fileFields, name);
    }
    return true;
  }

  bool end_object() {
    if (skipped > 0) {
      --skipped;
    } else if (place == Place::file) {
      if (Status refused = checkFile(file); !refused.ok()) return fail(*refused);
      files.push_back(std::move(file));
      place = Place::files;
    } else {
      place = Place::done;
    }
    return true;
  }

  bool end_array() {
    if (skipped > 0) {
      --skipped;
      return true;
    }
    // In name order, so that a file is found by its name in logarithmic time. The record is
    // written in that order; the sort is stable, so that of names written twice the first counts.
    // Of two "files" members the later counts.
    std::stable_sort(files.begin(), files.end(), byName);
    record.Files = std::move(files);
    files.clear();
    place = Place::top;
    return true;
  }

 private:
  // Stops the reading: the record is refused.
  bool fail(const Error& refused) {
    error = refused;
    return false;
  }

  // A value that no field takes; its arrays and objects are read through.
  bool pass(StreamKind kind) {
    if (kind == StreamKind::object || kind == StreamKind::array) ++skipped;
    return true;
  }

  bool value(StreamValue read) {
    if (skipped > 0) return pass(read.kind);
    switch (place) {
      case Place::start:
        if (read.kind != StreamKind::object) return fail(failure("not a digest record"));
        place = Place::top;
        return true;
      case Place::top:
        return topMember(read);
      case Place::files:
        if (read.kind != StreamKind::object) {
          return fail(failure("a recorded file is not an object"));
        }
        file = unreadFile();
        place = Place::file;
        return true;
      case Place::file:
        return fileMember(read);
      case Place::done:
        break;
    }
    return pass(read.kind);
  }

  bool took(Status taken, StreamKind kind) {
    if (!taken.ok()) return fail(*taken);
    return pass(kind);
  }

  bool topMember(StreamValue& read) {
    const StreamField<DigestRecord>* taken = recordField;
    recordField = nullptr;
    if (formatNext) {
      formatNext = false;
      if (read.kind != StreamKind::text || *read.text != recordFormat) {
        return fail(failure("not a digest record"));
      }
      formatSeen = true;
      return true;
    }
    if (!taken) return pass(read.kind);
    if (taken->take) return took(taken->take(taken->key, read, record), read.kind);
    if (read.kind != StreamKind::array) return fail(failure("\"files\" is not an array"));
    files.clear();
    place = Place::files;
    return true;
  }

  bool fileMember(StreamValue& read) {
    const StreamField<RecordedFile>* taken = fileField;
    fileField = nullptr;
    if (!taken) return pass(read.kind);
    return took(taken->take(taken->key, read, file), read.kind);
  }
};

// Members as the JSON writer indents them, at two blanks per level: those of a file in the order
// of their keys, the record's own in their fixed order.
void appendKey(std::string& out, int depth, std::string_view key) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  appendJsonString(out, key);
  out += ": ";
}

void appendText(std::string& out, int depth, std::string_view key, std::string_view text,
                bool last = false) {
  appendKey(out, depth, key);
  appendJsonString(out, text);
  out += last ? "\n" : ",\n";
}

void appendNumber(std::string& out, int depth, std::string_view key, std::int64_t number,
                  bool last = false) {
  appendKey(out, depth, key);
  out += std::to_string(number);
  out += last ? "\n" : ",\n";
}

void appendFile(std::string& out, const RecordedFile& file) {
  out += "    {\n";
  appendNumber(out, 3, "changed_nanoseconds", file.Stamp.changedNanoseconds);
  appendNumber(out, 3, "changed_seconds", file.Stamp.changedSeconds);
  appendText(out, 3, "identity", file.Stamp.identity);
  appendNumber(out, 3, "modified_nanoseconds", file.Stamp.modifiedNanoseconds);
  appendNumber(out, 3, "modified_seconds", file.Stamp.modifiedSeconds);
  appendText(out, 3, "name", file.Name);
  appendText(out, 3, "sha256", file.SHA256);
  appendNumber(out, 3, "size", file.Stamp.size, true);
  out += "    }";
}

// Reads the record as encodeDigestRecord lays it out, byte by byte, at the speed of its bytes:
// what the launcher wrote is read again at every start. It takes only what it is sure of; anything
// else (a blank more, a member moved, a number of more than 18 digits, a leading zero) leaves the
// text to the reader of JSON events, which gives the same record or the refusal.
bool scanFile(JsonLayoutScan& scan, RecordedFile& file) {
  return scan.literal("    {\n      \"changed_nanoseconds\": ") &&
         scan.number(file.Stamp.changedNanoseconds) &&
         scan.literal(",\n      \"changed_seconds\": ") && scan.number(file.Stamp.changedSeconds) &&
         scan.literal(",\n      \"identity\": ") && scan.string(file.Stamp.identity) &&
         scan.literal(",\n      \"modified_nanoseconds\": ") &&
         scan.number(file.Stamp.modifiedNanoseconds) &&
         scan.literal(",\n      \"modified_seconds\": ") &&
         scan.number(file.Stamp.modifiedSeconds) && scan.literal(",\n      \"name\": ") &&
         scan.string(file.Name) && scan.literal(",\n      \"sha256\": ") &&
         scan.string(file.SHA256) && scan.literal(",\n      \"size\": ") &&
         scan.number(file.Stamp.size) && scan.literal("\n    }") && checkFile(file).ok();
}

bool scanFiles(JsonLayoutScan& scan, std::vector<RecordedFile>& files) {
  if (scan.literal("[]\n}")) return true;
  if (!scan.literal("[\n")) return false;
  // Room for every file at once rather than grown and moved as they come: no file's entry is
  // shorter than this, and the memory beyond the last one is never touched.
  constexpr size_t shortestEntry = 276;
  files.reserve((scan.text.size() - scan.at) / shortestEntry + 1);
  do {
    files.emplace_back();
    if (!scanFile(scan, files.back())) return false;
  } while (scan.literal(",\n"));
  return scan.literal("\n  ]\n}");
}

// The record when the text is laid out as this launcher writes it and the scan is sure of every
// value; none otherwise.
std::optional<DigestRecord> scanWrittenLayout(std::string_view text) {
  JsonLayoutScan scan{text};
  DigestRecord record;
  const bool read =
      scan.literal("{\n  \"format\": ") && scan.literal("\"") && scan.literal(recordFormat) &&
      scan.literal("\",\n  \"data_folder\": ") && scan.string(record.DataFolder) &&
      scan.literal(",\n  \"checked_seconds\": ") && scan.number(record.CheckedSeconds) &&
      scan.literal(",\n  \"checked_nanoseconds\": ") && scan.number(record.CheckedNanoseconds) &&
      scan.literal(",\n  \"files\": ") && scanFiles(scan, record.Files) && scan.at == text.size();
  if (!read) return std::nullopt;
  // Of names written twice the first counts, as the reader of events keeps them.
  if (!std::is_sorted(record.Files.begin(), record.Files.end(), byName)) {
    std::stable_sort(record.Files.begin(), record.Files.end(), byName);
  }
  return record;
}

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

// Written straight as the JSON writer lays out a record, two blanks per level, without a tree of
// the document in between.
std::string encodeDigestRecord(const DigestRecord& record) {
  // Room for a record of many files at once, rather than grown and copied as it is written: a
  // file's entry with a name of up to 30 bytes takes at most this much.
  constexpr size_t usualEntry = 360;
  std::string out;
  out.reserve(256 + record.DataFolder.size() + record.Files.size() * usualEntry);
  out += "{\n";
  appendText(out, 1, "format", recordFormat);
  appendText(out, 1, "data_folder", record.DataFolder);
  appendNumber(out, 1, "checked_seconds", record.CheckedSeconds);
  appendNumber(out, 1, "checked_nanoseconds", record.CheckedNanoseconds);
  appendKey(out, 1, "files");
  if (record.Files.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (size_t index = 0; index < record.Files.size(); ++index) {
    if (index > 0) out += ",\n";
    appendFile(out, record.Files[index]);
  }
  out += "\n  ]\n}";
  return out;
}

Result<DigestRecord> decodeDigestRecord(std::string_view content) {
  if (std::optional<DigestRecord> scanned = scanWrittenLayout(content)) {
    if (!isNanosecondPart(scanned->CheckedNanoseconds)) return failure("no check time");
    return std::move(*scanned);
  }
  RecordReader reader;
  const Status malformed = readJsonEvents(content, reader, true);
  // The reader's own refusal is what stopped the reading.
  if (!reader.error.ok()) return reader.error;
  if (!malformed.ok()) return malformed;
  if (!reader.formatSeen) return failure("not a digest record");
  if (!isNanosecondPart(reader.record.CheckedNanoseconds)) return failure("no check time");
  return std::move(reader.record);
}

Result<DigestRecord> loadDigestRecord(const std::string& path, const std::string& dataFolder) {
  const Result<FileContent> content = readWholeFileAtOnce(path, recordLimit);
  if (!content.ok()) return content.error;
  Result<DigestRecord> record = decodeDigestRecord(content.value.text());
  if (!record.ok()) return record;
  if (record.value.DataFolder != dataFolder) return failure("digest record of another folder");
  return record;
}

PendingDigestRecord startLoadingDigestRecord(std::string path, std::string dataFolder) {
  if (!fileCallsInOneOrder()) {
    try {
      return {std::async(std::launch::async, loadDigestRecord, path, dataFolder)};
    } catch (const std::system_error&) {
      // No thread of its own: the caller's thread loads it when it is awaited.
    }
  }
  return {
      std::async(std::launch::deferred, loadDigestRecord, std::move(path), std::move(dataFolder))};
}

Result<DigestRecord> awaitDigestRecord(PendingDigestRecord& pending) {
  return pending.loaded.get();
}

Status saveDigestRecord(const std::string& path, const DigestRecord& record) {
  // The record only saves work, and a damaged one is refused: it is not worth the two syncs that
  // a loaded disk makes the slowest part of a check. After a power cut the next run finds the old
  // record, a new one or none, and hashes what none vouches for.
  return writeFileAtomicallyWithoutSync(path, encodeDigestRecord(record));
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
