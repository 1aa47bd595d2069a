/*
 * Hex encoding, SHA-256 digests, random bytes and PBKDF2 password hashing through libcrypto. A
 * SHA-256 stream is an EVP_MD_CTX owned by a unique_ptr that frees it; callers open, feed any
 * number of pieces, then finish once. fileSHA256 drives that same stream over readFileInPieces.
 */
#include "crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "folder_files.h"

namespace {

// 32 bytes, the size of one SHA-256 output.
constexpr int derivedKeyLength = 32;

}  // namespace

void Sha256StreamFree::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

// The bytes 0x0f and 0xa0 give "0fa0".
std::string hexText(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

Result<std::string> fileSHA256(const std::string& path) {
  Sha256Stream stream = openSha256Stream();
  if (!stream) return failure("SHA-256 unavailable");
  // Reading goes through openFolderFile, so anything that is not a regular file, or a link leading
  // out of its folder, fails here as it would elsewhere.
  Status read = readFileInPieces(path, [&stream](const char* bytes, size_t length) {
    sha256StreamFeed(stream, bytes, length);
    return Status{};
  });
  if (!read.ok()) return read;
  return sha256StreamFinish(stream);
}

Sha256Stream openSha256Stream() {
  Sha256Stream stream(EVP_MD_CTX_new());
  // A context that cannot be set up for SHA-256 is dropped, so callers make a single emptiness
  // check.
  if (stream && EVP_DigestInit_ex(stream.get(), EVP_sha256(), nullptr) != 1) stream.reset();
  return stream;
}

void sha256StreamFeed(Sha256Stream& stream, const char* bytes, size_t length) {
  EVP_DigestUpdate(stream.get(), bytes, length);
}

Result<std::string> sha256StreamFinish(Sha256Stream& stream) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(stream.get(), digest, &length) != 1) {
    return failure("SHA-256 failed");
  }
  return hexText(digest, length);
}

Result<std::string> randomBytes(size_t count) {
  std::string bytes(count, '\0');
  // count is passed to RAND_bytes as an int.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return failure("no random bytes available");
  }
  return bytes;
}

Result<std::string> passwordHash(const std::string& password, const std::string& salt,
                                 int iterations) {
  std::string key(derivedKeyLength, '\0');
  int done = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()),
                               static_cast<int>(salt.size()), iterations, EVP_sha256(),
                               derivedKeyLength, reinterpret_cast<unsigned char*>(key.data()));
  if (done != 1) return failure("password hashing failed");
  // The raw 32-byte key, not hex.
  return key;
}
