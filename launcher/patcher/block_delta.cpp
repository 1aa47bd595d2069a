#include "patcher/block_delta.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/url_rules.h"
#include "patcher/control_file.h"
#include "patcher/progress.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "service/service_address.h"
#include "shared/digest_text.h"

namespace {

// What a delta may fetch beyond the file's own size, control files and their records included.
constexpr std::uint64_t fetchAllowance = 16u << 10;
// The delta pays only when at least a quarter of the coarse blocks is held already, and when
// what it fetches stays under 70 % of the file.
constexpr std::uint64_t leastHeldQuarters = 1;
constexpr std::uint64_t mostFetchedPercent = 70;
// Matching gives up past this many passes' worth of work over the old file and the new one.
constexpr std::uint64_t workPasses = 4;
// The coarse match gives up when nothing has matched in this share of the old file: an unrelated
// file then costs a part of a pass, not a byte-by-byte roll over all of it.
constexpr std::uint64_t quietShareDivisor = 4;
// Assembled bytes reach the disk in pieces of this size.
constexpr size_t writeBatch = 1u << 20;

// Everything fetched for one file, against the file's size and the allowance.
struct Budget {
  std::uint64_t fetched = 0;
  std::uint64_t limit = 0;
  bool allows(std::uint64_t more) const { return fetched + more <= limit; }
};

std::string addressOf(const std::string& name) {
  return serviceURL("/patch/" + encodedPathSegment(name));
}

// The largest control file fetched whole for a file of this size: a header and a record of 20
// bytes for each of the smallest blocks there are, within 8 MiB.
std::uint64_t controlFileCeiling(std::uint64_t fileSize) {
  constexpr std::uint64_t smallestBlock = 1024;
  constexpr std::uint64_t largestRecord = 20;
  return std::min<std::uint64_t>(
      8u << 20, controlHeaderLimit + (fileSize / smallestBlock + 1) * largestRecord);
}

// A control file fetched whole, when it is exactly as the manifest lists it.
std::optional<std::string> fetchWhole(const DeltaFile& listed, std::uint64_t fileSize,
                                      Budget& budget) {
  const std::uint64_t size = listed.Size;
  if (size == 0 || size > controlFileCeiling(fileSize) || !budget.allows(size)) {
    return std::nullopt;
  }
  HttpRequest request;
  request.url = addressOf(listed.Name);
  request.timeLimit = HttpTimeLimit::headThenSilence;
  const Result<HttpWholeReply> reply = httpFetch(request, static_cast<size_t>(size) + 1);
  if (!reply.ok()) return std::nullopt;
  budget.fetched += reply.value.body.size();
  if (reply.value.status != 200 || !reply.value.bodyError.ok() || reply.value.body.size() != size ||
      sha256Text(reply.value.body) != listed.SHA256) {
    return std::nullopt;
  }
  return reply.value.body;
}

// A range answered with the whole file (200), taken from its first byte instead of being fetched
// again: restart empties what the sink has had, and the body must be exactly size bytes.
struct WholeReply {
  std::uint64_t size = 0;
  std::function<bool()> restart;
  bool taken = false;
};

// Exactly bytes [first, first + length) of a file of total bytes, by one single-range request
// that offers no compression: an answer other than 206 with that very range, or more or fewer
// bytes than asked, is a failure. With a WholeReply, a plain 200 within the budget is taken too.
bool fetchRange(const std::string& name, std::uint64_t first, std::uint64_t length,
                std::uint64_t total, Budget& budget,
                const std::function<void(std::string_view)>& sink, ProgressLine* progress = nullptr,
                WholeReply* whole = nullptr) {
  if (length == 0) return true;
  if (!budget.allows(length)) return false;
  HttpRequest request;
  if (progress) request.heartbeat = [progress] { refreshProgress(*progress); };
  request.url = addressOf(name);
  request.timeLimit = HttpTimeLimit::headThenSilence;
  request.offersCompression = false;
  const std::string last = std::to_string(first + length - 1);
  request.headers.push_back({"Range", "bytes=" + std::to_string(first) + "-" + last});
  const std::string expectedRange =
      "bytes " + std::to_string(first) + "-" + last + "/" + std::to_string(total);
  bool exact = false;
  std::uint64_t got = 0;
  std::uint64_t expected = length;
  const Result<HttpReply> reply = httpSend(
      request,
      [&](std::string_view piece) {
        if (got + piece.size() > expected) return false;
        got += piece.size();
        budget.fetched += piece.size();
        sink(piece);
        return true;
      },
      [&](const HttpHead& head) {
        exact = head.status == 206 && !head.compressed && head.contentRange == expectedRange;
        if (!exact && whole && head.status == 200 && !head.compressed &&
            budget.allows(whole->size) && whole->restart()) {
          whole->taken = true;
          expected = whole->size;
        }
        return exact || (whole && whole->taken);
      });
  return reply.ok() && (exact || (whole && whole->taken)) && reply.value.bodyError.ok() &&
         got == expected;
}

// The target blocks looked for, by their rolling sums.
struct BlockTable {
  std::uint32_t blockSize = 0;
  std::uint32_t mask = 0;  // of the rolling sum, as many bytes as the records keep
  size_t checksumBytes = 16;
  std::uint64_t fileLength = 0;  // of the file assembled
  std::vector<BlockSum> sums;
  std::vector<std::uint64_t> blocks;  // the target block of each sum
  std::unordered_multimap<std::uint32_t, size_t> byRolling;
  std::vector<bool> filter;  // one bit per hash of a rolling sum: most places miss here at once
  size_t mostAlike = 1;      // the most sums that share one rolling sum: what one place can match

