// The control files of block-delta updates beside a game file of at least a mebibyte: a coarse
// level with 1 MiB blocks, which a launcher fetches whole, and a fine level with 4 KiB blocks,
// whose records it fetches by range for the coarse blocks it does not hold. Both are in the format
// of Debian's zsync 0.6.2, which rebuilds the file from either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/control_file.h"

constexpr uint64_t controlFileThreshold = 1u << 20;
constexpr uint32_t coarseBlockSize = 1u << 20;
constexpr uint32_t fineBlockSize = 4096;

struct Sha1StreamFree {
  void operator()(struct evp_md_ctx_st* context) const;
};

// The sums of one file, gathered piece by piece during a pass over it.
struct ControlSums {
  std::vector<BlockSum> coarse;
  std::vector<BlockSum> fine;
  std::string block;  // the coarse block being gathered
  uint64_t length = 0;
  std::unique_ptr<struct evp_md_ctx_st, Sha1StreamFree> sha1;
};

Status openControlSums(ControlSums& sums);
void feedControlSums(ControlSums& sums, const char* bytes, size_t length);

// The text of the two control files for the file of this name, once every byte went in.
struct ControlTexts {
  std::string coarse;
  std::string fine;
};
Result<ControlTexts> finishControlSums(ControlSums& sums, const std::string& name);

// The text of one control file; sha1 is the whole file's, in lower-case hex.
std::string controlFileText(const std::string& name, uint64_t length, uint32_t blockSize,
                            const std::vector<BlockSum>& sums, const std::string& sha1);
