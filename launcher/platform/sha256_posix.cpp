// SHA-256 over OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "sha256.h"

// Owns one OpenSSL digest context; the deleter frees the context first and then the struct holding
// it.
struct Sha256 {
  EVP_MD_CTX* context = nullptr;
};

void Sha256Deleter::operator()(Sha256* hash) const {
  EVP_MD_CTX_free(hash->context);
  delete hash;
}

Sha256Hash sha256Begin() {
  // The context is set up for SHA-256 right away, so each hash handed out can go straight to
  // sha256Update.
  Sha256Hash hash(new Sha256{EVP_MD_CTX_new()});
  EVP_DigestInit_ex(hash->context, EVP_sha256(), nullptr);
  return hash;
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  EVP_DigestUpdate(hash.context, bytes.data(), bytes.size());
}

Sha256Hash sha256Copy(const Sha256& hash) {
  Sha256Hash copy(new Sha256{EVP_MD_CTX_new()});
  // The copy takes over the whole digest state, so either hash can then be fed and finished
  // without touching the other.
  EVP_MD_CTX_copy_ex(copy->context, hash.context);
  return copy;
}

std::array<unsigned char, 32> sha256Finish(Sha256& hash) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  // SHA-256 writes 32 bytes, which fills the array exactly.
  EVP_DigestFinal_ex(hash.context, digest.data(), &size);
  return digest;
}
