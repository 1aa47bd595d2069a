#include "local_state/digest_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "local_state/config.h"
#include "patcher/control_file.h"
#include "patcher/local_digests.h"
#include "scratch_folder.h"
#include "shared/digest_text.h"
#include "shared/json_document.h"

namespace {

namespace fs = std::filesystem;

const std::string digestOfA = sha256Text("a");
const std::string digestOfB = sha256Text("b");

FileStamp stampOf(const std::string& path) {
  const Result<FileStamp> stamp = fileStamp(path);
  if (!stamp.ok()) throw std::runtime_error(stamp.error->message);
  return stamp.value;
}

// ---- the platform's stamps ----

TEST(FileStamp, TellsAReplacedFileFromOneWrittenInPlace) {
  ScratchFolder scratch;
  const std::string file = scratch.path("art.mul");
  writeBytes(file, "old art");
  const FileStamp first = stampOf(file);
  EXPECT_EQ(first.size, 7);
  EXPECT_FALSE(first.identity.empty());
  EXPECT_EQ(stampOf(file), first);

  // Written in place: the same file, so the same identity whatever its time says.
  writeBytes(file, "new art");
  EXPECT_EQ(stampOf(file).identity, first.identity);

  // Written in place and its modification time put back: the change time, which only the system
  // sets, has moved on.
  const FileStamp written = stampOf(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto modified = fs::last_write_time(fs::u8path(file));
  writeBytes(file, "art two");
  fs::last_write_time(fs::u8path(file), modified);
  const FileStamp rewritten = stampOf(file);
  EXPECT_EQ(rewritten.identity, first.identity);
  EXPECT_EQ(rewritten.size, written.size);
  EXPECT_TRUE(rewritten.changedSeconds > written.changedSeconds ||
              (rewritten.changedSeconds == written.changedSeconds &&
               rewritten.changedNanoseconds > written.changedNanoseconds));
  EXPECT_FALSE(rewritten == written);

  // A copy with the same size renamed over it is another file.
  writeBytes(scratch.path("copy"), "new art");
  ASSERT_TRUE(renameReplacing(scratch.path("copy"), file).ok());
  EXPECT_NE(stampOf(file).identity, first.identity);
}

// Times to the nanosecond are set from outside in the end-to-end tests: the C runtime of the
// Windows build sets whole seconds only.
TEST(FileStamp, CountsTheModificationTimeFrom1970) {
  ScratchFolder scratch;
  const std::string file = scratch.path("art.mul");
  writeBytes(file, "art");
  const auto set = fs::file_time_type::clock::now() - std::chrono::hours(30 * 24);
  fs::last_write_time(fs::u8path(file), set);
  const FileStamp before = stampOf(file);
  fs::last_write_time(fs::u8path(file), set + std::chrono::seconds(1));
  const FileStamp after = stampOf(file);
  EXPECT_EQ(after.modifiedSeconds - before.modifiedSeconds, 1);
  EXPECT_EQ(after.modifiedNanoseconds, before.modifiedNanoseconds);
  EXPECT_GE(before.modifiedNanoseconds, 0);
  EXPECT_LT(before.modifiedNanoseconds, 1000000000);
  const auto monthAgo = std::chrono::system_clock::now() - std::chrono::hours(30 * 24);
  EXPECT_NEAR(
      static_cast<double>(before.modifiedSeconds),
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::seconds>(monthAgo.time_since_epoch()).count()),
      60);
}

TEST(FileStamp, IsAnErrorForAnythingButAFile) {
  ScratchFolder scratch;
  EXPECT_FALSE(fileStamp(scratch.path("missing")).ok());
  EXPECT_FALSE(fileStamp(scratch.path()).ok());
}

// Sizes around the large page, from which natively the memory comes in large pages, and around the
// limit; a file that says it is empty but holds bytes (as /proc's files do) is read whole all the
// same, as the content grows past what the file said at its opening.
TEST(FileContent, IsTheWholeFileReadAtOnceUpToItsLimit) {
  ScratchFolder scratch;
  constexpr size_t largePage = 2u << 20;
  const struct {
    size_t size;
    size_t limit;
    bool read;
  } cases[] = {
      {0, 10, true},
      {1, 10, true},
      {10, 10, true},
      {11, 10, false},
      {largePage - 1, largePage, true},
      {largePage, largePage, true},
      {largePage + 1, 3 * largePage, true},
      {5 * largePage + 3, 64u << 20, true},
      {largePage + 1, largePage, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string file = scratch.path("file");
    writeBytes(file, bytes);
    const Result<FileContent> content = readWholeFileAtOnce(file, c.limit);
    EXPECT_EQ(content.ok(), c.read) << c.size << " of at most " << c.limit;
    if (content.ok()) {
      EXPECT_TRUE(content.value.text() == bytes) << c.size;
    }
  }
  const std::string saysEmpty = "/proc/self/cmdline";
  if (fs::exists(fs::u8path(saysEmpty)) && fs::file_size(fs::u8path(saysEmpty)) == 0) {
    const Result<FileContent> content = readWholeFileAtOnce(saysEmpty, 1 << 20);
    const Result<std::string> inPieces = readWholeFile(saysEmpty);
    ASSERT_TRUE(content.ok() && inPieces.ok());
    EXPECT_FALSE(inPieces.value.empty());
    EXPECT_EQ(content.value.text(), inPieces.value);
    EXPECT_FALSE(readWholeFileAtOnce(saysEmpty, inPieces.value.size() - 1).ok());
  }
  const Result<FileContent> missing = readWholeFileAtOnce(scratch.path("missing"), 10);
  EXPECT_TRUE(!missing.ok() && missing.error->kind == ErrorKind::notFound);
  EXPECT_FALSE(readWholeFileAtOnce(scratch.path(), 1 << 20).ok());
}

// One opening gives the stamp that fileStamp gives, before any piece, and a reading that the
// caller stops there reads nothing; what cannot be opened is an error before any stamp.
TEST(FileStamp, ComesWithTheReadingThroughOneOpening) {
  ScratchFolder scratch;
  const std::string file = scratch.path("art.mul");
  writeBytes(file, "old art");
  for (const bool goOn : {true, false}) {
    std::string events;
    const Status read = readFileInPiecesWithStamp(
        file,
        [&](const Result<FileStamp>& stamp) {
          EXPECT_TRUE(stamp.ok() && stamp.value == stampOf(file));
          events += "stamp;";
          return goOn;
        },
        [&](std::string_view piece) {
          events += std::string(piece) + ";";
          return true;
        });
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(events, goOn ? "stamp;old art;" : "stamp;");
  }
  // A consumer that has seen enough ends the reading after its piece, without an error.
  const std::string big = scratch.path("big.mul");
  writeBytes(big, std::string(3u << 20, 'x'));
  size_t pieces = 0;
  const Status stopped = readFileInPiecesWithStamp(
      big, [](const Result<FileStamp>&) { return true; },
      [&](std::string_view) { return ++pieces < 2; });
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(pieces, 2u);
  for (const std::string& path : {scratch.path("missing"), scratch.path()}) {
    bool called = false;
    const Status read = readFileInPiecesWithStamp(
        path,
        [&](const Result<FileStamp>&) {
          called = true;
          return true;
        },
        [&](std::string_view) {
          called = true;
          return true;
        });
    EXPECT_FALSE(read.ok()) << path;
    EXPECT_FALSE(called) << path;
  }
}

// A stretch read straight into the caller's memory is the one readFilePart hands over, and not a
// byte beside it is written; a stretch that reaches past the file's end, or a file that is not
// there, is an error. The file's bytes all differ from their neighbours' within 251, so a stretch
// read from the wrong place shows, and the stretches cross the platform's read pieces.
TEST(FilePart, ReadIntoTheCallersMemoryIsTheOneReadFilePartGives) {
  ScratchFolder scratch;
  const std::string file = scratch.path("map0.mul");
  std::string content(700000, '\0');
  for (size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>(at % 251);
  writeBytes(file, content);
  struct Stretch {
    std::uint64_t offset;
    size_t length;
    bool fits;
  };
  const std::uint64_t size = content.size();
  const Stretch stretches[] = {
      {0, 0, true},           {0, content.size(), true}, {1, 300001, true},
      {262143, 400000, true}, {size - 1, 1, true},       {size, 0, true},
      {size - 10, 11, false}, {size, 1, false},          {size + 4096, 1, false},
  };
  constexpr char guard = '\x5a';
  for (const Stretch& stretch : stretches) {
    std::string memory(stretch.length + 2, guard);
    const Status read = readFilePartInto(file, stretch.offset, memory.data() + 1, stretch.length);
    EXPECT_EQ(read.ok(), stretch.fits) << stretch.offset << "+" << stretch.length;
    EXPECT_EQ(memory.front(), guard);
    EXPECT_EQ(memory.back(), guard);
    if (!stretch.fits) continue;
    std::string given;
    ASSERT_TRUE(readFilePart(file, stretch.offset, stretch.length, [&](std::string_view piece) {
                  given.append(piece);
                }).ok());
    EXPECT_EQ(memory.substr(1, stretch.length), given) << stretch.offset << "+" << stretch.length;
    EXPECT_EQ(given, content.substr(stretch.offset, stretch.length));
  }
  char into[8];
  EXPECT_FALSE(readFilePartInto(scratch.path("missing.mul"), 0, into, sizeof into).ok());
  EXPECT_FALSE(readFilePartInto(scratch.path(), 0, into, sizeof into).ok());
}

// Each name of the range gets what fileStamp gives its path in the folder: a file's stamp, or an
// error for a folder or nothing; an empty name is not looked at. Where the folder itself does not
// open, the names still get fileStamp's answers.
TEST(FileStamp, OfManyNamesInOneFolderIsFileStampOfEach) {
  ScratchFolder scratch;
  writeBytes(scratch.path("art.mul"), "old art");
  writeBytes(scratch.path("hues.mul"), "");
  fs::create_directories(fs::u8path(scratch.path("sub")));
  const std::vector<std::string> names{"art.mul", "", "sub", "missing", "hues.mul"};
  for (const std::string& folder :
       {scratch.path(), scratch.path("missing"), scratch.path("art.mul")}) {
    std::vector<size_t> seen;
    forEachFileStampIn(
        folder, names, 0, names.size() + 3, [&](size_t index, const Result<FileStamp>& stamp) {
          seen.push_back(index);
          const Result<FileStamp> expected = fileStamp(joinPath({folder, names[index]}));
          EXPECT_EQ(stamp.ok(), expected.ok()) << folder << " " << names[index];
          EXPECT_TRUE(!stamp.ok() || !expected.ok() || stamp.value == expected.value)
              << names[index];
        });
    EXPECT_EQ(seen, (std::vector<size_t>{0, 2, 3, 4})) << folder;
  }
  // Only the names of the range are looked at.
  std::vector<size_t> seen;
  forEachFileStampIn(scratch.path(), names, 2, 4,
                     [&](size_t index, const Result<FileStamp>&) { seen.push_back(index); });
  EXPECT_EQ(seen, (std::vector<size_t>{2, 3}));
}

// ---- the record's file ----

RecordedFile recordedFile(const std::string& name, const FileStamp& stamp,
                          const std::string& digest) {
  RecordedFile file;
  file.Name = name;
  file.Stamp = stamp;
  file.SHA256 = digest;
  return file;
}

DigestRecord sampleRecord() {
  DigestRecord record;
  record.DataFolder = "C:\\UO & Co";
  record.CheckedSeconds = 1700000000;
  record.CheckedNanoseconds = 999999999;
  record.Files.push_back(
      recordedFile("art.mul", {7, 1699990000, 123456700, "1:2", 1699990001, 5}, digestOfA));
  record.Files.push_back(recordedFile("hues.mul", {0, -5, 0, ""}, digestOfB));
  return record;
}

// The sample record as the launcher writes it, with its first `from` replaced by `to`.
std::string sampleRecordWith(const std::string& from, const std::string& to) {
  std::string changed = encodeDigestRecord(sampleRecord());
  const size_t at = changed.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return changed.replace(at, from.size(), to);
}

bool sameRecord(const DigestRecord& a, const DigestRecord& b) {
  if (a.DataFolder != b.DataFolder || a.CheckedSeconds != b.CheckedSeconds ||
      a.CheckedNanoseconds != b.CheckedNanoseconds || a.Files.size() != b.Files.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Files.size(); ++i) {
    if (a.Files[i].Name != b.Files[i].Name || !(a.Files[i].Stamp == b.Files[i].Stamp) ||
        a.Files[i].SHA256 != b.Files[i].SHA256) {
      return false;
    }
  }
  return true;
}

TEST(DigestRecordFile, ReadsBackWhatItWrites) {
  const std::string encoded = encodeDigestRecord(sampleRecord());
  const Result<DigestRecord> decoded = decodeDigestRecord(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error->message;
  EXPECT_TRUE(sameRecord(decoded.value, sampleRecord())) << encoded;
  EXPECT_EQ(encoded.rfind("{\n  \"format\": \"emberholt-digests 2\",\n", 0), 0u) << encoded;
  EXPECT_NE(encoded.find("\"data_folder\": \"C:\\\\UO \\u0026 Co\""), std::string::npos);
  EXPECT_EQ(encoded.back(), '}');
}

// The record's text is the JSON writer's layout of a record, byte for byte, so that records of
// earlier launchers and of this one read and compare alike: the record's members in their order,
// each file's by key, texts escaped as the writer escapes them.
TEST(DigestRecordFile, IsLaidOutAsTheJsonWriterLaysOutARecord) {
  DigestRecord record = sampleRecord();
  record.Files.push_back(recordedFile("\"<odd>\" & \xc3\xa5\xff.mul",
                                      {-1, INT64_MIN, 0, "a\\b", INT64_MAX, 999999999}, digestOfA));
  for (const bool empty : {false, true}) {
    if (empty) record.Files.clear();
    JsonValue files = JsonValue::array();
    for (const RecordedFile& file : record.Files) {
      JsonValue entry = JsonValue::object();
      entry["name"] = file.Name;
      entry["size"] = file.Stamp.size;
      entry["modified_seconds"] = file.Stamp.modifiedSeconds;
      entry["modified_nanoseconds"] = file.Stamp.modifiedNanoseconds;
      entry["identity"] = file.Stamp.identity;
      entry["changed_seconds"] = file.Stamp.changedSeconds;
      entry["changed_nanoseconds"] = file.Stamp.changedNanoseconds;
      entry["sha256"] = file.SHA256;
      files.push_back(entry);
    }
    JsonValue whole = JsonValue::object();
    whole["format"] = "emberholt-digests 2";
    whole["data_folder"] = record.DataFolder;
    whole["checked_seconds"] = record.CheckedSeconds;
    whole["checked_nanoseconds"] = record.CheckedNanoseconds;
    whole["files"] = files;
    EXPECT_EQ(encodeDigestRecord(record), writeJsonRecordIndented(whole));
  }
}

TEST(DigestRecordFile, RefusesWhatItDidNotWriteWhole) {
  const std::string good = encodeDigestRecord(sampleRecord());
  const std::string damaged[] = {
      "",
      "not json",
      good.substr(0, good.size() / 2),
      good + "x",
      "[]",
      "null",
      R"({"data_folder":"C:\\UO & Co","checked_seconds":1,"checked_nanoseconds":0,"files":[]})",
      // The first layout, without change times, in which a file rewritten in place with its old
      // time put back passed for the file that was read.
      sampleRecordWith("emberholt-digests 2", "emberholt-digests 1"),
      sampleRecordWith("emberholt-digests 2", "emberholt-digests 3"),
      sampleRecordWith("\"format\"", "\"Format\""),
      sampleRecordWith("\"emberholt-digests 2\"", "2"),
      sampleRecordWith("\"checked_seconds\": 1700000000", "\"checked_seconds\": \"1700000000\""),
      sampleRecordWith("\"checked_nanoseconds\": 999999999", "\"checked_nanoseconds\": 1000000000"),
      sampleRecordWith("\"checked_nanoseconds\": 999999999,", ""),
      sampleRecordWith("\"size\": 7", "\"size\": 7.5"),
      sampleRecordWith(",\n      \"size\": 7", ""),
      sampleRecordWith("\"size\": 7", "\"size\": -1"),
      sampleRecordWith("\"modified_nanoseconds\": 123456700", "\"modified_nanoseconds\": -1"),
      sampleRecordWith("\"changed_nanoseconds\": 5", "\"changed_nanoseconds\": 1000000000"),
      sampleRecordWith("\"changed_seconds\": 1699990001", "\"changed_seconds\": \"1699990001\""),
      sampleRecordWith("\"name\": \"art.mul\"", "\"name\": \"\""),
      sampleRecordWith("\"name\": \"art.mul\"", "\"name\": 7"),
      sampleRecordWith(digestOfA, digestOfA.substr(1)),
      sampleRecordWith(digestOfA, "X" + digestOfA.substr(1)),
      sampleRecordWith("\"files\": [", "\"files\": [1,"),
      R"({"format":"emberholt-digests 2","checked_seconds":1,"checked_nanoseconds":0,"files":{}})",
  };
  for (const std::string& content : damaged) {
    EXPECT_FALSE(decodeDigestRecord(content).ok()) << content;
  }
}

// The record is read as the launcher's other records are: keys in any letter case, members that
// name no field passed over however deep they go, a later member over an earlier one (a null
// leaves its field as it was), and only the first member keyed exactly "format" counts.
TEST(DigestRecordFile, ReadsItsMembersByTheRulesOfRecords) {
  const std::string good = encodeDigestRecord(sampleRecord());
  const std::string filesKey = "\"files\": [";
  const std::string otherFolder = "\"data_folder\": \"D:\\\\UO\",\n  ";
  const struct {
    std::string content;
    std::string dataFolder;
    size_t files;
  } cases[] = {
      {good, "C:\\UO & Co", 2},
      {sampleRecordWith("\"data_folder\"", "\"DATA_Folder\""), "C:\\UO & Co", 2},
      {sampleRecordWith("\"sha256\"", "\"SHA256\""), "C:\\UO & Co", 2},
      {sampleRecordWith(filesKey, "\"more\": {\"files\": [1, {\"name\": [null]}]},\n  " + filesKey),
       "C:\\UO & Co", 2},
      {sampleRecordWith(filesKey, otherFolder + filesKey), "D:\\UO", 2},
      {sampleRecordWith(filesKey,
                        "\"data_folder\": null,\n  \"checked_seconds\": null,\n  " + filesKey),
       "C:\\UO & Co", 2},
      {sampleRecordWith(filesKey, "\"format\": 7,\n  " + filesKey), "C:\\UO & Co", 2},
      {sampleRecordWith(filesKey, "\"Files\": [],\n  " + filesKey), "C:\\UO & Co", 2},
      {sampleRecordWith("\n}", ",\n  \"FILES\": []\n}"), "C:\\UO & Co", 0},
      {sampleRecordWith("\"size\": 7", "\"size\": 7, \"extra\": [[{}]], \"size\": null"),
       "C:\\UO & Co", 2},
  };
  for (const auto& c : cases) {
    const Result<DigestRecord> decoded = decodeDigestRecord(c.content);
    ASSERT_TRUE(decoded.ok()) << decoded.error->message << "\n" << c.content;
    EXPECT_EQ(decoded.value.DataFolder, c.dataFolder) << c.content;
    EXPECT_EQ(decoded.value.CheckedSeconds, 1700000000) << c.content;
    ASSERT_EQ(decoded.value.Files.size(), c.files) << c.content;
    if (c.files > 0) {
      EXPECT_TRUE(decoded.value.Files[0].Stamp == sampleRecord().Files[0].Stamp) << c.content;
      EXPECT_EQ(decoded.value.Files[1].SHA256, digestOfB) << c.content;
    }
  }
  // An earlier member keyed "format" that is not this launcher's mark makes the record foreign.
  EXPECT_FALSE(decodeDigestRecord("{\"format\": 2," + good.substr(1)).ok());
}

// The launcher's own layout is read by a scanner of its own; any other layout by the reader of
// JSON events. Each text here keeps the layout, with a value that is hard to read right, and is
// read both ways (the second with one blank more, which the scanner leaves to the events): the
// two must agree on the record, or both refuse it.
TEST(DigestRecordFile, ScansItsOwnLayoutAsTheReaderOfEventsReadsIt) {
  const std::string good = encodeDigestRecord(sampleRecord());
  const std::string art = "\"name\": \"art.mul\"";
  const std::string size = "\"size\": 7";
  const std::string notUtf8 = "\xff";
  const std::string surrogate = "\xed\xa0\x80";  // a half of a pair, written as UTF-8
  const struct {
    std::string content;
    bool readable;
  } cases[] = {
      {good, true},
      {sampleRecordWith(art, "\"name\": \"\xc3\xa5rt.mul\""), true},
      {sampleRecordWith(art, "\"name\": \"\\u00e5rt\\\"\\\\\\/.mul\""), true},
      {sampleRecordWith(art, "\"name\": \"" + notUtf8 + "art.mul\""), false},
      {sampleRecordWith(art, "\"name\": \"" + surrogate + "art.mul\""), false},
      {sampleRecordWith(art, "\"name\": \"\\ud800art.mul\""), false},
      {sampleRecordWith(art, "\"name\": \"a\x01rt.mul\""), false},
      {sampleRecordWith(art, "\"name\": \"hues.mul\""), true},
      {sampleRecordWith(art, "\"name\": \"zebra.mul\""), true},
      {sampleRecordWith(size, "\"size\": 07"), false},
      {sampleRecordWith(size, "\"size\": -0"), true},
      {sampleRecordWith(size, "\"size\": 1234567890123456789"), true},
      {sampleRecordWith(size, "\"size\": 99999999999999999999"), false},
      {sampleRecordWith("\"modified_seconds\": 1699990000",
                        "\"modified_seconds\": -9223372036854775808"),
       true},
      {sampleRecordWith("\"checked_nanoseconds\": 999999999", "\"checked_nanoseconds\": -1"),
       false},
  };
  for (const auto& c : cases) {
    const Result<DigestRecord> scanned = decodeDigestRecord(c.content);
    const Result<DigestRecord> read = decodeDigestRecord("{ " + c.content.substr(1));
    EXPECT_EQ(scanned.ok(), c.readable) << c.content;
    ASSERT_EQ(read.ok(), c.readable) << c.content;
    if (c.readable) {
      EXPECT_TRUE(sameRecord(scanned.value, read.value)) << c.content;
    }
  }
}

TEST(DigestRecordFile, LoadsOnlyAnIntactRecordOfTheDataFolder) {
  ScratchFolder scratch;
  const std::string path = scratch.path("emberholt-digests.json");
  EXPECT_FALSE(loadDigestRecord(path, "C:\\UO & Co").ok());
  ASSERT_TRUE(saveDigestRecord(path, sampleRecord()).ok());
  EXPECT_FALSE(fs::exists(fs::u8path(path + ".tmp")));
  const Result<DigestRecord> loaded = loadDigestRecord(path, "C:\\UO & Co");
  ASSERT_TRUE(loaded.ok()) << loaded.error->message;
  EXPECT_TRUE(sameRecord(loaded.value, sampleRecord()));
  EXPECT_FALSE(loadDigestRecord(path, "C:\\UO & co").ok());
  EXPECT_FALSE(loadDigestRecord(path, "C:\\Other").ok());

  // A file far larger than any record is not read at all.
  fs::resize_file(fs::u8path(path), std::uintmax_t(1) << 30);
  EXPECT_FALSE(loadDigestRecord(path, "C:\\UO & Co").ok());
  EXPECT_FALSE(
      saveDigestRecord(scratch.path("missing/emberholt-digests.json"), sampleRecord()).ok());
  EXPECT_FALSE(fs::exists(fs::u8path(scratch.path("missing"))));
}

// ---- trust ----

TEST(TrustedFile, NeedsTheSameStampAndTwoSecondsOfQuiet) {
  DigestRecord record;
  record.CheckedSeconds = 1000;
  record.CheckedNanoseconds = 500;
  const FileStamp recorded{7, 998, 500, "1:2"};
  record.Files.push_back(recordedFile("art.mul", recorded, digestOfA));
  const struct {
    const char* name;
    FileStamp now;
    bool trusted;
  } cases[] = {
      {"art.mul", recorded, true},
      {"ART.MUL", recorded, false},
      {"hues.mul", recorded, false},
      {"art.mul", {8, 998, 500, "1:2"}, false},
      {"art.mul", {7, 998, 501, "1:2"}, false},
      {"art.mul", {7, 998, 500, "1:3"}, false},
      {"art.mul", {7, 998, 500, ""}, false},
      // Rewritten in place with every other part of the stamp put back.
      {"art.mul", {7, 998, 500, "1:2", 1}, false},
      {"art.mul", {7, 998, 500, "1:2", 0, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trustedFile(record, c.name, c.now) != nullptr, c.trusted) << c.name;
  }

  // A file modified less than two seconds before the record's look, or after it, may have
  // changed again within its time stamp's tick.
  const struct {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    bool trusted;
  } times[] = {
      {998, 500, true},     {998, 501, false},     {997, 999999999, true},
      {999, 0, false},      {1000, 500, false},    {2000, 0, false},
      {LLONG_MIN, 0, true}, {LLONG_MAX, 0, false}, {-5, 999999999, true},
  };
  for (const auto& t : times) {
    const FileStamp at{7, t.seconds, t.nanoseconds, "1:2"};
    record.Files[0].Stamp = at;
    EXPECT_EQ(trustedFile(record, "art.mul", at) != nullptr, t.trusted) << t.seconds;
  }
  record.CheckedSeconds = LLONG_MAX;
  EXPECT_NE(trustedFile(record, "art.mul", record.Files[0].Stamp), nullptr);
  record.CheckedSeconds = LLONG_MIN;
  EXPECT_EQ(trustedFile(record, "art.mul", record.Files[0].Stamp), nullptr);
}

// A record that lists its files out of name order, some names twice, is found by name all the
// same after decoding, and of a name listed twice the first entry counts.
TEST(TrustedFile, FindsEveryNameOfADecodedRecordInAnyOrder) {
  DigestRecord record = sampleRecord();
  record.CheckedSeconds = 1000;
  record.CheckedNanoseconds = 0;
  record.Files.clear();
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("file" + std::to_string((i * 7919) % 300) + ".mul");
  for (const std::string& name : names) {
    record.Files.push_back(recordedFile(name, {1, 10, 0, name}, digestOfA));
  }
  record.Files.push_back(recordedFile("file17.mul", {1, 10, 0, "file17.mul"}, digestOfB));
  record.Files.insert(record.Files.begin(),
                      recordedFile("file42.mul", {1, 10, 0, "file42.mul"}, digestOfB));
  const Result<DigestRecord> decoded = decodeDigestRecord(encodeDigestRecord(record));
  ASSERT_TRUE(decoded.ok()) << decoded.error->message;
  for (const std::string& name : names) {
    const RecordedFile* found = trustedFile(decoded.value, name, {1, 10, 0, name});
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->Name, name);
    EXPECT_EQ(found->SHA256, name == "file42.mul" ? digestOfB : digestOfA) << name;
  }
  EXPECT_EQ(trustedFile(decoded.value, "file300.mul", {1, 10, 0, "file300.mul"}), nullptr);
  EXPECT_EQ(trustedFile(decoded.value, "", {1, 10, 0, ""}), nullptr);
}

// ---- one run ----

// A data folder and a launcher folder, set as the configuration names them.
struct RunFolders {
  ScratchFolder scratch{"run"};
  Config savedConfig = cfg;
  std::string savedPath = cfgPath;

  RunFolders() {
    fs::create_directories(fs::u8path(scratch.path("uo")));
    cfg.UOPath = scratch.path("uo");
    cfgPath = scratch.path("emberholt.json");
  }
  ~RunFolders() {
    cfg = savedConfig;
    cfgPath = savedPath;
  }
  std::string data(const std::string& name) const { return joinPath({cfg.UOPath, name}); }
  std::string recordPath() const { return scratch.path("emberholt-digests.json"); }
  DigestRecord record() const {
    const Result<DigestRecord> loaded = loadDigestRecord(recordPath(), cfg.UOPath);
    if (!loaded.ok()) throw std::runtime_error(loaded.error->message);
    return loaded.value;
  }
  // Makes the file look long settled, so that the record may vouch for it.
  void age(const std::string& name) const {
    fs::last_write_time(fs::u8path(data(name)),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

std::vector<std::string> namesIn(const DigestRecord& record) {
  std::vector<std::string> names;
  for (const RecordedFile& file : record.Files) names.push_back(file.Name);
  return names;
}

std::vector<std::string> digestsOfRun(const std::vector<std::string>& names, FileCheck check) {
  const DigestRunHandle run = beginDigestRun(names, check);
  std::vector<std::string> digests;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) digests.push_back(localDigest(*run, i));
  }
  return digests;
}

TEST(DigestRun, HashesEveryNamedFileAndRecordsTheReadableOnes) {
  RunFolders folders;
  writeBytes(folders.data("a.mul"), "a");
  writeBytes(folders.data("b.mul"), "b");
  fs::create_directories(fs::u8path(folders.data("folder.mul")));
  const std::vector<std::string> names = {"a.mul",      "",      "missing.mul",
                                          "folder.mul", "b.mul", "a.mul"};
  for (const FileCheck check : {FileCheck::everyFile, FileCheck::remembered}) {
    EXPECT_EQ(digestsOfRun(names, check),
              (std::vector<std::string>{digestOfA, "", "", digestOfB, digestOfA}));
    const DigestRecord record = folders.record();
    EXPECT_EQ(namesIn(record), (std::vector<std::string>{"a.mul", "b.mul"}));
    EXPECT_EQ(record.DataFolder, cfg.UOPath);
    EXPECT_EQ(record.Files[0].Stamp, stampOf(folders.data("a.mul")));
    EXPECT_EQ(record.Files[0].SHA256, digestOfA);
  }
}

TEST(DigestRun, TakesASettledFilesDigestFromTheRecordOnlyBeforeTheGame) {
  RunFolders folders;
  writeBytes(folders.data("a.mul"), "a");
  folders.age("a.mul");
  EXPECT_EQ(digestsOfRun({"a.mul"}, FileCheck::remembered), std::vector<std::string>{digestOfA});
  // What the record says is what the check before the game goes by: a record claiming other
  // content for the same stamp shows that the file was not read.
  DigestRecord record = folders.record();
  record.Files[0].SHA256 = digestOfB;
  ASSERT_TRUE(saveDigestRecord(folders.recordPath(), record).ok());
  EXPECT_EQ(digestsOfRun({"a.mul"}, FileCheck::remembered), std::vector<std::string>{digestOfB});
  EXPECT_EQ(digestsOfRun({"a.mul"}, FileCheck::everyFile), std::vector<std::string>{digestOfA});
  EXPECT_EQ(folders.record().Files[0].SHA256, digestOfA);

  // A file modified just before the record's look is read again.
  writeBytes(folders.data("a.mul"), "a");
  EXPECT_EQ(digestsOfRun({"a.mul"}, FileCheck::everyFile), std::vector<std::string>{digestOfA});
  record = folders.record();
  record.Files[0].SHA256 = digestOfB;
  ASSERT_TRUE(saveDigestRecord(folders.recordPath(), record).ok());
  EXPECT_EQ(digestsOfRun({"a.mul"}, FileCheck::remembered), std::vector<std::string>{digestOfA});
}

TEST(DigestRun, RecordNamesOnlyTheFilesOfItsRun) {
  RunFolders folders;
  for (const char* name : {"a.mul", "b.mul", "c.mul"}) {
    writeBytes(folders.data(name), "a");
    folders.age(name);
  }
  digestsOfRun({"a.mul", "b.mul", "c.mul"}, FileCheck::everyFile);
  for (const FileCheck check : {FileCheck::remembered, FileCheck::everyFile}) {
    digestsOfRun({"a.mul", "b.mul", "c.mul"}, FileCheck::everyFile);
    digestsOfRun({"c.mul", "a.mul"}, check);
    EXPECT_EQ(namesIn(folders.record()), (std::vector<std::string>{"a.mul", "c.mul"}));
  }

  // A run that ends early records what it looked at.
  {
    const DigestRunHandle run = beginDigestRun({"a.mul", "b.mul", "c.mul"}, FileCheck::everyFile);
    EXPECT_EQ(localDigest(*run, 0), digestOfA);
  }
  EXPECT_EQ(namesIn(folders.record()), std::vector<std::string>{"a.mul"});
}

// A file of another size than the listed one differs from the list whatever it holds: it is not
// read, so neither its digest nor its stamp goes into the record. A file of the listed size, or
// one without a listed size, is read and told by its digest.
TEST(DigestRun, TellsAFileOfAnotherSizeFromTheListWithoutReadingIt) {
  const struct {
    const char* name;
    const char* content;  // none: no file
    std::uint64_t listedSize;
    std::string listedDigest;
    bool differs;
    bool recorded;
  } cases[] = {
      {"same.mul", "a", 1, digestOfA, false, true},
      {"other.mul", "a", 1, digestOfB, true, true},
      {"unsized.mul", "a", 0, digestOfA, false, true},
      // The listed digest is the file's own, the listed size is not.
      {"longer.mul", "a", 2, digestOfA, true, false},
      {"shorter.mul", "ab", 1, sha256Text("ab"), true, false},
      {"missing.mul", nullptr, 1, digestOfA, true, false},
  };
  for (const FileCheck check : {FileCheck::everyFile, FileCheck::remembered}) {
    RunFolders folders;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> recorded;
    for (const auto& c : cases) {
      if (c.content) {
        writeBytes(folders.data(c.name), c.content);
        folders.age(c.name);
      }
      names.push_back(c.name);
      sizes.push_back(c.listedSize);
      if (c.recorded) recorded.push_back(c.name);
    }
    std::sort(recorded.begin(), recorded.end());
    for (int run = 0; run < 2; ++run) {
      const DigestRunHandle digests = beginDigestRun(names, check, sizes);
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(differsFromList(*digests, i, cases[i].listedDigest), cases[i].differs)
            << cases[i].name << " run " << run;
      }
    }
    EXPECT_EQ(namesIn(folders.record()), recorded);
  }
}

// Blocks that span pieces of the reading, and a short last one: a block whose rolling sum differs
// from the listed one tells the file apart even where the listed digest is the file's own, and
// such a file is not recorded; sums of the wrong count, or wrong only in bits the records drop,
// prove nothing. A file trusted from the record is not asked about.
TEST(DigestRun, AFileWhoseBlockDiffersFromItsListedSumsIsToldApartThere) {
  constexpr std::uint32_t blockSize = 1500000;  // not a divisor of the reading's pieces
  std::string content(3200000, '\0');
  std::uint32_t seed = 12345;
  for (char& byte : content) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 23);
  }
  ListedBlocks truth{blockSize, 0xffffffffu, {}};
  for (size_t at = 0; at < content.size(); at += blockSize) {
    truth.rolling.push_back(rollingSum(std::string_view(content).substr(at, blockSize), blockSize));
  }
  const struct {
    const char* name;
    std::uint32_t mask;
    size_t changedBlock;  // past the blocks: none changed
    std::uint32_t flipped;
    bool dropLast;
    bool differs;
  } cases[] = {
      {"agrees", 0xffffffffu, 3, 0, false, false},
      {"second block", 0xffffffffu, 1, 1, false, true},
      {"first block", 0xffffffffu, 0, 0x10000, false, true},
      {"kept bits", 0xffffu, 0, 1, false, true},
      {"dropped bits", 0xffffu, 0, 0x10000, false, false},
      {"too few sums", 0xffffffffu, 0, 1, true, false},
  };
  RunFolders folders;
  std::vector<std::string> names;
  std::vector<size_t> withBlocks;
  std::vector<std::string> recorded;
  for (const auto& c : cases) {
    writeBytes(folders.data(c.name), content);
    folders.age(c.name);
    withBlocks.push_back(names.size());
    names.push_back(c.name);
    if (!c.differs) recorded.push_back(c.name);
  }
  std::sort(recorded.begin(), recorded.end());
  const std::string digest = sha256Text(content);
  const std::vector<std::uint64_t> sizes(names.size(), content.size());
  for (const FileCheck check : {FileCheck::everyFile, FileCheck::remembered}) {
    std::vector<size_t> asked;
    const DigestRunHandle digests =
        beginDigestRun(names, check, sizes, withBlocks, [&](size_t index) {
          asked.push_back(index);
          ListedBlocks blocks = truth;
          blocks.mask = cases[index].mask;
          if (cases[index].changedBlock < blocks.rolling.size()) {
            blocks.rolling[cases[index].changedBlock] ^= cases[index].flipped;
          }
          if (cases[index].dropLast) blocks.rolling.pop_back();
          return std::optional<ListedBlocks>(blocks);
        });
    std::vector<size_t> expectedAsked;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(differsFromList(*digests, i, digest), cases[i].differs) << cases[i].name;
      if (check == FileCheck::everyFile || cases[i].differs) expectedAsked.push_back(i);
    }
    EXPECT_EQ(asked, expectedAsked);
  }
  EXPECT_EQ(namesIn(folders.record()), recorded);
}

TEST(DigestRun, ManyFilesComeOutInOrderWithTheirOwnDigests) {
  RunFolders folders;
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".mul";
    const std::string content(static_cast<size_t>(i) * 9973, static_cast<char>('a' + i % 26));
    writeBytes(folders.data(name), content);
    names.push_back(name);
    expected.push_back(sha256Text(content));
  }
  EXPECT_EQ(digestsOfRun(names, FileCheck::everyFile), expected);
  EXPECT_EQ(folders.record().Files.size(), names.size());
}

}  // namespace