  std::uint64_t lengthOf(size_t entry) const {
    const std::uint64_t start = blocks[entry] * blockSize;
    return std::min<std::uint64_t>(blockSize, fileLength - start);
  }
};

constexpr size_t filterBits = 1u << 20;

size_t filterIndex(std::uint32_t rolling) {
  return static_cast<size_t>((rolling * 2654435761u) >> 12) & (filterBits - 1);
}

BlockTable makeTable(const ControlHeader& header, std::vector<BlockSum> sums,
                     std::vector<std::uint64_t> blocks) {
  BlockTable table;
  table.blockSize = header.blockSize;
  table.mask = header.rollingMask();
  table.checksumBytes = static_cast<size_t>(header.checksumBytes);
  table.fileLength = header.length;
  table.sums = std::move(sums);
  table.blocks = std::move(blocks);
  table.filter.assign(filterBits, false);
  for (size_t entry = 0; entry < table.sums.size(); ++entry) {
    const std::uint32_t key = table.sums[entry].rolling & table.mask;
    table.byRolling.emplace(key, entry);
    table.filter[filterIndex(key)] = true;
    table.mostAlike = std::max(table.mostAlike, table.byRolling.count(key));
  }
  return table;
}

// Where in the old file each sum's block was found, or nothing.
using Found = std::vector<std::optional<std::uint64_t>>;

// When a scan stops before the end because the delta can no longer pay: once the sums it has
// found and all it could still find in the rest fall short of `needed`, or once nothing has been
// found before `quietEnd`.
struct Hope {
  std::uint64_t needed = 0;
  std::uint64_t quietEnd = UINT64_MAX;
};

// How far a coarse scan on a thread of its own has come, for a download of the file that runs
// beside it and must never get ahead of it.
class CoarseWatch {
 public:
  // The scan has covered the old file up to `scanned`, and has found a block or not.
  void report(std::uint64_t scanned, bool anything) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!found_) clear_ = scanned;
      found_ = found_ || anything;
    }
    moved_.notify_all();
  }
  void end() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    moved_.notify_all();
  }
  // Waits until the scan has covered `bytes` of the old file without a find, has found a block,
  // or has ended; true when nothing was found.
  bool clearUpTo(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait(lock, [&] { return ended_ || found_ || clear_ >= bytes; });
    return !found_;
  }
  bool endedWithoutFind() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_ && !found_;
  }
  void askToStop() { stop_ = true; }
  bool stopAsked() const { return stop_; }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t clear_ = 0;  // of the old file, scanned with nothing found
  bool found_ = false;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
};

// Rolls a window of one block over a stretch of the old file and notes the blocks it finds; after
// a block is found the window jumps past it, so unchanged stretches cost one checksum per block.
struct Scanner {
  const BlockTable& table;
  Found& found;
  std::uint64_t& work;
  std::uint64_t workLimit;
  std::uint64_t dataEnd = 0;  // where the file's real bytes end: a found block must lie before it
  std::uint64_t base = 0;     // the file offset of buffer[0]
  // Made once for the scan, the old file read straight into it: the bytes not yet passed (a
  // window at most, after a run) are moved to its front before each read.
  std::unique_ptr<char[]> buffer;
  size_t room = 0;
  size_t filled = 0;  // of the buffer, from its start
  size_t pos = 0;
  bool summed = false;
  bool tested = false;  // the window at pos was looked up
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  Hope hope;
  std::uint64_t sumsFound = 0;
  std::optional<size_t> next;  // the sum of the block that follows the one found last
  bool hopeless = false;
  CoarseWatch* watch = nullptr;  // told how far the scan has come, when a download waits on it

  bool gaveUp() const { return hopeless || work > workLimit || (watch && watch->stopAsked()); }

