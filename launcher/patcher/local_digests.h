// The digests of the listed game files for one update run. Each is taken from the digest record
// where that may be trusted, or else read and hashed; where files must be read, on a machine with
// two cores or more a second thread hashes ahead of the patcher's loop, so that two files are
// hashed at a time while the loop still prints and downloads in the manifest's order. At its end
// the run renews the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How a run finds the local files' digests.
enum class FileCheck {
  // From the digest record where a file's stamp still matches: the check before the game.
  remembered,
  // Every file read and hashed, and the record made anew: what the player asks for to be sure.
  everyFile,
};

struct DigestRun;
struct DigestRunEnd {
  // Stops the hashing ahead and records what the run verified, however the run ended.
  void operator()(DigestRun* run) const;
};
using DigestRunHandle = std::unique_ptr<DigestRun, DigestRunEnd>;

// The rolling sums of the blocks of a file's listed content, as its control file gives them. A
// block of the local file whose sum differs proves the file different from the list, so its check
// stops reading there; sums that agree prove nothing, and the digest decides.
struct ListedBlocks {
  std::uint32_t blockSize = 0;
  std::uint32_t mask = 0xffffffffu;  // of each sum: as many bytes as the control file keeps
  std::vector<std::uint32_t> rolling;
};
// Asked on the caller's thread, within beginDigestRun and before any file is read, for each of
// the listed indices whose file will be read whole: of the listed size, and not trusted from the
// record. Nothing where it has no sums to give.
using ListedBlocksSource = std::function<std::optional<ListedBlocks>(std::size_t index)>;

// The digest record, read on a thread of its own while the caller fetches the list, for the run
// that follows: none for a check of every file, on a machine with one core, or in the test copy
// that numbers file-system calls, where the run reads the record itself.
struct RecordAhead;
struct RecordAheadEnd {
  // Waits for the reading, which holds nothing but the record.
  void operator()(RecordAhead* ahead) const;
};
using RecordAheadHandle = std::unique_ptr<RecordAhead, RecordAheadEnd>;
RecordAheadHandle readRecordAhead(FileCheck check);

// Starts on the data folder's files of these names, taken in this order; an empty name is not
// looked at. The record comes from ahead where it was read there for this data folder. listedSizes,
// where given, holds the size that the list gives each name (0 for none): a file of another size
// differs from the list whatever it holds, so it is neither read nor recorded. A file proven
// different by its listed blocks is not recorded either.
DigestRunHandle beginDigestRun(std::vector<std::string> names, FileCheck check,
                               std::vector<std::uint64_t> listedSizes = {},
                               const std::vector<std::size_t>& withBlocks = {},
                               const ListedBlocksSource& blocksOf = {},
                               RecordAheadHandle ahead = nullptr);

// The digest text of the index-th name's file, empty when it cannot be read or was proven
// different by its listed blocks. Asked for in the
// order of the names; while it waits, the caller's thread hashes files further on.
std::string localDigest(DigestRun& run, std::size_t index);

// True when the index-th name's file is not what the list names: of another size than the listed
// one, or with another digest text than listedDigest. Asked for as localDigest is.
bool differsFromList(DigestRun& run, std::size_t index, const std::string& listedDigest);

// The index-th name's file has just been replaced by verified content with this digest text.
// No later name is the same file: the manifest keeps the first of names that differ only in
// letter case.
void noteReplaced(DigestRun& run, std::size_t index, const std::string& digest);
