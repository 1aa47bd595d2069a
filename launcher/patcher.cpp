#include "patcher.h"

#include "config.h"
#include "console.h"
#include "digest_text.h"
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

// Takes away what a failed download left, so that nothing on disk has changed for its entry, and
// passes the failure on.
Status withoutStaging(const Status& failed, OutputFile& staging) {
  abandonOutputFile(staging);
  // A staging file that cannot be removed is overwritten by the next run; the failure that
  // counts is the download's.
  ignoreError(removeFile(staging.path));
  return failed;
}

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
  HttpRequest request;
  request.url = serviceURL("/patch/" + encodedPathSegment(entry.Name));
  const Result<HttpReply> reply = httpSend(request, [&](std::string_view piece) {
    sha256Update(*hash, piece);
    batch.append(piece);
    return batch.size() < writeBatch || flushBatch();
  });
  if (!reply.ok()) return withoutStaging(reply.error, staging.value);
  if (writeError) return withoutStaging(writeError, staging.value);
  if (reply.value.bodyError) return withoutStaging(reply.value.bodyError, staging.value);
  if (!flushBatch()) return withoutStaging(writeError, staging.value);
  if (digestText(sha256Finish(*hash)) != entry.SHA256) {
    const Error mismatch =
        failure(formatMessage("checksum mismatch for %s", {printableText(entry.Name)}));
    return withoutStaging(mismatch, staging.value);
  }
  if (Status synced = syncAndCloseOutputFile(staging.value)) {
    return withoutStaging(synced, staging.value);
  }
  return std::nullopt;
}

// The verified content is on disk in the staging file: keep the first backup, then move it in.
Status putInPlace(const std::string& localPath, const std::string& stagingPath) {
  const std::string backupPath = localPath + ".orig";
  // Without a backup the update still goes on: the file is replaced all the same.
  if (pathExists(localPath) && !pathExists(backupPath)) {
    ignoreError(renameReplacing(localPath, backupPath));
  }
  // Fails where the backup has moved the file away or there never was one; a file that stays is
  // replaced by the rename.
  ignoreError(removeFile(localPath));
  return renameReplacing(stagingPath, localPath);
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

// The digest text of the file's content; empty when it cannot be read.
std::string fileSHA(const std::string& path) {
  const Sha256Hash hash = sha256Begin();
  const Status read =
      readFileInPieces(path, [&hash](std::string_view piece) { sha256Update(*hash, piece); });
  if (read) return "";
  return digestText(sha256Finish(*hash));
}

}  // namespace

Status patch() {
  const Result<manifest> listed = fetchManifest();
  if (!listed.ok()) return listed.error;
  int updated = 0;
  for (const manifestEntry& entry : listed.value.Files) {
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    if (fileSHA(localPath) == entry.SHA256) continue;
    printFormatted(downloadingMessage, printableText(entry.Name));
    const std::string stagingPath = localPath + ".tmp";
    if (Status error = downloadVerified(entry, stagingPath)) return error;
    if (Status error = putInPlace(localPath, stagingPath)) return error;
    ++updated;
  }
  if (updated < 1) {
    printLine(upToDateMessage);
  } else {
    printFormatted(updatedMessage, updated);
  }
  return std::nullopt;
}
