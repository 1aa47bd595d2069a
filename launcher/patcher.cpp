#include "patcher.h"

#include <cctype>

#include "config.h"
#include "console.h"
#include "digest_text.h"
#include "json_document.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "service_address.h"

namespace {

constexpr Message downloadingMessage{"Downloading %s...\n", "Laddar ner %s...\n"};
constexpr Message upToDateMessage{"Game files are up to date.",
                                  "Spelfilerna ar redan uppdaterade."};
constexpr Message updatedMessage{"%d game file(s) updated.\n", "%d spelfil(er) uppdaterade.\n"};

// A manifest is a short list of names; a body beyond this is not one, and is not held in memory.
constexpr size_t manifestLimit = 64u << 20;
// Downloads reach the disk in pieces of this size rather than in the network's small ones.
constexpr size_t writeBatch = 1u << 20;

// In a manifest, unlike the launcher's own settings, a value of the wrong type anywhere makes the
// whole manifest unusable.
constexpr RecordField<manifestEntry> entryFields[] = {
    {"name", refuseWrongType<&manifestEntry::Name>},
    {"size", refuseWrongType<&manifestEntry::Size>},
    {"sha256", refuseWrongType<&manifestEntry::SHA256>},
};

Result<manifestEntry> decodeEntry(const JsonValue& value) {
  manifestEntry entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) return failure("a file entry is not an object");
  if (Status refused = decodeRecord(value, entryFields, entry)) return refused;
  return entry;
}

Status decodeFiles(std::string_view key, const JsonValue& value, manifest& decoded) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return failure("\"" + std::string(key) + "\" is not an array");
  std::vector<manifestEntry> files;
  for (const JsonValue& element : value) {
    Result<manifestEntry> entry = decodeEntry(element);
    if (!entry.ok()) return entry.error;
    files.push_back(std::move(entry.value));
  }
  decoded.Files = std::move(files);
  return std::nullopt;
}

constexpr RecordField<manifest> manifestFields[] = {
    {"files", decodeFiles},
};

// Windows gives these names to devices in every folder, whatever their extension.
bool isDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '0' && base[3] <= '9';
}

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
  request.url = serviceURL("/patch/" + entry.Name);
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
    const Error mismatch = failure(formatMessage("checksum mismatch for %s", {entry.Name}));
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

// The names whose local files the run looks at, entry by entry; empty for the entries it skips.
std::vector<std::string> checkedNames(const manifest& listed) {
  std::vector<std::string> names;
  for (const manifestEntry& entry : listed.Files) {
    names.push_back(isPatchableName(entry.Name) ? entry.Name : "");
  }
  return names;
}

}  // namespace

Result<manifest> decodeManifest(std::string_view body) {
  const Result<JsonValue> parsed = parseFirstJsonValue(body);
  if (!parsed.ok()) return parsed.error;
  manifest decoded;
  if (parsed.value.is_null()) return decoded;
  if (!parsed.value.is_object()) return failure("manifest is not a JSON object");
  if (Status refused = decodeRecord(parsed.value, manifestFields, decoded)) {
    return failure("manifest: " + refused->message);
  }
  return decoded;
}

bool isPatchableName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    // Separators would reach sub-folders; the others mean streams, devices or wildcards on
    // Windows, or are not allowed in its file names at all.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Windows drops a trailing dot or blank, which would make the name another file's.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

Status patch(FileCheck check) {
  const Result<manifest> listed = fetchManifest();
  if (!listed.ok()) return listed.error;
  const DigestRunHandle digests = beginDigestRun(checkedNames(listed.value), check);
  int updated = 0;
  for (size_t index = 0; index < listed.value.Files.size(); ++index) {
    const manifestEntry& entry = listed.value.Files[index];
    if (!isPatchableName(entry.Name)) continue;
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    if (localDigest(*digests, index) == entry.SHA256) continue;
    printFormatted(downloadingMessage, entry.Name);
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
