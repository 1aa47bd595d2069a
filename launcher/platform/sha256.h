// SHA-256 over the platform's own cryptography library.
#pragma once

#include <array>
#include <memory>
#include <string_view>

struct Sha256;
struct Sha256Deleter {
  void operator()(Sha256* hash) const;
};
using Sha256Hash = std::unique_ptr<Sha256, Sha256Deleter>;

// A hash in progress; fed with sha256Update, any number of pieces, and spent by sha256Finish.
Sha256Hash sha256Begin();
void sha256Update(Sha256& hash, std::string_view bytes);
std::array<unsigned char, 32> sha256Finish(Sha256& hash);
// A hash in the same state, to be fed and finished apart from the original.
Sha256Hash sha256Copy(const Sha256& hash);
