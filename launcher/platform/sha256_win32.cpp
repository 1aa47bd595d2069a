// SHA-256 over BCrypt.
#include "system_win32.h"
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "sha256.h"

// BCrypt keeps the hash state inside the object buffer, so the buffer must outlive the handle; the
// deleter destroys the handle before the struct and its buffer are freed.
struct Sha256 {
  BCRYPT_HASH_HANDLE handle = nullptr;
  std::vector<UCHAR> object;
};

namespace {

// Opened once and kept for the whole run.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A function-local static is set up once, even when threads call this at the same time, so every
  // hash shares one provider.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return provider;
}

}  // namespace

void Sha256Deleter::operator()(Sha256* hash) const {
  if (hash->handle) BCryptDestroyHash(hash->handle);
  delete hash;
}

Sha256Hash sha256Begin() {
  Sha256Hash hash(new Sha256);
  DWORD objectSize = 0;
  ULONG got = 0;
  // The provider reports how many bytes a hash object needs; that many are handed to
  // BCryptCreateHash as its working memory.
  BCryptGetProperty(sha256Provider(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                    sizeof objectSize, &got, 0);
  hash->object.resize(objectSize);
  BCryptCreateHash(sha256Provider(), &hash->handle, hash->object.data(), objectSize, nullptr, 0, 0);
  return hash;
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  // BCryptHashData counts in ULONG: a larger input goes in parts.
  while (!bytes.empty()) {
    // Parts are at most 2^30 bytes, so each fits a ULONG; 3 GiB, for example, goes in as three
    // parts of 1 GiB.
    const ULONG part = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    BCryptHashData(hash.handle, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0);
    bytes.remove_prefix(part);
  }
}

Sha256Hash sha256Copy(const Sha256& hash) {
  Sha256Hash copy(new Sha256);
  // The duplicate needs its own buffer of the same size to hold the copied state.
  copy->object.resize(hash.object.size());
  BCryptDuplicateHash(hash.handle, &copy->handle, copy->object.data(),
                      static_cast<ULONG>(copy->object.size()), 0);
  return copy;
}

std::array<unsigned char, 32> sha256Finish(Sha256& hash) {
  std::array<unsigned char, 32> digest{};
  BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}
