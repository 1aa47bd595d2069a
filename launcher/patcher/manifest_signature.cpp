#include "patcher/manifest_signature.h"

#include <string>

#include "platform/http.h"
#include "platform/signature.h"
#include "service/service_address.h"

namespace {

// A DER signature on P-256 takes at most 72 bytes; anything much longer is not one.
constexpr size_t signatureLimit = 1024;

constexpr char signaturePath[] = "/patch/manifest.json.sig";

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
