// Digests, password hashing and random bytes, all from libcrypto.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

// Lower-case hex, two digits per byte, high half first.
std::string hexText(const unsigned char* bytes, size_t count);

// Reads the file in chunks so a multi-GiB game file never sits in memory.
Result<std::string> fileSHA256(const std::string& path);

// A SHA-256 computed piece by piece, for callers that read a file for more than its digest.
struct Sha256StreamFree {
  void operator()(struct evp_md_ctx_st* context) const;
};
using Sha256Stream = std::unique_ptr<struct evp_md_ctx_st, Sha256StreamFree>;
// Empty when libcrypto cannot give SHA-256.
Sha256Stream openSha256Stream();
void sha256StreamFeed(Sha256Stream& stream, const char* bytes, size_t length);
// The digest as lower-case hex.
Result<std::string> sha256StreamFinish(Sha256Stream& stream);

Result<std::string> randomBytes(size_t count);

// PBKDF2-HMAC-SHA-256; the result is the raw derived key.
Result<std::string> passwordHash(const std::string& password, const std::string& salt,
                                 int iterations);
