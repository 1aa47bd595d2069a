// Texts that come from outside the launcher (the service's reply values, the names in its
// manifest) on their way to the screen, where a control character would be acted on, not shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the UTF-8 character that starts at text[at], or 0 when the bytes there are not one:
// a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a value
// beyond U+10FFFF.
size_t utf8CharacterLength(std::string_view text, size_t at);

// True for one UTF-8 character that changes the order in which the text around it is shown
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): a right-to-left override makes
// "abc<U+202E>lum.exe" show as "abcexe.mul".
bool isBidiControl(std::string_view character);

// The text with each character that a terminal or console acts on rather than shows written as
// "?": C0 and C1 controls, DEL and the bidirectional controls. A byte that is not part of a
// UTF-8 character becomes "?" as well, since a terminal that reads 8-bit controls takes the
// bytes 0x80 to 0x9F for C1 controls.
std::string printableText(std::string_view outside);
