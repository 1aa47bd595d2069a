// What the patcher and the registration share about the shard's HTTP service: its addresses and
// digest texts.
#pragma once

#include <array>
#include <string>
#include <string_view>

// "http://" host ":" port and the path (which begins with "/"), from cfg's Server and APIPort.
std::string serviceURL(std::string_view path);

// 64 lower-case hexadecimal digits, two per byte, high half first.
std::string digestText(const std::array<unsigned char, 32>& digest);

// The digest text of the SHA-256 of the bytes.
std::string sha256Text(std::string_view bytes);
