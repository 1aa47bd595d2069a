// Putting verified files in place and writing whole files so that no failure, crash or power
// cut at any moment leaves a file missing, empty or half written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/files.h"

// Keeps the first backup of the file at localPath, then moves the verified staging file over it
// in one step. The backup (localPath followed by ".orig") is made only when the file exists and
// has none yet, and is never replaced. On any failure the file at localPath is as it was, and the
// staging file stays for the next run.
Status putInPlace(const std::string& localPath, const std::string& stagingPath);

// Writes the bytes as the whole new content of the file at path, through a temporary file beside
// it (path followed by ".tmp") that is synced and renamed over it: the file holds its old
// content or the whole new one at every moment. On failure the old file is intact and nothing of
// the temporary file stays.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// The largest size listed for a game file that the patcher takes as it is: 4 GiB, more than any
// game data file of the client has.
constexpr std::uint64_t listedSizeCeiling = std::uint64_t(4) << 30;

// The most bytes the patcher writes for a file listed with this size (0 for none): the size
// itself up to listedSizeCeiling; for none, or one beyond the ceiling, half the space that is
// available for the file (when the system can say) and never more than the ceiling, so that a
// body without end cannot fill the disk. Compressed replies count once they are undone.
std::uint64_t mostBytesFor(std::uint64_t listedSize, std::optional<std::uint64_t> available);

// Closes and removes a staging file that must not stay, and passes the error on: a body that
// cannot be the listed file, or a write that failed with OutputFile::diskFull, whose space the
// player needs back at once.
Status discardStagingFile(OutputFile& staging, Status error);
