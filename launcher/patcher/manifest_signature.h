// Signed manifests. A launcher built with the shard's public key takes a manifest only when the
// shard's signature over its exact bytes checks out: whoever can change what travels between the
// service and the player can then no longer choose which files the patcher writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

// The DER SubjectPublicKeyInfo built in from EMBERHOLT_MANIFEST_PUBLIC_KEY; empty in a launcher
// built without one, which fetches no signature.
std::string_view manifestPublicKey();

// One text in both languages, like the checksum error.
constexpr char invalidSignatureText[] = "manifest signature is not valid";

// Nothing in a launcher without a key. Otherwise fetches "/patch/manifest.json.sig", the DER
// signature that "openssl dgst -sha256 -sign" writes, and checks it over the manifest body:
// nothing when it is valid; invalidSignatureText when one came whole but was made with another
// key, over other bytes, or is no signature at all. A request that failed ends with its own
// error: the HTTP client's when no reply came or the body broke off (a time-out, a lost
// connection), "HTTP status N for /patch/manifest.json.sig" for an error status (400 and above). A
// manifest body that did not arrive whole (bodyError) cannot be the signed one, and its error comes
// back first.
Status checkManifestSignature(std::string_view manifestBody, const Status& bodyError);

// Nothing in a launcher without a key. Otherwise refuses a manifest, already found validly
// signed, that is older than the newest this launcher has taken: one whose serial is lower than
// the remembered one, or that has no serial once one is remembered (a manifest from before serials,
// which could be replayed for ever otherwise). The error text is in the player's language. A
// higher serial is remembered; a failure to remember it is passed over, since it only leaves the
// protection where it stood.
Status takeManifestSerial(const std::optional<std::int64_t>& serial);
