#include "patcher/local_digests.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "local_state/config.h"
#include "local_state/digest_record.h"
#include "patcher/control_file.h"
#include "patcher/progress.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/sha256.h"
#include "shared/digest_text.h"
#include "shared/printable_text.h"

namespace {

// What looking at one file found.
struct Checked {
  std::string digest;
  // The file's stamp with its digest, for the record.
  std::optional<RecordedFile> verified;
  // Of another size than the listed one: not read, since no content of that size can serve.
  bool sizeDiffers = false;
  // A block whose sum differs from the listed one: read no further than that block.
  bool blockDiffers = false;
};

// One per listed name, so kept small: a result is held apart, and only when it has a digest.
struct Slot {
  bool claimed = false;
  bool done = false;
  ProgressClock::time_point claimedAt;
  std::unique_ptr<Checked> result;
  // The record's entry where the record vouched for the file before any file was read: the
  // file's digest then, and its part of the renewed record once kept, without a copy of either.
  const RecordedFile* recorded = nullptr;
  bool kept = false;
};

}  // namespace

struct DigestRun {
  FileCheck check = FileCheck::everyFile;
  std::string folder;
  std::vector<std::string> names;
  std::vector<std::uint64_t> listedSizes;  // by index where given; 0 where none is listed
  // Set up before the hashing ahead starts, and only read afterwards.
  std::unordered_map<size_t, ListedBlocks> listedBlocks;
  std::string recordPath;
  // The record as this run found it; empty when it was missing, damaged or of another folder.
  DigestRecord previous;
  bool previousIntact = false;
  // Taken before any file is looked at, and the check time of the renewed record.
  DigestRecord renewed;

  // Shared by the two threads.
  std::mutex mutex;
  std::condition_variable slotDone;
  std::vector<Slot> slots;
  // How far the reading of each file has come, for the check's progress line.
  std::unique_ptr<std::atomic<std::uint64_t>[]> bytesRead;
  size_t nextUnclaimed = 0;
  std::atomic<bool> stopping{false};
  std::thread helper;

  // The caller's thread only.
  std::map<std::string, RecordedFile> renewedFiles;
  bool renewedAnything = false;
};

