#include "patcher/patcher.h"

#include "dialogue/console.h"
#include "local_state/config.h"
#include "patcher/download.h"
#include "patcher/file_replace.h"
#include "patcher/manifest_signature.h"
#include "platform/files.h"
#include "platform/http.h"
#include "service/service_address.h"
#include "shared/printable_text.h"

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
  if (Status refused = checkManifestSignature(body, reply.value.bodyError); !refused.ok()) {
    return refused;
  }
  // A body cut short still serves when its first value came whole; otherwise the break is what
  // went wrong.
  Result<manifest> decoded = decodeManifest(body);
  if (!decoded.ok() && !reply.value.bodyError.ok()) return reply.value.bodyError;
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
    const ListedFile file{entry.Name, entry.SHA256,
                          static_cast<std::uint64_t>(entry.Size > 0 ? entry.Size : 0)};
    if (Status error = downloadToStaging(file, stagingPath); !error.ok()) return error;
    if (Status error = putInPlace(localPath, stagingPath); !error.ok()) return error;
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
