#include "patcher.h"

#include <cctype>

#include "config.h"
#include "console.h"
#include "digest_text.h"
#include "file_replace.h"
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
  const Status checksumMismatch = failure(formatMessage("checksum mismatch for %s", {entry.Name}));
  std::uint64_t received = 0;
  HttpRequest request;
  request.url = serviceURL("/patch/" + entry.Name);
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

// The digest text of the file's content; empty when it cannot be read.
std::string fileSHA(const std::string& path) {
  const Sha256Hash hash = sha256Begin();
  const Status read =
      readFileInPieces(path, [&hash](std::string_view piece) { sha256Update(*hash, piece); });
  if (read) return "";
  return digestText(sha256Finish(*hash));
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

Status patch() {
  const Result<manifest> listed = fetchManifest();
  if (!listed.ok()) return listed.error;
  int updated = 0;
  for (const manifestEntry& entry : listed.value.Files) {
    if (!isPatchableName(entry.Name)) continue;
    const std::string localPath = joinPath({cfg.UOPath, entry.Name});
    if (fileSHA(localPath) == entry.SHA256) continue;
    printFormatted(downloadingMessage, entry.Name);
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