namespace {

// Called on the thread that reads, after each piece.
using AfterPiece = std::function<void()>;

bool sizeDiffersFromList(const DigestRun& run, size_t index, const FileStamp& stamp) {
  if (index >= run.listedSizes.size() || run.listedSizes[index] == 0) return false;
  return static_cast<std::uint64_t>(stamp.size) != run.listedSizes[index];
}

// Follows the rolling sums of the blocks of a file as it is read, against the listed ones. A piece
// may end anywhere in a block: the sums of a block's parts add up to the block's, each part's
// weights counted from where it starts in the block.
struct BlockComparison {
  const ListedBlocks* listed = nullptr;
  std::uint64_t read = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// Ends the block now read whole: whether its sum is the listed one.
bool blockAgrees(BlockComparison& blocks, std::uint64_t block) {
  const ListedBlocks& listed = *blocks.listed;
  const std::uint32_t sum = (((blocks.a & 0xffff) << 16) | (blocks.b & 0xffff)) & listed.mask;
  blocks.a = 0;
  blocks.b = 0;
  // A file that grew while it was read has blocks beyond the list's: its digest tells.
  return block >= listed.rolling.size() || sum == (listed.rolling[block] & listed.mask);
}

// Takes the next piece of the file; false once a whole block's sum differs from the listed one.
bool blocksAgreeAfter(BlockComparison& blocks, std::string_view piece) {
  const std::uint32_t blockSize = blocks.listed->blockSize;
  while (!piece.empty()) {
    const auto inBlock = static_cast<std::uint32_t>(blocks.read % blockSize);
    const size_t partLength = std::min<size_t>(piece.size(), blockSize - inBlock);
    const std::uint32_t partSum = rollingSum(piece.substr(0, partLength), blockSize - inBlock);
    blocks.a += partSum >> 16;
    blocks.b += partSum & 0xffff;
    blocks.read += partLength;
    piece.remove_prefix(partLength);
    if (blocks.read % blockSize == 0 && !blockAgrees(blocks, blocks.read / blockSize - 1)) {
      return false;
    }
  }
  return true;
}

// Reads and hashes the file through one opening, which also gives the stamp that the record
// keeps: taken before the read, so that a change while the file is read gives it another time,
// or one too close to the record's check time to be trusted. A file of another size than the
// listed one is not read.
Checked readAndHash(DigestRun& run, size_t index, const std::string& path,
                    const AfterPiece& afterPiece) {
  Checked checked;
  std::optional<FileStamp> before;
  const Sha256Hash hash = sha256Begin();
  std::atomic<std::uint64_t>& bytesRead = run.bytesRead[index];
  const auto listed = run.listedBlocks.find(index);
  std::optional<BlockComparison> blocks;
  if (listed != run.listedBlocks.end()) blocks = BlockComparison{&listed->second};
  const Status read = readFileInPiecesWithStamp(
      path,
      [&](const Result<FileStamp>& stamp) {
        if (stamp.ok() && sizeDiffersFromList(run, index, stamp.value)) {
          checked.sizeDiffers = true;
          return false;
        }
        if (stamp.ok()) before = stamp.value;
        return true;
      },
      [&](std::string_view piece) {
        bytesRead.fetch_add(piece.size(), std::memory_order_relaxed);
        if (afterPiece) afterPiece();
        // An ended run reads on to the end of the file without the cost of hashing it.
        if (run.stopping) return true;
        if (blocks && !blocksAgreeAfter(*blocks, piece)) {
          checked.blockDiffers = true;
          return false;
        }
        sha256Update(*hash, piece);
        return true;
      });
  if (!read.ok() || run.stopping || checked.sizeDiffers || checked.blockDiffers) return checked;
  checked.digest = digestText(sha256Finish(*hash));
  if (before) checked.verified = RecordedFile{run.names[index], std::move(*before), checked.digest};
  return checked;
}

Checked checkFile(DigestRun& run, size_t index, const AfterPiece& afterPiece = {}) {
  return readAndHash(run, index, joinPath({run.folder, run.names[index]}), afterPiece);
}

// The next index that nobody works on yet, now taken; none when all are.
std::optional<size_t> claimNext(DigestRun& run) {
  while (run.nextUnclaimed < run.slots.size() &&
         (run.slots[run.nextUnclaimed].claimed || run.names[run.nextUnclaimed].empty())) {
    ++run.nextUnclaimed;
  }
  if (run.nextUnclaimed == run.slots.size()) return std::nullopt;
  run.slots[run.nextUnclaimed].claimed = true;
  run.slots[run.nextUnclaimed].claimedAt = ProgressClock::now();
  return run.nextUnclaimed++;
}

// A file that could not be read has no digest and no stamp: nothing needs to be held for it.
std::unique_ptr<Checked> held(Checked checked) {
  if (checked.digest.empty() && !checked.verified && !checked.sizeDiffers &&
      !checked.blockDiffers) {
    return nullptr;
  }
  return std::make_unique<Checked>(std::move(checked));
}

void store(DigestRun& run, size_t index, std::unique_ptr<Checked> checked) {
  run.slots[index].result = std::move(checked);
  run.slots[index].done = true;
  run.slotDone.notify_all();
}

void hashAhead(DigestRun& run) {
  std::unique_lock<std::mutex> lock(run.mutex);
  while (!run.stopping) {
    const std::optional<size_t> index = claimNext(run);
    if (!index) return;
    lock.unlock();
    std::optional<std::unique_ptr<Checked>> checked;
    try {
      checked = held(checkFile(run, *index));
    } catch (const std::exception&) {
      // Out of memory, most likely: the file goes back to the caller's thread, which looks at
      // it as it would without this one.
    }
    lock.lock();
    if (!checked) {
      run.slots[*index].claimed = false;
      run.nextUnclaimed = std::min(run.nextUnclaimed, *index);
      run.slotDone.notify_all();
      return;
    }
    store(run, *index, std::move(*checked));
  }
}

// Waits for the index's result, looking at files further on meanwhile. A long read of the
// index's own file shows its progress, whichever thread reads it.
Checked awaitSlot(DigestRun& run, size_t index) {
  const std::string& name = run.names[index];
  std::optional<CheckProgress> progress;
  const auto showProgress = [&](ProgressClock::time_point started) {
    if (!progress) {
      progress = beginCheckProgress(joinPath({run.folder, name}), printableText(name), started);
    }
    advanceCheckProgress(*progress, run.bytesRead[index].load(std::memory_order_relaxed));
  };
  std::unique_lock<std::mutex> lock(run.mutex);
  while (!run.slots[index].done) {
    if (const std::optional<size_t> next = claimNext(run)) {
      const ProgressClock::time_point started = run.slots[*next].claimedAt;
      lock.unlock();
      std::unique_ptr<Checked> checked =
          held(*next == index ? checkFile(run, *next, [&] { showProgress(started); })
                              : checkFile(run, *next));
      lock.lock();
      store(run, *next, std::move(checked));
      continue;
    }
    run.slotDone.wait_for(lock, std::chrono::milliseconds(100));
    if (run.slots[index].done) break;
    const ProgressClock::time_point started = run.slots[index].claimedAt;
    lock.unlock();
    showProgress(started);
    lock.lock();
  }
  if (progress) endCheckProgress(*progress, run.bytesRead[index].load(std::memory_order_relaxed));
  const std::unique_ptr<Checked> result = std::move(run.slots[index].result);
  return result ? std::move(*result) : Checked{};
}

void renew(DigestRun& run, RecordedFile file) {
  const std::string name = file.Name;
  run.renewedFiles[name] = std::move(file);
}

bool keptFromRecord(const Slot& slot) {
  return slot.kept && slot.recorded;
}

bool recordNeedsWriting(const DigestRun& run) {
  const size_t kept =
      static_cast<size_t>(std::count_if(run.slots.begin(), run.slots.end(), keptFromRecord));
  return run.check == FileCheck::everyFile || !run.previousIntact || run.renewedAnything ||
         run.renewedFiles.size() + kept != run.previous.Files.size();
}

void writeRecord(DigestRun& run) {
  if (!recordNeedsWriting(run)) return;
  for (const Slot& slot : run.slots) {
    if (keptFromRecord(slot)) run.renewedFiles.emplace(slot.recorded->Name, *slot.recorded);
  }
  run.renewed.Files.reserve(run.renewedFiles.size());
  for (auto& [name, file] : run.renewedFiles) run.renewed.Files.push_back(std::move(file));
  // The record only saves work: without it the next run hashes its files, as this one did.
  ignoreError(saveDigestRecord(run.recordPath, run.renewed));
}

// Marks the files from first to before end that the record vouches for as done, each with the
// record's entry.
void takeTrustedIn(DigestRun& run, size_t first, size_t end) {
  forEachFileStampIn(
      run.folder, run.names, first, end, [&run](size_t index, const Result<FileStamp>& now) {
        const RecordedFile* known =
            now.ok() ? trustedFile(run.previous, run.names[index], now.value) : nullptr;
        if (!known) return;
        Slot& slot = run.slots[index];
        slot.claimed = true;
        slot.done = true;
        slot.recorded = known;
      });
}

// From this many names per thread on, more threads look at a part of the names each, as many as
// the platform finds paying and the cores allow.
constexpr size_t namesPerThread = 256;

unsigned stampThreadsFor(size_t count) {
  // The test copy that numbers file-system calls needs them in one order in every run.
  if (fileCallsInOneOrder()) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t byNames = std::max<size_t>(1, count / namesPerThread);
  const unsigned paying = std::max(1u, fileStampThreadsThatPay());
  return static_cast<unsigned>(std::min<size_t>({cores, paying, byNames}));
}

// Marks the files that the record vouches for as done, looked at before any file is read: a check
// of files that did not change needs no thread hashing ahead and copies nothing. The number of
// such files.
size_t takeTrustedFromRecord(DigestRun& run) {
  if (run.check != FileCheck::remembered || run.previous.Files.empty()) return 0;
  const size_t count = run.names.size();
  const unsigned parts = stampThreadsFor(count);
  const auto partStart = [count, parts](size_t part) { return count * part / parts; };
  // The first share of the names is the caller's; each other share gets a thread of its own
  // where one starts.
  std::unique_ptr<bool[]> partDone(new bool[parts]());
  {
    std::vector<std::thread> helpers;
    // Joined however the caller's part ends.
    const struct Joined {
      std::vector<std::thread>& threads;
      ~Joined() {
        for (std::thread& thread : threads) thread.join();
      }
    } joined{helpers};
    try {
      helpers.reserve(parts - 1);
      for (unsigned part = 1; part < parts; ++part) {
        helpers.emplace_back([&run, &partDone, &partStart, part] {
          try {
            takeTrustedIn(run, partStart(part), partStart(part + 1));
            partDone[part] = true;
          } catch (const std::exception&) {
            // Out of memory, most likely: the caller's thread looks at these names again.
          }
        });
      }
    } catch (const std::exception&) {
      // No more threads: the caller's thread looks at the names of the parts without one.
    }
    takeTrustedIn(run, partStart(0), partStart(1));
  }
  // Looking again at a name marks it as before.
  for (unsigned part = 1; part < parts; ++part) {
    if (!partDone[part]) takeTrustedIn(run, partStart(part), partStart(part + 1));
  }
  return static_cast<size_t>(std::count_if(run.slots.begin(), run.slots.end(),
                                           [](const Slot& slot) { return slot.recorded; }));
}

}  // namespace

void DigestRunEnd::operator()(DigestRun* run) const {
  run->stopping = true;
  if (run->helper.joinable()) run->helper.join();
  try {
    writeRecord(*run);
  } catch (const std::exception&) {
    // Out of memory while encoding: the record stays as it was, which only costs time.
  }
  delete run;
}

namespace {

// Listed blocks serve a file that the run will read whole, when they cover its listed size.
void takeListedBlocks(DigestRun& run, const std::vector<size_t>& withBlocks,
                      const ListedBlocksSource& blocksOf) {
  for (const size_t index : withBlocks) {
    if (index >= run.names.size() || index >= run.listedSizes.size() || run.names[index].empty() ||
        run.listedSizes[index] == 0 || run.slots[index].recorded) {
      continue;
    }
    const std::string& name = run.names[index];
    const Result<FileStamp> now = fileStamp(joinPath({run.folder, name}));
    if (!now.ok() || sizeDiffersFromList(run, index, now.value)) continue;
    std::optional<ListedBlocks> blocks = blocksOf(index);
    if (!blocks || blocks->blockSize == 0) continue;
    const std::uint64_t count =
        (run.listedSizes[index] + blocks->blockSize - 1) / blocks->blockSize;
    if (blocks->rolling.size() == count) run.listedBlocks.emplace(index, std::move(*blocks));
  }
}

}  // namespace

DigestRunHandle beginDigestRun(std::vector<std::string> names, FileCheck check,
                               std::vector<std::uint64_t> listedSizes,
                               const std::vector<std::size_t>& withBlocks,
                               const ListedBlocksSource& blocksOf,
                               PendingDigestRecord* recordLoad) {
  DigestRunHandle run(new DigestRun);
  run->check = check;
  run->folder = cfg.UOPath;
  run->names = std::move(names);
  run->listedSizes = std::move(listedSizes);
  run->recordPath = digestRecordPath();
  reserveWithPages(run->slots, run->names.size());
  run->slots.resize(run->names.size());
  run->bytesRead = std::make_unique<std::atomic<std::uint64_t>[]>(run->names.size());
  run->renewed.DataFolder = cfg.UOPath;
  setCheckedNow(run->renewed);
  if (check == FileCheck::remembered) {
    Result<DigestRecord> loaded = recordLoad ? awaitDigestRecord(*recordLoad)
                                             : loadDigestRecord(run->recordPath, run->folder);
    run->previousIntact = loaded.ok();
    if (loaded.ok()) run->previous = std::move(loaded.value);
  }
  const size_t trusted = takeTrustedFromRecord(*run);
  if (blocksOf) takeListedBlocks(*run, withBlocks, blocksOf);
  const size_t looked = static_cast<size_t>(std::count_if(
      run->names.begin(), run->names.end(), [](const std::string& name) { return !name.empty(); }));
  // The test copy that numbers file-system calls needs them in one order in every run.
  if (trusted < looked && std::thread::hardware_concurrency() >= 2 && !fileCallsInOneOrder()) {
    try {
      run->helper = std::thread(hashAhead, std::ref(*run));
    } catch (const std::system_error&) {
      // No second thread: the caller's thread looks at every file, one after another.
    }
  }
  return run;
}

namespace {

// What looking at the index-th file found, its stamp and digest now part of the renewed record.
Checked takeChecked(DigestRun& run, std::size_t index) {
  // Nobody hashes a file for a name that is not looked at: waiting for one would never end.
  if (run.names[index].empty()) return Checked{};
  Checked checked = awaitSlot(run, index);
  if (checked.verified) {
    run.renewedAnything = true;
    renew(run, std::move(*checked.verified));
  }
  return checked;
}

// The record's entry for the index-th file where the record vouched for it, now part of the
// renewed record; null for a file that was read.
const RecordedFile* takeRecorded(DigestRun& run, std::size_t index) {
  Slot& slot = run.slots[index];
  if (!slot.recorded) return nullptr;
  slot.kept = true;
  return slot.recorded;
}

}  // namespace

std::string localDigest(DigestRun& run, std::size_t index) {
  if (const RecordedFile* known = takeRecorded(run, index)) return known->SHA256;
  return takeChecked(run, index).digest;
}

bool differsFromList(DigestRun& run, std::size_t index, const std::string& listedDigest) {
  if (const RecordedFile* known = takeRecorded(run, index)) return known->SHA256 != listedDigest;
  const Checked checked = takeChecked(run, index);
  return checked.sizeDiffers || checked.blockDiffers || checked.digest != listedDigest;
}

void noteReplaced(DigestRun& run, std::size_t index, const std::string& digest) {
  const std::string& name = run.names[index];
  run.renewedAnything = true;
  // The record's entry, if it vouched for the old file, is not the new file's.
  run.slots[index].recorded = nullptr;
  const Result<FileStamp> stamp = fileStamp(joinPath({run.folder, name}));
  if (stamp.ok()) {
    renew(run, RecordedFile{name, stamp.value, digest});
  } else {
    run.renewedFiles.erase(name);
  }
}