  // Each place left can match at most the sums that share one rolling sum, and after a match the
  // window jumps a whole block.
  void weighHope() {
    const std::uint64_t at = base + pos;
    const std::uint64_t left = dataEnd > at ? dataEnd - at : 0;
    const std::uint64_t reachable = sumsFound + (left / table.blockSize + 1) * table.mostAlike;
    hopeless = reachable < hope.needed || (sumsFound == 0 && at >= hope.quietEnd);
  }

  void sum() {
    const std::uint32_t rolling = rollingSum(window(), table.blockSize);
    a = rolling >> 16;  // the updates below keep the low halves right, all the key takes
    b = rolling & 0xffff;
    work += table.blockSize;
    summed = true;
  }

  // The block-sized window at pos; run() looks only at windows that lie wholly in the buffer.
  std::string_view window() const { return {buffer.get() + pos, table.blockSize}; }

  std::uint32_t key() const { return keyOf(a, b); }
  std::uint32_t keyOf(std::uint32_t sumA, std::uint32_t sumB) const {
    return (((sumA & 0xffff) << 16) | (sumB & 0xffff)) & table.mask;
  }

  // True when the window holds one of the blocks looked for.
  bool test() {
    if (!table.filter[filterIndex(key())]) return false;
    return matchAt(key());
  }

  // After a block is found, the next window most often holds the block that follows it in the new
  // file. A whole rolling sum alone decides that, without the checksum: a false match costs a
  // download (the assembled file fails its digest), never a wrong file, and the window's sum is
  // the one the roll needs anyway when it differs. Truncated rolling sums are too weak for that;
  // whole checksums then decide alone, without a rolling sum first.
  bool followsOn() {
    if (!next) return false;
    const size_t entry = *next;
    next.reset();
    if (table.mask == 0xffffffffu) {
      sum();
      tested = true;
      if (key() == table.sums[entry].rolling && accept(entry)) return true;
      return test();
    }
    if (table.checksumBytes < 16) return false;
    return matchAt(table.sums[entry].rolling & table.mask);
  }

  // Marks the sums of this rolling key whose checksum is the window's; true when there was one.
  bool matchAt(std::uint32_t rolling) {
    const auto [first, last] = table.byRolling.equal_range(rolling);
    if (first == last) return false;
    const std::array<unsigned char, 16> checksum = blockChecksum(window(), table.blockSize);
    work += table.blockSize;
    bool matched = false;
    for (auto it = first; it != last; ++it) {
      const size_t entry = it->second;
      if (std::memcmp(checksum.data(), table.sums[entry].checksum.data(), table.checksumBytes) ==
          0) {
        matched = accept(entry, !matched) || matched;
      }
    }
    return matched;
  }

  // Notes the window as the place of the entry's block, when the block lies within the file's
  // real bytes; the first entry accepted at a place names the block looked for next.
  bool accept(size_t entry, bool first = true) {
    const std::uint64_t at = base + pos;
    if (at + table.lengthOf(entry) > dataEnd) return false;
    if (!found[entry]) {
      found[entry] = at;
      ++sumsFound;
    }
    if (first) {
      next.reset();
      if (entry + 1 < table.blocks.size() && table.blocks[entry + 1] == table.blocks[entry] + 1) {
        next = entry + 1;
      }
    }
    return true;
  }

  // Windows that start before startLimit and lie wholly in the buffer.
  void run(std::uint64_t startLimit) {
    const size_t size = table.blockSize;
    while (!gaveUp() && pos + size <= filled && base + pos < startLimit) {
      if (!summed && !tested && followsOn()) {
        pos += size;
        summed = false;
        tested = false;
        continue;
      }
      if (!summed) sum();
      if (!tested) {
        tested = true;
        if (test()) {
          pos += size;
          summed = false;
          tested = false;
          continue;
        }
      }
      if (pos + size >= filled) break;  // the next byte has not come yet
      rollOn(startLimit);
    }
  }

  // Rolls the window on by a byte, and on while its sum misses the filter, as at most places of
  // a changed stretch: up to the last window whose next byte has come, the first at startLimit,
  // or a stretch's end, after which the loop above looks at the work done. The window it stops
  // at is not yet looked up.
  void rollOn(std::uint64_t startLimit) {
    constexpr std::uint64_t rollStretch = 64u << 10;
    const std::uint32_t size = table.blockSize;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    const std::uint64_t end = std::min<std::uint64_t>(
        {filled - size, startLimit - base, std::uint64_t(pos) + rollStretch});
    std::uint32_t rollA = a;
    std::uint32_t rollB = b;
    size_t at = pos;
    do {
      const std::uint32_t out = bytes[at];
      const std::uint32_t in = bytes[at + size];
      rollA = rollA - out + in;
      rollB = rollB - size * out + rollA;
      ++at;
    } while (at < end && !table.filter[filterIndex(keyOf(rollA, rollB))]);
    work += at - pos;
    pos = at;
    a = rollA;
    b = rollB;
    tested = false;
  }

