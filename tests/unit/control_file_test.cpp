// Control files of block-delta updates: their header read within its bounds, and the block sums
// that zsync's format has.
#include "patcher/control_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/md4.h"

namespace {

// Two lowercase hex digits per byte, high half first, so digests compare against the published
// strings.
std::string hex(const std::array<unsigned char, 16>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) text += {digits[byte >> 4], digits[byte & 15]};
  return text;
}

// RFC 1320's test suite, through the platform's library in each build.
TEST(Md4, GivesTheDigestsOfItsDefinition) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(md4Of(c.message)), c.digest) << c.message;
}

TEST(BlockSums, AShortBlockCountsAsPaddedWithZeros) {
  const std::string block = "abc";
  const std::string padded = block + std::string(1021, '\0');
  // Both sums treat the bytes a short block lacks as zeros up to the block size.
  EXPECT_EQ(rollingSum(block, 1024), rollingSum(padded, 1024));
  EXPECT_EQ(blockChecksum(block, 1024), md4Of(padded));
  // a = 97 + 98 + 99; b = 1024 * 97 + 1023 * 98 + 1022 * 99, both modulo 65536.
  EXPECT_EQ(rollingSum(block, 1024),
            (294u << 16) | ((1024u * 97 + 1023 * 98 + 1022 * 99) & 0xffff));
}

// The sum is taken in interleaved lanes: every length, whole lanes or not, and bytes large enough
// to carry past 16 bits, give the sum of its definition.
TEST(BlockSums, TheRollingSumIsTheOneOfItsDefinition) {
  std::string bytes(4096, '\0');
  unsigned state = 7;
  // A fixed linear congruential sequence from seed 7, taking its top byte, gives the same spread
  // of byte values on every run.
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  // All 0xff bytes make the sums largest, so any carry past 16 bits shows.
  const std::string highBytes(4096, '\xff');
  for (const std::string* source : {&std::as_const(bytes), &highBytes}) {
    for (const size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(1021),
                                size_t(1024), size_t(4096)}) {
      // The block size is at least the length, so blockSize - i stays positive for each byte.
      const std::uint32_t blockSize = length > 1024 ? 4096 : 1024;
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>((*source)[i]);
        a += byte;
        b += static_cast<std::uint32_t>(blockSize - i) * byte;
      }
      // The expected value follows the definition: a in the high 16 bits, and b, with byte i
      // weighted by blockSize - i, in the low 16 bits.
      EXPECT_EQ(rollingSum(std::string_view(*source).substr(0, length), blockSize),
                ((a & 0xffff) << 16) | (b & 0xffff))
          << length;
    }
  }
}

// 10000 bytes in 4096-byte blocks make 3 blocks, the last one short. Hash-Lengths gives 2 sequence
// matches, 2 rolling-sum bytes and 5 checksum bytes, so a record is 2 + 5 = 7 bytes.
const std::string goodHeader =
    "zsync: 0.6.2\nFilename: map0.mul\nBlocksize: 4096\nLength: 10000\n"
    "Hash-Lengths: 2,2,5\nURL: map0.mul\nSHA-1: 00\n\n";

TEST(ControlHeader, ReadsWhatTheFormatGivesWithinItsBounds) {
  const Result<ControlHeader> read = readControlHeader(goodHeader + "records");
  ASSERT_TRUE(read.ok()) << read.error->message;
  EXPECT_EQ(read.value.blockSize, 4096u);
  EXPECT_EQ(read.value.length, 10000u);
  EXPECT_EQ(read.value.blockCount, 3u);
  EXPECT_EQ(read.value.sequenceMatches, 2);
  EXPECT_EQ(read.value.rollingBytes, 2);
  EXPECT_EQ(read.value.checksumBytes, 5);
  // headerSize ends after the empty line, where the records begin.
  EXPECT_EQ(read.value.headerSize, goodHeader.size());
  EXPECT_EQ(read.value.recordSize(), 7u);

  const auto replaced = [](const std::string& from, const std::string& to) {
    std::string header = goodHeader;
    header.replace(header.find(from), from.size(), to);
    return header;
  };
  // Each entry changes one thing in the good header: a block size of 4095, 512, 2097152 or below
  // zero; a length past 64 bits or missing; hash lengths out of range or too few; a missing
  // version or URL line; a line with no colon; or a header with no end.
  const std::string refused[] = {
      "",
      "zsync: 0.6.2\nBlocksize: 4096\n",  // no end
      replaced("Blocksize: 4096", "Blocksize: 4095"),
      replaced("Blocksize: 4096", "Blocksize: 512"),
      replaced("Blocksize: 4096", "Blocksize: 2097152"),
      replaced("Blocksize: 4096", "Blocksize: -4096"),
      replaced("Length: 10000", "Length: 99999999999999999999"),
      replaced("Length: 10000\n", ""),
      replaced("Hash-Lengths: 2,2,5", "Hash-Lengths: 3,2,5"),
      replaced("Hash-Lengths: 2,2,5", "Hash-Lengths: 1,5,16"),
      replaced("Hash-Lengths: 2,2,5", "Hash-Lengths: 1,4,17"),
      replaced("Hash-Lengths: 2,2,5", "Hash-Lengths: 1,4,2"),
      replaced("Hash-Lengths: 2,2,5", "Hash-Lengths: 1,4"),
      replaced("zsync: 0.6.2\n", ""),
      replaced("URL: map0.mul", "Z-URL: map0.mul.gz"),
      replaced("SHA-1: 00", "no colon here"),
      // The empty line past the 4 KiB that a header may take.
      replaced("SHA-1: 00", "SHA-1: " + std::string(4096, '0')),
  };
  for (const std::string& header : refused) {
    // Each is followed by bytes that stand for records, so a refusal comes from the header itself.
    EXPECT_FALSE(readControlHeader(header + "records").ok()) << header;
  }
}

TEST(ControlHeader, RecordsAreReadOnlyAtTheirExactLength) {
  const Result<ControlHeader> read = readControlHeader(goodHeader);
  ASSERT_TRUE(read.ok());
  // Three 7-byte records, each with two rolling-sum bytes and then five checksum bytes.
  const std::string records =
      "\x01\x02"
      "abcde"
      "\x03\x04"
      "fghij"
      "\x05\x06"
      "klmno";
  const Result<std::vector<BlockSum>> sums = readBlockSums(read.value, records, 3);
  ASSERT_TRUE(sums.ok());
  ASSERT_EQ(sums.value.size(), 3u);
  // The two rolling bytes are read with the first as the high byte: 0x03, 0x04 gives 0x0304.
  EXPECT_EQ(sums.value[1].rolling, 0x0304u);
  EXPECT_EQ(std::string(sums.value[2].checksum.begin(), sums.value[2].checksum.begin() + 5),
            "klmno");
  // 21 bytes hold exactly 3 records, so a count of 2, or 20 bytes for a count of 3, is refused.
  EXPECT_FALSE(readBlockSums(read.value, records, 2).ok());
  EXPECT_FALSE(readBlockSums(read.value, records.substr(1), 3).ok());
  // A count that no body could hold is refused before anything is allocated.
  EXPECT_FALSE(readBlockSums(read.value, records, std::uint64_t(1) << 60).ok());
}

}  // namespace
