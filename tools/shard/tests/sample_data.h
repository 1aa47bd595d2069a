// Test data and the independent tools that check it: the system's sha256sum, zlib's inflate and
// the stock openssl command.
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

// Runs a shell command with its output discarded; true when it exits with status 0.
bool succeeds(const std::string& command);

// A fresh key pair made by openssl on the curve ("prime256v1", "secp384r1"): the PEM private key
// STEM-key.pem and its PEM public key STEM.pem.
bool makeKeyPair(const std::string& stem, const std::string& curve);

// True when "openssl dgst -sha256 -verify" finds the DER signature in signatureFile valid over
// the bytes of file with the PEM public key.
bool opensslVerifies(const std::string& publicKey, const std::string& signatureFile,
                     const std::string& file);
