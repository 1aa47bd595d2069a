/*
 * Loads P-256 keys from PEM files, and signs and checks byte strings with ECDSA over SHA-256
 * through OpenSSL's EVP digest interface. The signature route fetches the current manifest on each
 * request and keeps the last manifest with its signature in a mutex-guarded cache, signing again
 * only when the manifest object differs from the cached one.
 */
#include "signing.h"

#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "patch_files.h"

namespace {

// Lets unique_ptr free an EVP_MD_CTX on every return path.
struct ContextFreer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Both checks must hold: the key must be an EC key, and its group must be prime256v1, OpenSSL's
// name for P-256.
bool isP256(EVP_PKEY* key) {
  char curve[32] = "";
  size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) == 1 &&
         std::strcmp(curve, "prime256v1") == 0;
}

// The last manifest signed, so that a manifest is signed once, not on every request.
struct LastSignature {
  std::mutex lock;
  std::shared_ptr<const ServedManifest> manifest;
  std::string signature;
};

void serveSignature(httplib::Response& res, const std::string& root, const SigningKey& key,
                    LastSignature& last) {
  Result<std::shared_ptr<const ServedManifest>> manifest = servedManifest(root);
  if (!manifest.ok()) {
    res.status = 500;
    res.set_content(manifest.error->message + "\n", "text/plain");
    return;
  }
  // The lock stays held while signing, so concurrent requests that meet a new manifest sign it
  // only once.
  std::lock_guard<std::mutex> guard(last.lock);
  // The comparison is by pointer, not by text: any manifest object other than the cached one is
  // signed again.
  if (last.manifest != manifest.value) {
    Result<std::string> signature = signManifest(key, manifest.value->text);
    // On failure the cache keeps its old pair, so the next request tries to sign again.
    if (!signature.ok()) {
      res.status = 500;
      res.set_content(signature.error->message + "\n", "text/plain");
      return;
    }
    last.manifest = manifest.value;
    last.signature = signature.value;
  }
  res.set_content(last.signature, "application/octet-stream");
}

}  // namespace

Result<SigningKey> loadSigningKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return failure(path + ": " + std::strerror(errno));
  // The key is read with no passphrase or password callback. The file is closed before the checks,
  // so each return leaves it closed.
  SigningKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(file);
  if (!key) return failure(path + ": not a private key in PEM form");
  if (!isP256(key.get())) return failure(path + ": not an ECDSA P-256 (prime256v1) key");
  return key;
}

Result<SigningKey> loadVerifyingKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return failure(path + ": " + std::strerror(errno));
  SigningKey key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(file);
  if (!key) return failure(path + ": not a public key in PEM form");
  if (!isP256(key.get())) return failure(path + ": not an ECDSA P-256 (prime256v1) key");
  return key;
}

// Any failure gives false, including a context that cannot be allocated or a malformed signature.
// The result is compared with 1 because EVP_DigestVerify returns 0 for a mismatch and a negative
// value on error.
bool signatureHolds(const SigningKey& key, std::string_view content, std::string_view signature) {
  const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(content.data()),
                          content.size()) == 1;
}

Result<std::string> signManifest(const SigningKey& key, std::string_view manifest) {
  const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(manifest.data());
  // The first EVP_DigestSign call has a null buffer and only reports the largest size the
  // signature can take.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, bytes, manifest.size()) != 1) {
    return failure("cannot sign the manifest");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytes, manifest.size()) != 1) {
    return failure("cannot sign the manifest");
  }
  // A DER ECDSA signature can come out shorter than that largest size, so the string is cut to the
  // length actually written.
  signature.resize(size);
  return signature;
}

void addSignatureRoute(HttpRoutes& server, const std::string& root, const SigningKey& key) {
  // A single cache per route, shared by every call of its handler; root and key are captured by
  // value.
  auto last = std::make_shared<LastSignature>();
  // httplib treats the path as a regular expression, so the dots are escaped.
  server.Get("/patch/manifest\\.json\\.sig",
             [root, key, last](const httplib::Request&, httplib::Response& res) {
               serveSignature(res, root, key, *last);
             });
}
