// MD4 over BCrypt.
#include "system_win32.h"
// After windows.h, which it builds on.
#include <bcrypt.h>

#include "md4.h"

namespace {

// Opened once and kept for the whole run; with BCRYPT_HASH_REUSABLE_FLAG, so that one hash
// object serves every block.
BCRYPT_HASH_HANDLE md4Hash() {
  static const BCRYPT_HASH_HANDLE hash = [] {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE made = nullptr;
    if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_MD4_ALGORITHM, nullptr,
                                    BCRYPT_HASH_REUSABLE_FLAG) != 0) {
      return made;
    }
    BCryptCreateHash(provider, &made, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
    return made;
  }();
  return hash;
}

}  // namespace

std::array<unsigned char, 16> md4Of(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  const BCRYPT_HASH_HANDLE hash = md4Hash();
  if (!hash) return digest;  // no MD4: no block ever matches, and updates download whole files
  // Blocks are at most a few MiB: one call takes them.
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                 static_cast<ULONG>(bytes.size()), 0);
  BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}
