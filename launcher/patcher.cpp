#include "patcher.h"

#include "config.h"
#include "console.h"
#include "download.h"
#include "file_replace.h"
#include "manifest_signature.h"
#include "platform/files.h"
#include "platform/http.h"
#include "printable_text.h"
#include "service_address.h"

namespace {

constexpr Message downloadingMessage{"Downloading %s...\n", "Laddar ner %s...\n"};
constexpr Message upToDateMessage{"Game files are up to date.",
                                  "Spelfilerna ar redan uppdaterade."};
constexpr Message updatedMessage{"%d game file(s) updated.\n", "%d spelfil(er) uppdaterade.\n"};

// A manifest is a short list of names; a body beyond this is not one, and is not held in memory.
constexpr size_t manifestLimit = 64u << 20;

Result<manifest> fetchManifest() {
  HttpRequest request;
  request.url = serviceURL("/patch/manifest.json");
  std::string body;
  bool tooLarge = false;
  const Result<HttpReply> reply = httpSend(request, [&](std::string_view piece) {
    tooLarge = body.size() + piece.size() > manifestLimit;
    if (!tooLarge) body.append(piece);
    return !tooLarge;
  });
  if (!reply.ok()) return reply.error;
  if (tooLarge) return failure("manifest larger than 64 MiB");
  if (Status refused = checkManifestSignature(body, reply.value.bodyError)) return refused;
  // A body cut short still serves when its first value came whole; otherwise the break is what
  // went wrong.
  Result<manifest> decoded = decodeManifest(body);
  if (!decoded.ok() && reply.value.bodyError) return reply.value.bodyError;
  return decoded;
}

// Verified downloads wait for each other up to this many files or bytes, so that they share their
// syncs; the bytes bound the disk space that staging files take beside the files they replace.
constexpr size_t batchFileLimit = 256;
constexpr std::uint64_t batchByteLimit = 64u << 20;

// Downloaded files waiting to be put in place, with the digest run's indices of their names.
struct Batch {
  std::vector<StagedFile> files;
  std::vector<size_t> indices;
  std::vector<std::string> digests;
  std::uint64_t bytes = 0;
};

// Puts the batch in place and counts what went; the batch is empty afterwards.
Status settle(Batch& batch, DigestRun& digests, int& updated) {
  const BatchPlaced placed = putInPlaceTogether(batch.files);
  for (size_t done = 0; done < placed.placed; ++done) {
    noteReplaced(digests, batch.indices[done], batch.digests[done]);
    ++updated;
  }
  batch = Batch{};
  return placed.error;
}

// The names whose local files the run looks at, entry by entry: decoding kept only names that
// the patcher may write.
std::vector<std::string> checkedNames(const manifest& listed) {
  std::vector<std::string> names;
  for (const manifestEntry& entry : listed.Files) names.push_back(entry.Name);
  return names;
}

}  // namespace

Status patch(FileCheck check) {
  const Result<manifest> listed = fetchManifest();
  if (!listed.ok()) return listed.error;
  const DigestRunHandle digests = beginDigestRun(checkedNames(listed.value), check);
  int updated = 0;
  Batch batch;
  for (size_t index = 0; index < listed.value.Files.size(); ++index) {
    const manifestEntry& entry = listed.value.Files[index];
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    if (localDigest(*digests, index) == entry.SHA256) continue;
    printFormatted(downloadingMessage, printableText(entry.Name));
    const std::string stagingPath = localPath + ".tmp";
    const ListedFile file{entry.Name, entry.SHA256,
                          static_cast<std::uint64_t>(entry.Size > 0 ? entry.Size : 0)};
    if (Status error = downloadToStaging(file, stagingPath)) {
      // What came whole before goes in place all the same.
      ignoreError(settle(batch, *digests, updated));
      return error;
    }
    batch.files.push_back({localPath, stagingPath});
    batch.indices.push_back(index);
    batch.digests.push_back(entry.SHA256);
    batch.bytes += file.size;
    if (batch.files.size() >= batchFileLimit || batch.bytes >= batchByteLimit) {
      if (Status error = settle(batch, *digests, updated)) return error;
    }
  }
  if (Status error = settle(batch, *digests, updated)) return error;
  if (updated < 1) {
    printLine(upToDateMessage);
  } else {
    printFormatted(updatedMessage, updated);
  }
  return std::nullopt;
}
