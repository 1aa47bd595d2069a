// The digests of the game files as the patcher last verified them, kept beside the launcher's
// configuration, so that the check before the game need not read a file that has not changed.
// The record only ever saves work: a damaged, foreign or unreadable one counts as empty, and
// deleting it is always safe.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

// One verified file: its name in the data folder, its stamp when it was verified and the digest
// text of its content then.
struct RecordedFile {
  std::string Name;
  FileStamp Stamp;
  std::string SHA256;
};

struct DigestRecord {
  // The data folder the names belong to, as the configuration names it.
  std::string DataFolder;
  // When the files were looked at, on the clock that file times are taken from: seconds since
  // 1970 (UTC) and nanoseconds within that second.
  std::int64_t CheckedSeconds = 0;
  std::int64_t CheckedNanoseconds = 0;
  // In the order of their names, as decoding leaves them and the launcher writes them.
  std::vector<RecordedFile> Files;
};

inline constexpr std::string_view digestRecordFileName = "emberholt-digests.json";

// digestRecordFileName beside the configuration file.
std::string digestRecordPath();

std::string encodeDigestRecord(const DigestRecord& record);

// The record from a file's content; an error for anything this launcher did not write whole.
Result<DigestRecord> decodeDigestRecord(std::string_view content);

// The record at the path when it is intact and belongs to the data folder; otherwise an error,
// which the caller takes as an empty record.
Result<DigestRecord> loadDigestRecord(const std::string& path, const std::string& dataFolder);

// A record being loaded on a thread of its own, so that reading and decoding it overlaps with what
// the caller does meanwhile (fetching the manifest). Where no thread starts, or in the test copy
// that numbers file-system calls, it is loaded on the caller's thread when it is awaited, in the
// order the calls always came in.
struct PendingDigestRecord {
  std::future<Result<DigestRecord>> loaded;
};
PendingDigestRecord startLoadingDigestRecord(std::string path, std::string dataFolder);
// What loadDigestRecord gives for the path and folder the load was started with.
Result<DigestRecord> awaitDigestRecord(PendingDigestRecord& pending);

// Written whole beside the path and renamed into place, so that a reader never sees half of it.
Status saveDigestRecord(const std::string& path, const DigestRecord& record);

// Sets the record's check time to now: taken before the files are looked at, it is never later
// than any look.
void setCheckedNow(DigestRecord& record);

// The recorded file of that name when the file now has the recorded stamp (size, modification
// and change time, identity) and had been left alone for a while when the record's files were
// looked at: a file modified shortly before may have changed again within the same tick of its
// time stamp. Null otherwise.
const RecordedFile* trustedFile(const DigestRecord& record, std::string_view name,
                                const FileStamp& now);