  // Room for a window and a read of up to `read` bytes behind it, or for a window of zeros
  // behind the last one at the file's end.
  void makeRoom(size_t read) {
    room = table.blockSize + std::max<size_t>(read, table.blockSize);
    buffer.reset(new char[room]);
  }

  // Moves the bytes not yet passed to the buffer's front; after a run they are at most a window.
  void keepUnpassed() {
    std::memmove(buffer.get(), buffer.get() + pos, filled - pos);
    base += pos;
    filled -= pos;
    pos = 0;
  }

  // Reads the next length bytes of the file, those from base + filled on, behind the unpassed
  // ones, and scans them.
  Status readOn(const std::string& path, size_t length) {
    keepUnpassed();
    const Status read = readFilePartInto(path, base + filled, buffer.get() + filled, length);
    if (!read.ok()) return read;
    filled += length;
    run(UINT64_MAX);
    weighHope();
    if (watch) watch->report(base + pos, sumsFound > 0);
    return std::nullopt;
  }

  // At the end of the file, windows that reach past it count as padded with zeros, as the last
  // block of a file is.
  void finishAtFileEnd() {
    keepUnpassed();
    std::memset(buffer.get() + filled, 0, table.blockSize);
    filled += table.blockSize;
    run(dataEnd);
  }
};

// The old file is scanned in reads of this size: the scan's memory is a window and one read.
constexpr size_t scanRead = 1u << 20;

// Looks for the table's blocks in [from, to) of the old file of oldSize bytes. False when it could
// not be read or the work ran past its limit.
bool scan(const std::string& path, std::uint64_t from, std::uint64_t to, std::uint64_t oldSize,
          const BlockTable& table, Found& found, std::uint64_t& work, std::uint64_t workLimit,
          Hope hope = {}, CoarseWatch* watch = nullptr) {
  Scanner scanner{table, found, work, workLimit, oldSize, from, {}, 0,     0,    0,
                  false, false, 0,    0,         hope,    0,    {}, false, watch};
  scanner.makeRoom(scanRead);
  // A scan that gives up reads no further.
  for (std::uint64_t at = from; at < to && !scanner.gaveUp();) {
    const auto length = static_cast<size_t>(std::min<std::uint64_t>(scanRead, to - at));
    if (!scanner.readOn(path, length).ok()) return false;
    at += length;
  }
  if (to == oldSize && !scanner.gaveUp()) scanner.finishAtFileEnd();
  return !scanner.gaveUp();
}

// One stretch of the new file: copied from the old file, or fetched.
struct Segment {
  std::uint64_t target = 0;
  std::uint64_t length = 0;
  bool fetched = false;
  std::uint64_t source = 0;  // in the old file, when copied
};

void addSegment(std::vector<Segment>& plan, Segment next) {
  if (!plan.empty()) {
    Segment& last = plan.back();
    const bool adjoins = last.target + last.length == next.target && last.fetched == next.fetched &&
                         (next.fetched || last.source + last.length == next.source);
    if (adjoins) {
      last.length += next.length;
      return;
    }
  }
  plan.push_back(next);
}

// The staging file as it is assembled, hashed on the way.
struct Assembly {
  OutputFile file;
  Sha256Hash hash = sha256Begin();
  std::uint64_t size = 0;  // of the new file so far, in the staging file or the batch
  std::string batch;
  Status error;

  void take(std::string_view bytes) {
    sha256Update(*hash, bytes);
    size += bytes.size();
    // Less than a whole batch and a piece (1 MiB at most, from the network or the old file):
    // made once at that size rather than grown, which would hold its old memory and its new.
    if (batch.capacity() < 2 * writeBatch) batch.reserve(2 * writeBatch);
    batch.append(bytes);
    if (batch.size() >= writeBatch) flush();
  }
  // Empties the staging file, for a content that starts again at its first byte.
  bool restart(const std::string& path) {
    abandonOutputFile(file);
    hash = sha256Begin();
    size = 0;
    batch.clear();
    Result<OutputFile> created = createOutputFile(path);
    if (!created.ok()) {
      error = created.error;
      return false;
    }
    file = created.value;
    return true;
  }
  void flush() {
    if (error.ok() && !batch.empty()) {
      error = writeOutputFile(file, batch);
      if (error.ok()) startWriteBack(file);
    }
    batch.clear();
  }
};

