#include "patcher/patcher.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "dialogue/console.h"
#include "local_state/config.h"
#include "local_state/digest_record.h"
#include "patcher/block_delta.h"
#include "patcher/download.h"
#include "patcher/file_replace.h"
#include "patcher/manifest_signature.h"
#include "patcher/progress.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "service/service_address.h"
#include "shared/printable_text.h"

namespace {

constexpr Message downloadingMessage{"Downloading %s...\n", "Laddar ner %s...\n"};
constexpr Message upToDateMessage{"Game files are up to date.",
                                  "Spelfilerna ar redan uppdaterade."};
constexpr Message updatedMessage{"%d game file(s) updated.\n", "%d spelfil(er) uppdaterade.\n"};

// A manifest is a short list of names; a body beyond this is not one, and is not held in memory.
constexpr size_t manifestLimit = 64u << 20;

// How far ahead of the manifest's body its room is made present: a few calls for a long body,
// and no more than this beyond what the server sent.
constexpr size_t presentAhead = 256u << 10;

Result<manifest> fetchManifest() {
  HttpRequest request;
  request.url = serviceURL("/patch/manifest.json");
  std::string body;
  // The body's reserved room, and how much of it is made present so far.
  bool reserved = false;
  size_t present = 0;
  bool tooLarge = false;
  // Only a wait or a long manifest shows, and goes again once the manifest is in.
  ProgressLine progress = beginProgress(0, std::nullopt);
  request.heartbeat = [&progress] { refreshProgress(progress); };
  // Room for the whole body at once where its length is known, rather than grown and copied as
  // it comes; a length beyond the limit is refused as the body reaches it.
  const auto sized = [&body, &reserved](const HttpHead& head) {
    if (!head.compressed && head.contentLength && *head.contentLength <= manifestLimit) {
      body.reserve(static_cast<size_t>(*head.contentLength));
      reserved = true;
    }
    return true;
  };
  const Result<HttpReply> reply = httpSend(
      request,
      [&](std::string_view piece) {
        tooLarge = body.size() + piece.size() > manifestLimit;
        // The room reserved is made present as the body comes, a stretch ahead at a time.
        if (!tooLarge && reserved && body.size() + piece.size() > present &&
            body.capacity() >= body.size() + piece.size()) {
          const size_t ahead = std::max(piece.size(), presentAhead);
          const size_t end = std::min(body.capacity(), body.size() + ahead);
          prefaultForWriting(body.data() + present, end - present);
          present = end;
        }
        if (!tooLarge) body.append(piece);
        advanceProgress(progress, body.size());
        return !tooLarge;
      },
      sized);
  clearProgress(progress);
  if (!reply.ok()) return reply.error;
  if (tooLarge) return failure("manifest larger than 64 MiB");
  if (Status refused = checkManifestSignature(body, reply.value.bodyError); !refused.ok()) {
    return refused;
  }
  // A body cut short still serves when its first value came whole; otherwise the break is what
  // went wrong.
  Result<manifest> decoded = decodeManifest(body);
  if (!decoded.ok() && !reply.value.bodyError.ok()) return reply.value.bodyError;
  if (!decoded.ok()) return decoded;
  if (Status refused = takeManifestSerial(decoded.value.Serial); !refused.ok()) return refused;
  return decoded;
}

// True when the two paths name one file: the same identity where both exist and the file system
// gives one, else the same path as Windows compares paths.
bool sameFile(const std::string& first, const std::string& second) {
  const Result<FileStamp> a = fileStamp(first);
  const Result<FileStamp> b = fileStamp(second);
  if (a.ok() && b.ok() && !a.value.identity.empty()) return a.value.identity == b.value.identity;
  return upperCaseFileName(first) == upperCaseFileName(second);
}

// The running launcher's own file name when it lies in the data folder; empty otherwise.
std::string launcherProgramInDataFolder() {
  const Result<std::string> program = executablePath();
  if (!program.ok()) return "";
  const size_t separator = program.value.find_last_of("/\\");
  const std::string name =
      separator == std::string::npos ? program.value : program.value.substr(separator + 1);
  return sameFile(program.value, joinPath({cfg.UOPath, name})) ? name : "";
}

// Whether the run may write the entry's file, beyond what decoding checked: never the launcher's
// own files, and code or ClassicUO's settings only when the manifest's signature vouches for them.
bool mayWrite(const std::string& name, const std::string& launcherProgram) {
  const bool signedManifest = !manifestPublicKey().empty();
  switch (guardedName(name)) {
    case GuardedName::none:
      break;
    case GuardedName::launchersOwn:
      return false;
    case GuardedName::runsCode:
      return signedManifest;
    case GuardedName::clientSettings:
      return signedManifest ||
             !sameFile(joinPath({cfg.UOPath, name}), joinPath({cfg.ClassicUOPath, name}));
  }
  return launcherProgram.empty() || upperCaseFileName(name) != upperCaseFileName(launcherProgram);
}

// Leaves out, without a message, the entries whose files the run may not write. The others stay
// where they are: a list of many files is not copied for the few it loses.
void keepWritable(manifest& listed) {
  const std::string launcherProgram = launcherProgramInDataFolder();
  listed.Files.erase(std::remove_if(listed.Files.begin(), listed.Files.end(),
                                    [&launcherProgram](const manifestEntry& entry) {
                                      return !mayWrite(entry.Name, launcherProgram);
                                    }),
                     listed.Files.end());
}

// The names whose local files the run looks at, entry by entry: decoding kept only names that
// the patcher may write.
std::vector<std::string> checkedNames(const manifest& listed) {
  std::vector<std::string> names;
  reserveWithPages(names, listed.Files.size());
  for (const manifestEntry& entry : listed.Files) names.push_back(entry.Name);
  return names;
}

// The listed sizes, entry by entry: a local file of another size is not read to learn that it
// differs.
std::vector<std::uint64_t> checkedSizes(const manifest& listed) {
  std::vector<std::uint64_t> sizes;
  reserveWithPages(sizes, listed.Files.size());
  for (const manifestEntry& entry : listed.Files) sizes.push_back(entry.Size);
  return sizes;
}

// The first control files fetched for the check, by the index of their entries, for the deltas
// that follow. The sums held stay within a bound, beyond which files are checked whole.
struct CheckControls {
  std::unordered_map<size_t, FetchedControl> byEntry;
  std::uint64_t sumsHeld = 0;
};
constexpr std::uint64_t mostSumsHeld = std::uint64_t(1) << 21;

// The entries with control files, whose checks may stop at the first block that differs.
std::vector<size_t> entriesWithControlFiles(const manifest& listed) {
  std::vector<size_t> entries;
  for (size_t index = 0; index < listed.Files.size(); ++index) {
    const manifestEntry& entry = listed.Files[index];
    if (!entry.Deltas.empty() && entry.Size > 0 && entry.Size <= listedSizeCeiling) {
      entries.push_back(index);
    }
  }
  return entries;
}

// Fetches the entry's first control file for its check; what it gives the delta takes later.
std::optional<ListedBlocks> blocksForCheck(const manifest& listed, size_t index,
                                           CheckControls& controls) {
  if (controls.sumsHeld >= mostSumsHeld) return std::nullopt;
  const manifestEntry& entry = listed.Files[index];
  FetchedControl control = fetchFirstControlFile(entry, entry.Deltas);
  controls.sumsHeld += control.sums.size();
  std::optional<ListedBlocks> blocks;
  if (control.header) blocks = listedBlocksOf(control);
  controls.byEntry.emplace(index, std::move(control));
  return blocks;
}

// The entries whose local files differ from the list, in the list's order: what the run fetches.
// All are known before the first download, so that each download's line can show where the
// whole update stands.
std::vector<size_t> changedEntries(const manifest& listed, DigestRun& digests) {
  std::vector<size_t> changed;
  for (size_t index = 0; index < listed.Files.size(); ++index) {
    if (differsFromList(digests, index, listed.Files[index].SHA256)) changed.push_back(index);
  }
  return changed;
}

// The listed bytes of those entries; none when one of them lists no size.
std::optional<std::uint64_t> listedBytes(const manifest& listed,
                                         const std::vector<size_t>& entries) {
  std::uint64_t bytes = 0;
  for (const size_t index : entries) {
    if (listed.Files[index].Size == 0) return std::nullopt;
    bytes += listed.Files[index].Size;
  }
  return bytes;
}

// Verified downloads wait for each other up to this many files or bytes, so that they share their
// syncs; the bytes bound the disk space that staging files take beside the files they replace.
constexpr size_t batchFileLimit = 256;
constexpr std::uint64_t batchByteLimit = 64u << 20;

// Downloaded files waiting to be put in place, with the digest run's indices of their names.
struct Batch {
  std::vector<StagedFile> files;
  std::vector<size_t> indices;
  std::uint64_t bytes = 0;
};

// The bytes a verified staging file holds: its listed size, else what stands on the disk.
std::uint64_t stagedBytes(const manifestEntry& entry, const std::string& stagingPath) {
  if (entry.Size > 0) return entry.Size;
  const Result<FileStamp> stamp = fileStamp(stagingPath);
  return stamp.ok() && stamp.value.size > 0 ? static_cast<std::uint64_t>(stamp.value.size) : 0;
}

// Puts the batch in place and notes what went; the batch is empty afterwards.
Status settle(Batch& batch, const manifest& listed, DigestRun& digests) {
  const BatchPlaced placed = putInPlaceTogether(batch.files);
  for (size_t done = 0; done < placed.placed; ++done) {
    noteReplaced(digests, batch.indices[done], listed.Files[batch.indices[done]].SHA256);
  }
  batch = Batch{};
  return placed.error;
}

Status fetchChanged(const manifest& listed, const std::vector<size_t>& changed, DigestRun& digests,
                    CheckControls& controls) {
  Batch batch;
  for (const size_t index : changed) {
    const manifestEntry& entry = listed.Files[index];
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    printFormatted(downloadingMessage, printableText(entry.Name));
    nextUpdateFile(entry.Size);
    const std::string stagingPath = localPath + ".tmp";
    // A file with control files is assembled from the blocks it holds where that pays; anything
    // else fetches it whole, as does every way the delta gives up.
    const auto control = controls.byEntry.find(index);
    FetchedControl* fetched = control == controls.byEntry.end() ? nullptr : &control->second;
    Status downloaded;
    const DeltaOutcome delta =
        entry.Deltas.empty()
            ? DeltaOutcome::fallBack
            : deltaToStaging(entry, entry.Deltas, localPath, stagingPath, fetched, downloaded);
    if (fetched) controls.byEntry.erase(control);
    if (delta == DeltaOutcome::fallBack) downloaded = downloadToStaging(entry, stagingPath);
    if (Status error = downloaded; !error.ok()) {
      // What came whole before goes in place all the same.
      ignoreError(settle(batch, listed, digests));
      return error;
    }
    batch.files.push_back({localPath, stagingPath});
    batch.indices.push_back(index);
    batch.bytes += stagedBytes(entry, stagingPath);
    if (batch.files.size() >= batchFileLimit || batch.bytes >= batchByteLimit) {
      if (Status error = settle(batch, listed, digests); !error.ok()) return error;
    }
  }
  return settle(batch, listed, digests);
}

}  // namespace

