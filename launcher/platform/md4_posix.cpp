// MD4 over OpenSSL's low-level functions, which OpenSSL 3 still exports while its EVP interface
// offers MD4 only through the legacy provider.
#include <openssl/md4.h>

#include "md4.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::array<unsigned char, 16> md4Of(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  MD4_CTX context;
  MD4_Init(&context);
  MD4_Update(&context, bytes.data(), bytes.size());
  MD4_Final(digest.data(), &context);
  return digest;
}

#pragma GCC diagnostic pop
