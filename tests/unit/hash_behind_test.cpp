#include "patcher/hash_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "shared/digest_text.h"

namespace {

constexpr size_t MiB = 1u << 20;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = generator();
    std::memcpy(&bytes[at], &word, std::min<size_t>(8, size - at));
  }
  return bytes;
}

std::string digestOf(std::string_view bytes) {
  const Sha256Hash hash = sha256Begin();
  sha256Update(*hash, bytes);
  return digestText(sha256Finish(*hash));
}

// The follower's hash of a file written in pieces is the file's hash: its first `from` bytes
// hashed by the caller, the rest read back behind the writes, whether the reader keeps up with
// each write or finds several waiting, and across the syncs behind the writes.
TEST(HashBehind, IsTheHashOfWhatWasWritten) {
  const struct {
    const char* name;
    size_t from;  // bytes written and hashed before the follower starts
    std::vector<size_t> pieces;
    bool settleBetweenPieces;
  } cases[] = {
      {"whole pieces and a short end", 0, {MiB, MiB, 5}, false},
      {"a beginning hashed before", 3000, {MiB, MiB / 2 + 1, 7}, false},
      {"many small pieces", 0, std::vector<size_t>(300, 10000), false},
      {"caught up after every piece", 100, {MiB, 1, MiB + 3}, true},
      {"past the stride of its syncs", 0, std::vector<size_t>(66, MiB), false},
  };
  for (const auto& c : cases) {
    size_t total = c.from;
    for (const size_t piece : c.pieces) total += piece;
    const std::string content = randomBytes(total, static_cast<unsigned>(total));
    ScratchFolder folder;
    Result<OutputFile> created = createOutputFile(folder.path("big.mul.tmp"));
    ASSERT_TRUE(created.ok()) << c.name;
    OutputFile file = created.value;
    const Sha256Hash hash = sha256Begin();
    ASSERT_TRUE(writeOutputFile(file, std::string_view(content).substr(0, c.from)).ok());
    sha256Update(*hash, std::string_view(content).substr(0, c.from));
    {
      HashBehind behind(file, *hash, c.from);
      size_t at = c.from;
      for (const size_t piece : c.pieces) {
        ASSERT_TRUE(writeOutputFile(file, std::string_view(content).substr(at, piece)).ok());
        at += piece;
        behind.written(at);
        if (c.settleBetweenPieces) {
          EXPECT_TRUE(behind.caughtUp().ok()) << c.name;
        }
      }
      const Status caught = behind.caughtUp();
      EXPECT_TRUE(caught.ok()) << c.name << ": " << (caught.ok() ? "" : caught->message);
    }
    EXPECT_EQ(digestText(sha256Finish(*hash)), digestOf(content)) << c.name;
    EXPECT_TRUE(closeOutputFile(file).ok()) << c.name;
  }
}

// A read that fails (here past the file's end, as a file cut short by another program would make
// it) is the follower's answer from then on, and nothing after it is hashed.
TEST(HashBehind, AFailedReadIsReportedAndEndsTheHashing) {
  ScratchFolder folder;
  Result<OutputFile> created = createOutputFile(folder.path("big.mul.tmp"));
  ASSERT_TRUE(created.ok());
  OutputFile file = created.value;
  const std::string content = randomBytes(2 * MiB, 3);
  ASSERT_TRUE(writeOutputFile(file, content).ok());
  const Sha256Hash hash = sha256Begin();
  {
    HashBehind behind(file, *hash, 0);
    behind.written(content.size() + 10);
    const Status caught = behind.caughtUp();
    ASSERT_FALSE(caught.ok());
    EXPECT_NE(caught->message.find("big.mul.tmp"), std::string::npos) << caught->message;
    behind.written(content.size() + 20);
    EXPECT_FALSE(behind.caughtUp().ok());
  }
  EXPECT_TRUE(closeOutputFile(file).ok());
}

}  // namespace
