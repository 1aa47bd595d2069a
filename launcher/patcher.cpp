#include "patcher.h"

#include "config.h"
#include "console.h"
#include "digest_text.h"
#include "file_replace.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "printable_text.h"
#include "service_address.h"
#include "url_rules.h"

namespace {

constexpr Message downloadingMessage{"Downloading %s...\n", "Laddar ner %s...\n"};
constexpr Message upToDateMessage{"Game files are up to date.",
                                  "Spelfilerna ar redan uppdaterade."};
constexpr Message updatedMessage{"%d game file(s) updated.\n", "%d spelfil(er) uppdaterade.\n"};

// A manifest is a short list of names; a body beyond this is not one, and is not held in memory.
constexpr size_t manifestLimit = 64u << 20;
// Downloads reach the disk in pieces of this size rather than in the network's small ones.
constexpr size_t writeBatch = 1u << 20;

// Streams the download into the staging file while hashing it. On any failure the staging file
// is gone again, so that nothing on disk has changed for this entry.
Status downloadVerified(const manifestEntry& entry, const std::string& stagingPath) {
  Result<OutputFile> staging = createOutputFile(stagingPath);
  if (!staging.ok()) {
    // Whatever stands at the staging path now is no verified content.
    ignoreError(removeFile(stagingPath));
    return staging.error;
  }
  const Sha256Hash hash = sha256Begin();
  std::string batch;
  Status writeError;
  const auto flushBatch = [&]() {
    if (!writeError && !batch.empty()) writeError = writeOutputFile(staging.value, batch);
    batch.clear();
    return !writeError;
  };
  const Status checksumMismatch =
      failure(formatMessage("checksum mismatch for %s", {printableText(entry.Name)}));
  std::uint64_t received = 0;
  HttpRequest request;
  request.url = serviceURL("/patch/" + encodedPathSegment(entry.Name));
  const Result<HttpReply> reply = httpSend(request, [&](std::string_view piece) {
    received += piece.size();
    if (beyondListedSize(entry.Size, received)) return false;
    sha256Update(*hash, piece);
    batch.append(piece);
    return batch.size() < writeBatch || flushBatch();
  });
  const auto fail = [&](const Status& error) { return discardStagingFile(staging.value, error); };
  if (!reply.ok()) return fail(reply.error);
  if (writeError) return fail(writeError);
  if (beyondListedSize(entry.Size, received)) return fail(checksumMismatch);
  if (reply.value.bodyError) return fail(reply.value.bodyError);
  if (!flushBatch()) return fail(writeError);
  if (digestText(sha256Finish(*hash)) != entry.SHA256) return fail(checksumMismatch);
  if (Status synced = syncAndCloseOutputFile(staging.value)) return fail(synced);
  return std::nullopt;
}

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
  // A body cut short still serves when its first value came whole; otherwise the break is what
  // went wrong.
  Result<manifest> decoded = decodeManifest(body);
  if (!decoded.ok() && reply.value.bodyError) return reply.value.bodyError;
  return decoded;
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
  for (size_t index = 0; index < listed.value.Files.size(); ++index) {
    const manifestEntry& entry = listed.value.Files[index];
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    if (localDigest(*digests, index) == entry.SHA256) continue;
    printFormatted(downloadingMessage, printableText(entry.Name));
    const std::string stagingPath = localPath + ".tmp";
    if (Status error = downloadVerified(entry, stagingPath)) return error;
    if (Status error = putInPlace(localPath, stagingPath)) return error;
    noteReplaced(*digests, index, entry.SHA256);
    ++updated;
  }
  if (updated < 1) {
    printLine(upToDateMessage);
  } else {
    printFormatted(updatedMessage, updated);
  }
  return std::nullopt;
}
