#include "patcher/manifest_signature.h"

#include <string>

#include "platform/http.h"
#include "platform/signature.h"
#include "service/service_address.h"

namespace {

// A DER signature on P-256 takes at most 72 bytes; anything much longer is not one.
constexpr size_t signatureLimit = 1024;

}  // namespace

Status checkManifestSignature(std::string_view manifestBody, const Status& bodyError) {
  if (manifestPublicKey().empty()) return std::nullopt;
  if (!bodyError.ok()) return bodyError;
  HttpRequest request;
  request.url = serviceURL("/patch/manifest.json.sig");
  std::string signature;
  const Result<HttpReply> reply = httpSend(request, [&signature](std::string_view piece) {
    signature.append(piece);
    return signature.size() <= signatureLimit;
  });
  if (!reply.ok()) return reply.error;
  // The status is not looked at, as for every reply of the service: an error page is simply not
  // a signature.
  if (!reply.value.bodyError.ok() ||
      !verifyP256Signature(manifestPublicKey(), manifestBody, signature)) {
    return failure(invalidSignatureText);
  }
  return std::nullopt;
}