// Opens the staging file for the assembly: a new one, or one that an earlier run left shorter
// than the file, whose bytes are the beginning that the assembly goes on from (they are hashed
// first, and a beginning of another content fails the digest at the end). False when it cannot
// serve so.
bool openStaging(Assembly& assembly, const std::string& stagingPath, const EntryStatus& staged) {
  if (staged.kind == EntryKind::none) {
    Result<OutputFile> created = createOutputFile(stagingPath);
    if (!created.ok()) return false;
    assembly.file = created.value;
    return true;
  }
  Result<OutputFile> appended = appendToOutputFile(stagingPath);
  if (!appended.ok()) return false;
  std::uint64_t hashed = 0;
  const Status read = readFilePart(stagingPath, 0, staged.size, [&](std::string_view piece) {
    sha256Update(*assembly.hash, piece);
    hashed += piece.size();
  });
  if (!read.ok() || hashed != staged.size || entryStatus(stagingPath).size != staged.size) {
    abandonOutputFile(appended.value);
    return false;
  }
  assembly.file = appended.value;
  assembly.size = staged.size;
  return true;
}

struct Levels {
  ControlHeader coarse;
  std::vector<BlockSum> coarseSums;
  std::optional<ControlHeader> fine;
  DeltaFile fineListed;
};

// The coarse level, fetched whole and checked against what the manifest lists.
FetchedControl readCoarseLevel(const manifestEntry& file, const std::vector<DeltaFile>& deltas,
                               Budget& budget) {
  FetchedControl control;
  const std::uint64_t before = budget.fetched;
  const std::optional<std::string> coarseText =
      deltas.empty() ? std::nullopt : fetchWhole(deltas[0], file.Size, budget);
  control.fetchedBytes = budget.fetched - before;
  if (!coarseText) return control;
  const Result<ControlHeader> coarse = readControlHeader(*coarseText);
  if (!coarse.ok() || coarse.value.length != file.Size ||
      coarse.value.recordsEnd() != coarseText->size()) {
    return control;
  }
  Result<std::vector<BlockSum>> sums =
      readBlockSums(coarse.value, std::string_view(*coarseText).substr(coarse.value.headerSize),
                    coarse.value.blockCount);
  if (!sums.ok()) return control;
  control.header = coarse.value;
  control.sums = std::move(sums.value);
  return control;
}

// The fine level's header, fetched by range once the coarse level has shown that the delta may
// pay; its records follow by range for the coarse blocks not held.
void readFineLevel(const manifestEntry& file, const std::vector<DeltaFile>& deltas, Levels& levels,
                   Budget& budget) {
  if (deltas.size() < 2) return;
  const DeltaFile& fine = deltas[1];
  const std::uint64_t fineSize = fine.Size;
  std::string head;
  if (fineSize == 0 ||
      !fetchRange(fine.Name, 0, std::min<std::uint64_t>(fineSize, controlHeaderLimit), fineSize,
                  budget, [&](std::string_view piece) { head.append(piece); })) {
    return;
  }
  const Result<ControlHeader> header = readControlHeader(head);
  if (header.ok() && header.value.length == file.Size &&
      header.value.blockSize < levels.coarse.blockSize &&
      levels.coarse.blockSize % header.value.blockSize == 0 &&
      header.value.recordsEnd() == fineSize) {
    levels.fine = header.value;
    levels.fineListed = fine;
  }
}

// The fine records of coarse blocks [first, end), fetched in one range.
std::optional<std::vector<BlockSum>> fetchFineSums(const Levels& levels, std::uint64_t first,
                                                   std::uint64_t end, Budget& budget,
                                                   std::vector<std::uint64_t>& blocks) {
  const ControlHeader& fine = *levels.fine;
  const std::uint64_t perCoarse = levels.coarse.blockSize / fine.blockSize;
  const std::uint64_t firstFine = first * perCoarse;
  const std::uint64_t endFine = std::min(fine.blockCount, end * perCoarse);
  std::string records;
  if (!fetchRange(levels.fineListed.Name, fine.headerSize + firstFine * fine.recordSize(),
                  (endFine - firstFine) * fine.recordSize(), fine.recordsEnd(), budget,
                  [&](std::string_view piece) { records.append(piece); })) {
    return std::nullopt;
  }
  Result<std::vector<BlockSum>> sums = readBlockSums(fine, records, endFine - firstFine);
  if (!sums.ok()) return std::nullopt;
  for (std::uint64_t block = firstFine; block < endFine; ++block) blocks.push_back(block);
  return sums.value;
}

