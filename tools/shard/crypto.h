// Digests, password hashing and random bytes, all from libcrypto.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

// Lower-case hex, two digits per byte, high half first.
std::string hexText(const unsigned char* bytes, size_t count);

// Reads the file in chunks so a multi-GiB game file never sits in memory.
Result<std::string> fileSHA256(const std::string& path);

Result<std::string> randomBytes(size_t count);

// PBKDF2-HMAC-SHA-256; the result is the raw derived key.
Result<std::string> passwordHash(const std::string& password, const std::string& salt,
                                 int iterations);
