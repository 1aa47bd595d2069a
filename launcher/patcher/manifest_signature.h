// Signed manifests. A launcher built with the shard's public key takes a manifest only when the
// shard's signature over its exact bytes checks out: whoever can change what travels between the
// service and the player can then no longer choose which files the patcher writes.
#pragma once

#include <string_view>

#include "base/error.h"

// The DER SubjectPublicKeyInfo built in from EMBERHOLT_MANIFEST_PUBLIC_KEY; empty in a launcher
// built without one, which fetches no signature.
std::string_view manifestPublicKey();

// One text in both languages, like the checksum error.
constexpr char invalidSignatureText[] = "manifest signature is not valid";

// Nothing in a launcher without a key. Otherwise fetches "/patch/manifest.json.sig", the DER
// signature that "openssl dgst -sha256 -sign" writes, and checks it over the manifest body:
// nothing when it is valid; invalidSignatureText when it is missing, cut short, made with another
// key or over other bytes; the HTTP client's error when no reply came. A manifest body that did
// not arrive whole (bodyError) cannot be the signed one, and its error comes back first.
Status checkManifestSignature(std::string_view manifestBody, const Status& bodyError);