// A stretch of unmatched coarse blocks, and where in the old file their content may lie: between
// the old places of the matched blocks on either side.
struct Gap {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

std::vector<Gap> gapsOf(const Found& coarseFound, const ControlHeader& coarse,
                        std::uint64_t oldSize, std::uint32_t fineBlock) {
  std::vector<Gap> gaps;
  const std::uint64_t count = coarseFound.size();
  for (std::uint64_t block = 0; block < count;) {
    if (coarseFound[block]) {
      ++block;
      continue;
    }
    Gap gap;
    gap.first = block;
    while (block < count && !coarseFound[block]) ++block;
    gap.end = block;
    const std::uint64_t before = gap.first > 0 ? *coarseFound[gap.first - 1] + coarse.blockSize : 0;
    const std::uint64_t after = gap.end < count ? *coarseFound[gap.end] : oldSize;
    gap.from = before > fineBlock ? before - fineBlock : 0;
    gap.to = std::min(oldSize, after + fineBlock);
    if (gap.from >= gap.to) {  // the blocks moved about: look everywhere
      gap.from = 0;
      gap.to = oldSize;
    }
    gaps.push_back(gap);
  }
  return gaps;
}

// The search of the old file for the coarse blocks, and what it found.
struct CoarseScan {
  BlockTable table;
  Found found;
  std::uint64_t work = 0;
  std::uint64_t workLimit = 0;
  Hope hope;
  bool completed = false;  // ran to its end without giving up
};

CoarseScan coarseScanOf(const manifestEntry& file, const Levels& levels, std::uint64_t oldSize) {
  CoarseScan coarseScan;
  std::vector<std::uint64_t> coarseBlocks(levels.coarseSums.size());
  for (size_t block = 0; block < coarseBlocks.size(); ++block) coarseBlocks[block] = block;
  coarseScan.table = makeTable(levels.coarse, levels.coarseSums, coarseBlocks);
  coarseScan.found.assign(coarseBlocks.size(), std::nullopt);
  coarseScan.workLimit = workPasses * (oldSize + file.Size) + (1u << 20);
  const std::uint64_t neededHeld = (leastHeldQuarters * coarseScan.found.size() + 3) / 4;
  coarseScan.hope = Hope{neededHeld, std::max<std::uint64_t>(oldSize / quietShareDivisor,
                                                             4u * levels.coarse.blockSize)};
  return coarseScan;
}

void runCoarseScan(CoarseScan& coarseScan, const std::string& oldPath, std::uint64_t oldSize,
                   CoarseWatch* watch = nullptr) {
  coarseScan.completed = scan(oldPath, 0, oldSize, oldSize, coarseScan.table, coarseScan.found,
                              coarseScan.work, coarseScan.workLimit, coarseScan.hope, watch);
}

// The plan after the coarse scan, or nothing when the delta would not pay or could not be made.
std::optional<std::vector<Segment>> planAfter(CoarseScan& coarseScan, const manifestEntry& file,
                                              const std::vector<DeltaFile>& deltas, Levels& levels,
                                              const std::string& oldPath, std::uint64_t oldSize,
                                              Budget& budget) {
  if (!coarseScan.completed) return std::nullopt;
  const ControlHeader& coarse = levels.coarse;
  const Found& coarseFound = coarseScan.found;
  std::uint64_t& work = coarseScan.work;
  const std::uint64_t workLimit = coarseScan.workLimit;
  const auto held = static_cast<std::uint64_t>(
      std::count_if(coarseFound.begin(), coarseFound.end(),
                    [](const std::optional<std::uint64_t>& at) { return at.has_value(); }));
  if (held * 4 < leastHeldQuarters * coarseFound.size()) return std::nullopt;
  if (held < coarseFound.size()) readFineLevel(file, deltas, levels, budget);

  // The fine blocks of the coarse blocks not held, with where each was found.
  std::vector<BlockSum> fineSums;
  std::vector<std::uint64_t> fineBlocks;
  Found fineFound;
  if (levels.fine) {
    const std::vector<Gap> gaps = gapsOf(coarseFound, coarse, oldSize, levels.fine->blockSize);
    for (const Gap& gap : gaps) {
      std::optional<std::vector<BlockSum>> sums =
          fetchFineSums(levels, gap.first, gap.end, budget, fineBlocks);
      if (!sums) return std::nullopt;
      fineSums.insert(fineSums.end(), sums->begin(), sums->end());
    }
    const BlockTable fineTable = makeTable(*levels.fine, fineSums, fineBlocks);
    fineFound.assign(fineSums.size(), std::nullopt);
    for (const Gap& gap : gaps) {
      if (!scan(oldPath, gap.from, gap.to, oldSize, fineTable, fineFound, work, workLimit)) {
        return std::nullopt;
      }
    }
  }

  std::vector<Segment> plan;
  size_t fineEntry = 0;
  for (std::uint64_t block = 0; block < coarseFound.size(); ++block) {
    const std::uint64_t start = block * coarse.blockSize;
    const std::uint64_t length = std::min<std::uint64_t>(coarse.blockSize, file.Size - start);
    if (coarseFound[block]) {
      addSegment(plan, Segment{start, length, false, *coarseFound[block]});
      continue;
    }
    if (!levels.fine) {
      addSegment(plan, Segment{start, length, true, 0});
      continue;
    }
    const std::uint64_t fineSize = levels.fine->blockSize;
    for (std::uint64_t at = start; at < start + length; at += fineSize, ++fineEntry) {
      const std::uint64_t part = std::min(fineSize, file.Size - at);
      const std::optional<std::uint64_t> source = fineFound[fineEntry];
      addSegment(plan, Segment{at, part, !source, source.value_or(0)});
    }
  }
  std::uint64_t fetched = 0;
  for (const Segment& segment : plan) fetched += segment.fetched ? segment.length : 0;
  if (fetched * 100 > file.Size * mostFetchedPercent || !budget.allows(fetched)) {
    return std::nullopt;
  }
  return plan;
}

// A connection that breaks during the assembly is taken up again at once this many times, each
// time from where the staging file ends, as long as the try before added to it.
constexpr int breaksTakenUp = 3;

// Writes the new file in order from where the assembly stands, copied parts from the old file and
// fetched parts by range.
// A server that answers a range with the whole file gives the file whole: that is kept, from its
// first byte, in place of what was assembled.
bool assembleInto(const manifestEntry& file, const std::vector<Segment>& plan,
                  const std::string& oldPath, const std::string& stagingPath, Assembly& assembly,
                  Budget& budget, ProgressLine& progress) {
  const auto take = [&](std::string_view piece) {
    assembly.take(piece);
    advanceProgress(progress, assembly.size);
  };
  WholeReply whole{file.Size,
                   [&] {
                     restartProgress(progress, 0, file.Size);
                     return assembly.restart(stagingPath);
                   },
                   false};
  for (Segment segment : plan) {
    const std::uint64_t from = assembly.size;
    if (segment.target + segment.length <= from) continue;  // the staging file holds it
    if (segment.target < from) {
      const std::uint64_t held = from - segment.target;
      segment.target += held;
      segment.length -= held;
      segment.source += segment.fetched ? 0 : held;
    }
    if (segment.fetched) {
      if (!fetchRange(file.Name, segment.target, segment.length, file.Size, budget, take, &progress,
                      &whole)) {
        return false;
      }
      if (whole.taken) break;
    } else if (!readFilePart(oldPath, segment.source, segment.length, take).ok()) {
      return false;
    }
    if (!assembly.error.ok()) return false;
  }
  assembly.flush();
  return assembly.error.ok();
}

// The same under a progress line that, at a console, says what the old file and the staging file
// give and what is fetched; a break is taken up where the staging file ends.
bool assemble(const manifestEntry& file, const std::vector<Segment>& plan,
              const std::string& oldPath, const std::string& stagingPath, Assembly& assembly,
              Budget& budget) {
  ProgressLine progress = beginProgress(assembly.size, file.Size);
  BlockReuse reuse{assembly.size, 0};
  for (const Segment& segment : plan) {
    const std::uint64_t end = segment.target + segment.length;
    const std::uint64_t left =
        end > assembly.size ? end - std::max(segment.target, assembly.size) : 0;
    (segment.fetched ? reuse.fetched : reuse.reused) += left;
  }
  progress.reuse = reuse;
  bool whole = false;
  for (int breaks = 0; !whole && breaks <= breaksTakenUp; ++breaks) {
    const std::uint64_t from = assembly.size;
    whole = assembleInto(file, plan, oldPath, stagingPath, assembly, budget, progress);
    if (!whole && (!assembly.error.ok() || assembly.size == from)) break;
  }
  endProgress(progress);
  return whole;
}

}  // namespace

