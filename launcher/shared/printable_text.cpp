/*
 * Splits outside text into UTF-8 characters and writes "?" for each byte that starts no valid
 * character. It also writes "?" for each C0 or C1 control, DEL or bidirectional control.
 * utf8CharacterLength decides each character's span, and isControlCharacter, which uses
 * isBidiControl, decides whether it is shown.
 */
#include "shared/printable_text.h"

namespace {

unsigned char byteAt(std::string_view text, size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool isControlCharacter(std::string_view character) {
  const unsigned char lead = byteAt(character, 0);
  if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
  // C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F.
  if (character.size() == 2 && lead == 0xC2 && byteAt(character, 1) < 0xA0) return true;
  return isBidiControl(character);
}

}  // namespace

size_t utf8CharacterLength(std::string_view text, size_t at) {
  const unsigned char lead = byteAt(text, at);
  if (at >= text.size()) return 0;
  if (lead < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 are continuation bytes or overlong two-byte leads, so they give 0. For
  // example, 0xC3 0xA9 gives 2.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!isContinuation(byteAt(text, at + k))) return 0;
  }
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  const unsigned char second = byteAt(text, at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return length;
}

bool isBidiControl(std::string_view character) {
  const auto bytes = [&](size_t k) { return byteAt(character, k); };
  if (character.size() == 2) return bytes(0) == 0xD8 && bytes(1) == 0x9C;  // U+061C
  if (character.size() != 3 || bytes(0) != 0xE2) return false;
  const unsigned char last = bytes(2);
  if (bytes(1) == 0x80) {
    return last == 0x8E || last == 0x8F || (last >= 0xAA && last <= 0xAE);  // U+200E.., U+202A..
  }
  return bytes(1) == 0x81 && last >= 0xA6 && last <= 0xA9;  // U+2066..U+2069
}

std::string printableText(std::string_view outside) {
  std::string shown;
  shown.reserve(outside.size());
  size_t at = 0;
  while (at < outside.size()) {
    const size_t length = utf8CharacterLength(outside, at);
    const std::string_view character = outside.substr(at, length == 0 ? 1 : length);
    shown += length == 0 || isControlCharacter(character) ? std::string_view("?") : character;
    at += character.size();
  }
  return shown;
}
