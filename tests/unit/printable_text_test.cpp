/*
 * Checks that printableText replaces each control character, bidirectional formatting character
 * and byte of invalid UTF-8 with '?', and keeps other valid UTF-8 unchanged.
 */
#include "shared/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bad input is marked byte by byte: an overlong, surrogate or too-large sequence gives one '?' per
// byte, and a cut-off "\xe2\x80" gives two. A whole sequence for a refused character gives just
// one.
TEST(PrintableText, ControlsAndStrayBytesBecomeQuestionMarks) {
  const struct {
    std::string outside;
    std::string shown;
  } cases[] = {
      {"Old1", "Old1"},
      {"", ""},
      {"\x1b[2J\x1b[Hfake", "?[2J?[Hfake"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"a\tb\nc\rd", "a?b?c?d"},
      {std::string("a\0b", 3), "a?b"},
      {"\x7f", "?"},
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "????"},
      {"\xc2\xa0\xc2\xbf\xc3\xa5sa \xc3\x85", "\xc2\xa0\xc2\xbf\xc3\xa5sa \xc3\x85"},
      {"abc\xe2\x80\xaelum.exe", "abc?lum.exe"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "???????"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
      {"\xe2\x80\x8d\xe2\x80\xa9\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa9\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x9b"
       "2J",
       "?2J"},
      {"\xff\xfe", "??"},
      {"a\xc3", "a?"},
      {"\xc3(", "?("},
      {"\xc0\xaf", "??"},
      {"\xe0\x80\xaf", "???"},
      {"\xed\xa0\x80", "???"},
      {"\xf4\x90\x80\x80", "????"},
      {"\xe2\x80", "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.outside), c.shown) << c.outside;
}

}  // namespace
