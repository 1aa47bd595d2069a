#include "patcher.h"

#include <cctype>

#include "config.h"
#include "console.h"
#include "digest_text.h"
#include "download.h"
#include "json_document.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "progress.h"
#include "service_address.h"

namespace {

constexpr Message downloadingMessage{"Downloading %s...\n", "Laddar ner %s...\n"};
constexpr Message upToDateMessage{"Game files are up to date.",
                                  "Spelfilerna ar redan uppdaterade."};
constexpr Message updatedMessage{"%d game file(s) updated.\n", "%d spelfil(er) uppdaterade.\n"};

// A manifest is a short list of names; a body beyond this is not one, and is not held in memory.
constexpr size_t manifestLimit = 64u << 20;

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

// The digest text of the file's content; empty when it cannot be read. A long check shows its
// progress under the shown name.
std::string fileSHA(const std::string& path, std::string_view shownName) {
  const Sha256Hash hash = sha256Begin();
  const Status read = readFileShowingProgress(
      path, shownName, [&hash](std::string_view piece) { sha256Update(*hash, piece); });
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
    if (fileSHA(localPath, entry.Name) == entry.SHA256) continue;
    printFormatted(downloadingMessage, entry.Name);
    const std::string stagingPath = localPath + ".tmp";
    const ListedFile file{entry.Name, entry.SHA256,
                          static_cast<std::uint64_t>(entry.Size > 0 ? entry.Size : 0)};
    if (Status error = downloadToStaging(file, stagingPath)) return error;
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
