// SHA-256 digests as text, the form in which the manifest and the machine identifier carry them.
#pragma once

#include <array>
#include <string>
#include <string_view>

// 64 lower-case hexadecimal digits, two per byte, high half first.
std::string digestText(const std::array<unsigned char, 32>& digest);

// The digest text of the SHA-256 of the bytes.
std::string sha256Text(std::string_view bytes);

// True for a text of that form.
bool isDigestText(std::string_view text);
