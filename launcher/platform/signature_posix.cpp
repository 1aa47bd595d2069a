// Signature checks over OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "signature.h"

namespace {

struct KeyFreer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFreer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The key when the whole text is the DER of a P-256 public key.
std::unique_ptr<EVP_PKEY, KeyFreer> p256Key(std::string_view publicKey) {
  const unsigned char* cursor = bytesOf(publicKey);
  std::unique_ptr<EVP_PKEY, KeyFreer> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())));
  if (!key || cursor != bytesOf(publicKey) + publicKey.size()) return nullptr;
  char curve[32] = "";
  size_t length = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &length) != 1 ||
      std::strcmp(curve, "prime256v1") != 0) {
    return nullptr;
  }
  return key;
}

}  // namespace

bool verifyP256Signature(std::string_view publicKey, std::string_view message,
                         std::string_view signature) {
  const std::unique_ptr<EVP_PKEY, KeyFreer> key = p256Key(publicKey);
  const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // OpenSSL takes only the DER form and refuses bytes after it.
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}
