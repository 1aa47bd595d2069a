// Signature checks over the platform's own cryptography library.
#pragma once

#include <string_view>

// True only when signature (DER, as "openssl dgst -sha256 -sign" writes it) is a valid ECDSA
// signature with SHA-256 over exactly the bytes of message, made with the private half of
// publicKey (a DER SubjectPublicKeyInfo of a P-256 key). Another key, other bytes, a damaged or
// truncated signature, or a key that is not P-256 all give false.
bool verifyP256Signature(std::string_view publicKey, std::string_view message,
                         std::string_view signature);
