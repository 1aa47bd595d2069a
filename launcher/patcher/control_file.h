// Control files of block-delta updates, in the format that Debian's zsync 0.6.2 reads: a header
// of "Key: value" lines ended by an empty line, then one record per block of the file, each the
// block's rolling sum and its MD4 sum, both cut to the lengths that the header names. Block sums
// only name blocks: a file assembled from them is trusted only once its SHA-256 matches.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The longest header read: a header that has not ended by then is not one.
constexpr size_t controlHeaderLimit = 4096;

struct ControlHeader {
  std::uint64_t length = 0;  // of the file the control file describes
  std::uint32_t blockSize = 0;
  int sequenceMatches = 1;  // 1 or 2
  int rollingBytes = 4;     // of each record's rolling sum, 1 to 4
  int checksumBytes = 16;   // of each record's MD4 sum, 3 to 16
  size_t headerSize = 0;    // up to and including the empty line
  std::uint64_t blockCount = 0;

  size_t recordSize() const { return static_cast<size_t>(rollingBytes + checksumBytes); }
  // The bits of a rolling sum that the records keep: its last rollingBytes bytes.
  std::uint32_t rollingMask() const {
    return rollingBytes >= 4 ? 0xffffffffu : (1u << (8 * rollingBytes)) - 1;
  }
  // Where the records begin and end in the control file.
  std::uint64_t recordsEnd() const { return headerSize + blockCount * recordSize(); }
};

// One block's sums, the rolling one as "a" in the high half and "b" in the low.
struct BlockSum {
  std::uint32_t rolling = 0;
  std::array<unsigned char, 16> checksum{};
};

// Whether a block size is one that this launcher works with: a power of two from 1 KiB to 1 MiB.
bool isKnownBlockSize(std::uint64_t size);

// Reads the header at the start of text (at most controlHeaderLimit bytes of it are looked at).
// An error when it is not a whole header of this format, names sums of other lengths or a block
// size outside the known set, or describes a compressed file.
Result<ControlHeader> readControlHeader(std::string_view text);

// The records of blocks [first, first + count) from exactly their bytes: count * recordSize().
Result<std::vector<BlockSum>> readBlockSums(const ControlHeader& header, std::string_view records,
                                            std::uint64_t count);

// The rolling sum of a block; a short block counts as padded with zeros to blockSize.
std::uint32_t rollingSum(std::string_view block, std::uint32_t blockSize);
// The same for the MD4 sum.
std::array<unsigned char, 16> blockChecksum(std::string_view block, std::uint32_t blockSize);

// The records of the blocks, at full length (4 and 16 bytes each).
std::string blockRecords(const std::vector<BlockSum>& sums);
// The sums of the file's blocks, as the records hold them.
BlockSum blockSum(std::string_view block, std::uint32_t blockSize);
