// Manifest signatures: the DER ECDSA P-256 signature with SHA-256 that a launcher built with the
// matching public key checks, the same bytes "openssl dgst -sha256 -sign KEY" writes.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "http_routes.h"

#include "base/error.h"

using SigningKey = std::shared_ptr<EVP_PKEY>;

// The private key of a P-256 pair from a PEM file, as "openssl ecparam -genkey" or
// "openssl genpkey" writes it; any other kind of key is refused, since no launcher could check it.
Result<SigningKey> loadSigningKey(const std::string& path);

// The public key of a P-256 pair from a PEM file, as "openssl ec -pubout" writes it.
Result<SigningKey> loadVerifyingKey(const std::string& path);

// True when the DER signature is the key's over exactly these bytes.
bool signatureHolds(const SigningKey& key, std::string_view content, std::string_view signature);

// The signature over exactly these bytes.
Result<std::string> signManifest(const SigningKey& key, std::string_view manifest);

// GET /patch/manifest.json.sig: the signature of the manifest that the manifest route serves for
// root at this moment (servedManifest), signed again whenever that manifest changes; a signature
// file in the folder is not looked at. For development: a signed shard keeps the key off the
// server and serves a folder that publish signed. Added before the patch routes, whose own
// signature route serves only what publish wrote.
void addSignatureRoute(HttpRoutes& server, const std::string& root, const SigningKey& key);
