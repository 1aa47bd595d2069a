/*
 * Turns 32-byte SHA-256 digests into 64 lower-case hex digits and checks text for that form.
 * sha256Text hashes the bytes with one begin, update and finish.
 */
#include "shared/digest_text.h"

#include "platform/sha256.h"

std::string digestText(const std::array<unsigned char, 32>& digest) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    text.push_back(hexDigits[byte >> 4]);
    text.push_back(hexDigits[byte & 0x0f]);
  }
  return text;
}

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Upper-case hex digits are refused, so only text in the form digestText writes passes.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string sha256Text(std::string_view bytes) {
  const Sha256Hash hash = sha256Begin();
  sha256Update(*hash, bytes);
  return digestText(sha256Finish(*hash));
}