FetchedControl fetchFirstControlFile(const manifestEntry& file,
                                     const std::vector<DeltaFile>& deltas) {
  Budget budget{0, file.Size + fetchAllowance};
  return readCoarseLevel(file, deltas, budget);
}

ListedBlocks listedBlocksOf(const FetchedControl& control) {
  ListedBlocks blocks;
  if (!control.header) return blocks;
  blocks.blockSize = control.header->blockSize;
  blocks.mask = control.header->rollingMask();
  blocks.rolling.reserve(control.sums.size());
  for (const BlockSum& sum : control.sums) blocks.rolling.push_back(sum.rolling);
  return blocks;
}

namespace {

// How many coarse blocks of the old file the scan covers without a find before the file's plain
// download starts beside it: a file that the delta serves shows its first block well before.
constexpr std::uint64_t blocksBeforeDownload = 4;

// Whether the coarse scan may run on a thread of its own beside a download.
bool scanMayRunBeside(const EntryStatus& staged) {
  // The test copy that numbers file-system calls needs them in one order in every run; a
  // staging file left by an earlier run is where an assembly goes on, as before.
  return staged.kind == EntryKind::none && std::thread::hardware_concurrency() >= 2 &&
         !fileCallsInOneOrder();
}

enum class Beside {
  scanned,     // the scan has ended, or found a block before the download began
  downloaded,  // the download ran to its end; its status tells how
  stopped,     // a block was found while the file came: the staging file holds a beginning
};

// The coarse scan on a thread of its own while, once it has covered a few blocks without a find,
// the file downloads whole from its start as a plain download does. The download never gets
// ahead of what the scan has covered without a find, and stops as soon as the scan finds a
// block: what it fetched in vain is at most that stretch, and what it fetched is a beginning in
// order, from whose end the delta goes on. An old file that holds nothing of the new one costs no
// time before the download.
Beside scanBesideDownload(CoarseScan& coarseScan, const manifestEntry& file,
                          const std::string& oldPath, std::uint64_t oldSize,
                          const std::string& stagingPath, Status& downloaded) {
  CoarseWatch watch;
  std::thread scanner;
  try {
    scanner = std::thread([&] {
      try {
        runCoarseScan(coarseScan, oldPath, oldSize, &watch);
      } catch (const std::exception&) {
        coarseScan.completed = false;  // out of memory, most likely: the download goes on
      }
      watch.end();
    });
  } catch (const std::system_error&) {
    runCoarseScan(coarseScan, oldPath, oldSize);
    return Beside::scanned;
  }
  const std::uint64_t lead = blocksBeforeDownload * coarseScan.table.blockSize;
  if (!watch.clearUpTo(std::min(lead, oldSize)) || watch.endedWithoutFind()) {
    scanner.join();
    return Beside::scanned;
  }
  DownloadGate gate{[&watch](std::uint64_t held) { return watch.clearUpTo(held); }, false};
  downloaded = downloadToStaging(file, stagingPath, gate);
  if (!gate.stopped) watch.askToStop();
  scanner.join();
  return gate.stopped ? Beside::stopped : Beside::downloaded;
}

}  // namespace

