/*
 * Tests the console helpers: trimWhiteSpace, readLine over a ByteReader, formatMessage and
 * linePart. readLine is driven by a fake source that hands out its pieces one read at a time, so
 * each test controls where fills end and when a read fails or input ends.
 */
#include "dialogue/console.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  abc\t\r\n", "abc"},
      {"a b", "a b"},
      {"\v\f 2 \n", "2"},
      {"\xc2\xa0x\xc2\x85", "x"},                                  // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+3000, U+200A, U+202F, U+205F
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"},              // U+1680, U+2028, U+2029
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                          // U+200B is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},                                  // stray bytes stay
      {" \xff ", "\xff"},
      {"", ""},
      {" \t ", ""},
  };
  // Only white space at the ends is removed, as whole UTF-8 sequences; stray or incomplete bytes
  // are left in place.
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

// A byte source that hands out its pieces one read at a time, then the end of input.
ByteReader readerOver(std::deque<std::string> pieces, size_t capacity = 4096) {
  // Shared so that every copy of the source lambda draws from the same queue.
  auto shared = std::make_shared<std::deque<std::string>>(std::move(pieces));
  ByteReader reader;
  reader.capacity = capacity;
  // Each call hands out at most size bytes of the front piece and drops the piece once it is used
  // up. A "<error>" piece yields one failed read, and an empty queue yields the end on every call
  // after.
  reader.source = [shared](char* buffer, size_t size) -> InputChunk {
    if (shared->empty()) return {InputRead::end, 0};
    std::string& piece = shared->front();
    if (piece == "<error>") {
      shared->pop_front();
      return {InputRead::failed, 0};
    }
    const size_t n = std::min(size, piece.size());
    piece.copy(buffer, n);
    piece.erase(0, n);
    if (piece.empty()) shared->pop_front();
    return {InputRead::data, n};
  };
  return reader;
}

TEST(ReadLine, SeveralLinesInOneFillAnswerInOrder) {
  ByteReader reader = readerOver({"x\ny\r\nz"});
  // A line comes back with its "\n" or "\r\n" ending, the last line without one, and the end of
  // input gives "" on every later call.
  EXPECT_EQ(readLine(reader), "x\n");
  EXPECT_EQ(readLine(reader), "y\r\n");
  EXPECT_EQ(readLine(reader), "z");
  EXPECT_EQ(readLine(reader), "");
  EXPECT_EQ(readLine(reader), "");
}

TEST(ReadLine, LongLineSpanningManyFillsComesWhole) {
  const std::string longLine(10000, 'a');
  // The line is longer than two 4096-byte fills, so readLine must keep appending across fills.
  ByteReader reader = readerOver({longLine + "\nnext\n"}, 4096);
  EXPECT_EQ(readLine(reader), longLine + "\n");
  EXPECT_EQ(readLine(reader), "next\n");
}

TEST(ReadLine, CarriageReturnAloneDoesNotEndALine) {
  ByteReader reader = readerOver({"a\rb", "c\n"});
  EXPECT_EQ(readLine(reader), "a\rbc\n");
}

TEST(ReadLine, ReadErrorEndsTheLineAndLaterReadsTryAgain) {
  ByteReader reader = readerOver({"ab", "<error>", "cd\n"});
  // The failed read ends the line with the bytes already gathered; the next call reads again and
  // gets the rest.
  EXPECT_EQ(readLine(reader), "ab");
  EXPECT_EQ(readLine(reader), "cd\n");
}

TEST(ReadLine, EmptyInputGivesEmptyLines) {
  ByteReader reader = readerOver({});
  EXPECT_EQ(readLine(reader), "");
  EXPECT_EQ(readLine(reader), "");
}

TEST(FormatMessage, FillsPlaceholdersInOrder) {
  EXPECT_EQ(formatMessage("Downloading %s...\n", {"art.mul"}), "Downloading art.mul...\n");
  EXPECT_EQ(formatMessage("%d game file(s) updated.\n", {"3"}), "3 game file(s) updated.\n");
  // Arguments are put in as they are and not scanned again for placeholders.
  EXPECT_EQ(formatMessage("%s and %s", {"100%d", "%s"}), "100%d and %s");
  // A placeholder with no argument left for it stays as written.
  EXPECT_EQ(formatMessage("50% off %x", {}), "50% off %x");
}

TEST(LinePart, WritesNumbersAndErrors) {
  EXPECT_EQ(linePart(42), "42");
  EXPECT_EQ(linePart(std::int64_t{-7}), "-7");
  EXPECT_EQ(linePart(Error{"boom"}), "boom");
}

}  // namespace
