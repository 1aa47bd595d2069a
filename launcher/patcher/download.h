// Downloading one listed game file into its staging file, on the lines players have: a slow
// body is fine while bytes keep coming, a break is resumed where it stopped, within the run and
// in a later one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "patcher/manifest.h"

// Leaves the listed content, verified whole, in the staging file, on its way to the disk but not
// yet synced: putting it in place syncs it. A staging file that holds it
// already is kept without a download; one that holds a beginning of it is completed. A
// connection that fails, breaks or falls silent is tried again, resuming each time, after pauses
// of 1, 2, 4 seconds and so on up to half the client's time limit (30 seconds), until twice that
// limit (two minutes) has passed since the last try that gained at least 1 MiB; then the
// transport's error ends the download, and what came waits in the staging file. Nothing is
// written beyond mostBytesFor the listed size, and a data folder without room for the rest of a
// listed file gets the disk-full error before a byte is fetched. A content that does not match,
// or a write that fails, leaves no staging file.
Status downloadToStaging(const manifestEntry& file, const std::string& stagingPath);

// Asked after each piece of a download with the bytes the staging file then holds (the piece's
// among them): false ends the download there without an error, what came kept in the staging
// file as a beginning of the file, and stopped set. It may wait before it answers.
struct DownloadGate {
  std::function<bool(std::uint64_t held)> goOn;
  bool stopped = false;
};
// The same, asking the gate as it goes.
Status downloadToStaging(const manifestEntry& file, const std::string& stagingPath,
                         DownloadGate& gate);

// The largest size listed for a game file that the patcher takes as it is: 4 GiB, more than any
// game data file of the client has.
constexpr std::uint64_t listedSizeCeiling = std::uint64_t(4) << 30;

// The most bytes the patcher writes for a file listed with this size (0 for none): the size
// itself up to listedSizeCeiling; for none, or one beyond the ceiling, half the space that is
// available for the file (when the system can say) and never more than the ceiling, so that a
// body without end cannot fill the disk. Compressed replies count once they are undone.
std::uint64_t mostBytesFor(std::uint64_t listedSize, std::optional<std::uint64_t> available);