Status patch(FileCheck check) {
  // The record is read and decoded while the manifest is on its way.
  std::optional<PendingDigestRecord> record;
  if (check == FileCheck::remembered) {
    record = startLoadingDigestRecord(digestRecordPath(), cfg.UOPath);
  }
  Result<manifest> listed = fetchManifest();
  if (!listed.ok()) return listed.error;
  keepWritable(listed.value);
  CheckControls controls;
  const DigestRunHandle digests = beginDigestRun(
      checkedNames(listed.value), check, checkedSizes(listed.value),
      entriesWithControlFiles(listed.value),
      [&](size_t index) { return blocksForCheck(listed.value, index, controls); },
      record ? &*record : nullptr);
  const std::vector<size_t> changed = changedEntries(listed.value, *digests);
  // The control files of files found unchanged serve nothing more.
  for (auto it = controls.byEntry.begin(); it != controls.byEntry.end();) {
    it = std::binary_search(changed.begin(), changed.end(), it->first) ? std::next(it)
                                                                       : controls.byEntry.erase(it);
  }
  beginUpdateProgress(static_cast<int>(changed.size()), listedBytes(listed.value, changed));
  const Status fetched = fetchChanged(listed.value, changed, *digests, controls);
  endUpdateProgress();
  if (!fetched.ok()) return fetched;
  if (changed.empty()) {
    printLine(upToDateMessage);
  } else {
    printFormatted(updatedMessage, static_cast<int>(changed.size()));
  }
  return std::nullopt;
}
