#include "patcher/manifest_signature.h"

#include <string>

#include "dialogue/console.h"
#include "local_state/manifest_serial.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "service/service_address.h"

namespace {

// A DER signature on P-256 takes at most 72 bytes; anything much longer is not one.
constexpr size_t signatureLimit = 1024;

constexpr char signaturePath[] = "/patch/manifest.json.sig";

constexpr Message olderManifestMessage{
    "manifest is older than one already used (serial %d, already used %d)",
    "manifestet ar aldre an ett som redan anvants (nummer %d, redan anvant %d)"};
constexpr Message unnumberedManifestMessage{
    "manifest has no serial, but one with serial %d was already used",
    "manifestet saknar nummer, men ett med nummer %d har redan anvants"};

std::string httpStatusText(long status) {
  return "HTTP status " + std::to_string(status) + " for " + signaturePath;
}

}  // namespace

Status checkManifestSignature(std::string_view manifestBody, const Status& bodyError) {
  if (manifestPublicKey().empty()) return std::nullopt;
  if (!bodyError.ok()) return bodyError;
  HttpRequest request;
  request.url = serviceURL(signaturePath);
  std::string signature;
  bool tooLong = false;
  const Result<HttpReply> reply = httpSend(request, [&](std::string_view piece) {
    signature.append(piece);
    tooLong = signature.size() > signatureLimit;
    return !tooLong;
  });
  // A request that failed says nothing about the signature: a time-out or a broken line is not
  // reported as a forgery.
  if (!reply.ok()) return reply.error;
  if (reply.value.status >= 400) return failure(httpStatusText(reply.value.status));
  if (!reply.value.bodyError.ok() && !tooLong) return reply.value.bodyError;
  if (tooLong || !verifyP256Signature(manifestPublicKey(), manifestBody, signature)) {
    return failure(invalidSignatureText);
  }
  return std::nullopt;
}

Status takeManifestSerial(const std::optional<std::int64_t>& serial) {
  if (manifestPublicKey().empty()) return std::nullopt;
  const std::string path = manifestSerialPath();
  const std::optional<std::int64_t> taken = loadTakenSerial(path);
  if (taken && !serial) {
    return failure(formatMessage(text(unnumberedManifestMessage), {linePart(*taken)}));
  }
  if (taken && *serial < *taken) {
    return failure(
        formatMessage(text(olderManifestMessage), {linePart(*serial), linePart(*taken)}));
  }
  // Remembering is protection only: a folder that cannot be written never stops the update.
  if (serial && (!taken || *serial > *taken)) ignoreError(saveTakenSerial(path, *serial));
  return std::nullopt;
}
