/*
 * Builds plain-HTTP service URLs, turns SHA-256 digests into lower-case hex text, and fetches an
 * HTTP reply with its whole body held in memory. httpFetch appends each body piece to one string
 * as httpSend delivers it, then copies the status and body error across.
 */
#include "shard_service.h"

#include "config.h"

std::string serviceURL(std::string_view path) {
  return "http://" + cfg.Server + ":" + std::to_string(cfg.APIPort) + std::string(path);
}

std::string digestText(const std::array<unsigned char, 32>& digest) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    // High four bits first: the byte 0x3c gives '3' then 'c'.
    text.push_back(hexDigits[byte >> 4]);
    text.push_back(hexDigits[byte & 0x0f]);
  }
  return text;
}

std::string sha256Text(std::string_view bytes) {
  const Sha256Hash hash = sha256Begin();
  sha256Update(*hash, bytes);
  return digestText(sha256Finish(*hash));
}

Result<HttpWholeReply> httpFetch(const HttpRequest& request) {
  HttpWholeReply whole;
  const Result<HttpReply> reply = httpSend(request, [&whole](std::string_view piece) {
    whole.body.append(piece);
    return true;
  });
  // A failed send gives an empty reply and the send's error, so any body that already arrived is
  // dropped.
  if (!reply.ok()) return Result<HttpWholeReply>{HttpWholeReply{}, reply.error};
  whole.status = reply.value.status;
  whole.bodyError = reply.value.bodyError;
  return success(std::move(whole));
}
