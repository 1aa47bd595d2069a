#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Making pages present must never change what they hold: a range that starts and ends inside
// pages, beside bytes of other owners, whatever its length.
TEST(PrefaultForWriting, LeavesEveryByteAsItWas) {
  std::vector<unsigned char> memory(5 * 4096 + 123);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = memory;
  const struct {
    size_t offset;
    size_t length;
  } ranges[] = {{0, 0}, {17, 1}, {17, 2 * 4096 + 5}, {4095, 2}, {0, memory.size()}};
  for (const auto& range : ranges) {
    prefaultForWriting(memory.data() + range.offset, range.length);
    EXPECT_EQ(memory, before) << range.offset << " " << range.length;
  }

  std::vector<std::string> names{"art.mul", "a name longer than the room kept inside a string"};
  reserveWithPages(names, 1000);
  EXPECT_GE(names.capacity(), 1000u);
  EXPECT_EQ(names, (std::vector<std::string>{"art.mul",
                                             "a name longer than the room kept inside a string"}));
}

}  // namespace
