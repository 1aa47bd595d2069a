// Test data and the independent tools that check it: the system's sha256sum and zlib's inflate.
#pragma once

#include <map>
#include <string>
#include <vector>

// The whole content of a gzip stream, or a text in angle brackets saying why there is none.
std::string gunzip(const std::string& packed);

// Not random: the same bytes every run, none of them compressible runs. Below 256 the bytes
// stay under that value, which leaves some room for compression (192: about 5%, 128: 12%).
std::string sampleBytes(size_t count, unsigned below = 256);

// Numbered lines of text, which compress to a small fraction.
std::string sampleText(size_t count);

// name -> digest as the system's sha256sum reports it, run inside the folder.
std::map<std::string, std::string> sha256sumOf(const std::string& folder,
                                               const std::vector<std::string>& names);
