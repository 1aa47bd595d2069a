// Downloading one listed game file into its staging file, on the lines players have: a slow
// body is fine while bytes keep coming, a break is resumed where it stopped, within the run and
// in a later one.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

// What the manifest lists for the file.
struct ListedFile {
  std::string name;        // in the address and in the messages
  std::string digest;      // the digest text the whole content must have
  std::uint64_t size = 0;  // 0 when none is listed
};

// Leaves the listed content, verified whole, in the staging file, on its way to the disk but not
// yet synced: putting it in place syncs it. A staging file that holds it
// already is kept without a download; one that holds a beginning of it is completed. A
// connection that fails, breaks or falls silent is tried again after 1, 2 and 4 seconds, up to
// three more times in a row without a byte gained, resuming each time; after the last one the
// transport's error ends the download, and what came waits in the staging file. A content that does
// not match, or a write that fails, leaves no staging file.
Status downloadToStaging(const ListedFile& file, const std::string& stagingPath);