DeltaOutcome deltaToStaging(const manifestEntry& file, const std::vector<DeltaFile>& deltas,
                            const std::string& localPath, const std::string& stagingPath,
                            FetchedControl* fetched, Status& downloaded) {
  const EntryStatus old = entryStatus(localPath);
  // A staging file left by an earlier run, shorter than the file, is where the assembly goes on.
  EntryStatus staged = entryStatus(stagingPath);
  if (deltas.empty() || file.Size == 0 || file.Size > listedSizeCeiling ||
      old.kind != EntryKind::regularFile || old.size == 0 ||
      (staged.kind != EntryKind::none &&
       !(staged.kind == EntryKind::regularFile && staged.size < file.Size))) {
    return DeltaOutcome::fallBack;
  }
  Budget budget{0, file.Size + fetchAllowance};
  FetchedControl control = fetched ? std::move(*fetched) : readCoarseLevel(file, deltas, budget);
  if (fetched) budget.fetched += control.fetchedBytes;
  if (!control.header) return DeltaOutcome::fallBack;
  Levels levels{*control.header, std::move(control.sums), std::nullopt, {}};
  CoarseScan coarseScan = coarseScanOf(file, levels, old.size);
  if (!scanMayRunBeside(staged)) {
    runCoarseScan(coarseScan, localPath, old.size);
  } else {
    switch (scanBesideDownload(coarseScan, file, localPath, old.size, stagingPath, downloaded)) {
      case Beside::scanned:
        break;
      case Beside::downloaded:
        return DeltaOutcome::downloaded;
      case Beside::stopped:
        staged = entryStatus(stagingPath);
        if (staged.kind != EntryKind::regularFile || staged.size >= file.Size) {
          return DeltaOutcome::fallBack;
        }
        budget.fetched += staged.size;
        break;
    }
  }
  const std::optional<std::vector<Segment>> plan =
      planAfter(coarseScan, file, deltas, levels, localPath, old.size, budget);
  if (!plan) return DeltaOutcome::fallBack;
  const std::optional<std::uint64_t> available = availableSpace(stagingPath);
  if (available && *available < file.Size - staged.size) return DeltaOutcome::fallBack;

  Assembly assembly;
  if (!openStaging(assembly, stagingPath, staged)) return DeltaOutcome::fallBack;
  const bool whole = assemble(file, *plan, localPath, stagingPath, assembly, budget);
  if (whole && digestText(sha256Finish(*assembly.hash)) == file.SHA256 &&
      closeOutputFile(assembly.file).ok()) {
    return DeltaOutcome::assembled;
  }
  if (whole || !assembly.error.ok()) {
    // Assembled whole but wrong, or not written: nothing of it serves.
    abandonOutputFile(assembly.file);
    ignoreError(removeFile(stagingPath));  // a plain download replaces it anyway
    return DeltaOutcome::fallBack;
  }
  // Breaks beyond those taken up: what was written came in order, a beginning for the plain
  // download to resume.
  assembly.flush();
  ignoreError(closeOutputFile(assembly.file));  // the plain download checks what it finds
  return DeltaOutcome::fallBack;
}
