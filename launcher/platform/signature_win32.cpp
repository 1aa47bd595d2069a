// Signature checks over CryptoAPI's decoders and BCrypt.
#include "system_win32.h"
// After windows.h, which they build on.
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "sha256.h"
#include "signature.h"

namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

struct KeyDestroyer {
  void operator()(void* key) const { BCryptDestroyKey(key); }
};

template <typename T>
Decoded<T> decodeDer(LPCSTR structure, std::string_view der) {
  T* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, structure, reinterpret_cast<const BYTE*>(der.data()),
                           static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &decoded, &size)) {
    return nullptr;
  }
  return Decoded<T>(decoded);
}

// The curve named in an EC key's algorithm parameters: the DER of the OID 1.2.840.10045.3.1.7.
constexpr unsigned char p256Parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07};

std::unique_ptr<void, KeyDestroyer> p256Key(std::string_view publicKey) {
  const Decoded<CERT_PUBLIC_KEY_INFO> info =
      decodeDer<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, publicKey);
  if (!info || std::strcmp(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 ||
      info->Algorithm.Parameters.cbData != sizeof p256Parameters ||
      std::memcmp(info->Algorithm.Parameters.pbData, p256Parameters, sizeof p256Parameters) != 0) {
    return nullptr;
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &key)) return nullptr;
  return std::unique_ptr<void, KeyDestroyer>(key);
}

constexpr size_t p256NumberSize = 32;

// The decoder gives a number little-endian and without leading zeros; BCrypt takes it big-endian
// at the curve's full size.
bool appendBigEndian(const CRYPT_UINT_BLOB& number, std::string& out) {
  if (number.cbData > p256NumberSize) return false;
  std::string wide(p256NumberSize, '\0');
  for (DWORD i = 0; i < number.cbData; ++i) {
    wide[p256NumberSize - 1 - i] = static_cast<char>(number.pbData[i]);
  }
  out += wide;
  return true;
}

// A P-256 signature is one DER SEQUENCE short enough for a one-byte length. The decoder would
// pass over bytes after it, which OpenSSL refuses; both platforms take the same signatures.
bool isOneShortSequence(std::string_view der) {
  return der.size() >= 2 && der[0] == 0x30 && static_cast<unsigned char>(der[1]) < 0x80 &&
         der.size() == 2 + static_cast<size_t>(der[1]);
}

// r and s one after the other, as BCrypt verifies them, from the DER that openssl writes.
bool rawSignature(std::string_view der, std::string& raw) {
  if (!isOneShortSequence(der)) return false;
  const Decoded<CERT_ECC_SIGNATURE> decoded =
      decodeDer<CERT_ECC_SIGNATURE>(X509_ECC_SIGNATURE, der);
  return decoded && appendBigEndian(decoded->r, raw) && appendBigEndian(decoded->s, raw);
}

}  // namespace

bool verifyP256Signature(std::string_view publicKey, std::string_view message,
                         std::string_view signature) {
  const std::unique_ptr<void, KeyDestroyer> key = p256Key(publicKey);
  std::string raw;
  if (!key || !rawSignature(signature, raw)) return false;
  const Sha256Hash hash = sha256Begin();
  sha256Update(*hash, message);
  std::array<unsigned char, 32> digest = sha256Finish(*hash);
  const NTSTATUS verified = BCryptVerifySignature(
      key.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
      reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(raw.size()), 0);
  return BCRYPT_SUCCESS(verified);
}
