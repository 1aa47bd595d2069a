// Block-delta updates: a changed game file assembled from the blocks the player's old file
// already holds and, fetched by range, the parts it lacks, guided by control files in zsync's
// format that the manifest lists with their digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher/control_file.h"
#include "patcher/download.h"
#include "patcher/local_digests.h"
#include "patcher/manifest.h"

enum class DeltaOutcome {
  assembled,   // the staging file holds the listed content, verified whole, not yet synced
  downloaded,  // the plain download ran beside the search of the old file: its status tells
  fallBack,    // nothing served: fetch the file whole (a staging file left is a correct beginning)
};

// A file's first control file, the one of its coarse blocks, fetched whole before the file's check
// so that the check may stop at the first block that differs, and kept for the delta.
struct FetchedControl {
  std::uint64_t fetchedBytes = 0;       // what the fetch took, counted in the delta's allowance
  std::optional<ControlHeader> header;  // with the sums, when it came exactly as listed
  std::vector<BlockSum> sums;
};
FetchedControl fetchFirstControlFile(const manifestEntry& file,
                                     const std::vector<DeltaFile>& deltas);
// The rolling sums of its blocks, for the file's check.
ListedBlocks listedBlocksOf(const FetchedControl& control);

// Tries to assemble the listed file in its staging file from the old file at localPath and the
// ranges it lacks, going on from the end of a staging file that an earlier run left shorter than
// the file. A connection that breaks is taken up again at once, from where the staging file ends,
// a few times. Falls back, leaving no error to show, when a control file is missing, damaged or
// not as listed, when too little of the old file matches for the delta to pay, when the server
// answers a range with anything but the exact part asked for or the whole file, when the
// connection breaks beyond those times (what was written in order stays, for a plain download to
// resume), or when the assembled file fails its digest. A whole file (200) sent for a range is kept
// instead, from its first byte, and verified as an assembled one is. Never fetches more than the
// file's size and a few KiB in all.
// A first control file already fetched is taken from fetched rather than fetched again. Where a
// second core serves, the old file is searched on a thread of its own while the file downloads
// whole beside it, once the search has covered a few blocks without finding one; the download
// stops as soon as a block is found, and the delta goes on from the end of what came. A download
// that ran to its end gives downloaded, with its status in downloadStatus.
DeltaOutcome deltaToStaging(const manifestEntry& file, const std::vector<DeltaFile>& deltas,
                            const std::string& localPath, const std::string& stagingPath,
                            FetchedControl* fetched, Status& downloadStatus);
