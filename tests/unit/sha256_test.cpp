/*
 * Checks the SHA-256 code against the NIST example digests, both in one call through sha256Text
 * and fed in pieces through sha256Begin, sha256Update and sha256Finish. It also checks the hex
 * layout that digestText writes.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"
#include "shared/digest_text.h"

namespace {

struct KnownDigest {
  std::string message;
  const char* digest;
};

// The NIST example messages for SHA-256.
const KnownDigest nistVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, GivesTheNistDigests) {
  for (const KnownDigest& known : nistVectors) {
    EXPECT_EQ(sha256Text(known.message), known.digest) << "message of " << known.message.size();
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  const std::string million(1000000, 'a');
  const Sha256Hash hash = sha256Begin();
  // Sizes that cross the 64-byte block boundary at every offset, with empty pieces between.
  const size_t sizes[] = {1, 0, 63, 65, 7, 4099, 0, 130};
  // done counts bytes fed so far, and turn picks the next size from sizes modulo its length.
  size_t done = 0;
  for (size_t turn = 0; done < million.size(); ++turn) {
    // The min cuts the last piece to what remains, so the loop stops at exactly one million bytes.
    // One pass over sizes covers 1+0+63+65+7+4099+0+130 = 4365 bytes.
    const size_t size = std::min(sizes[turn % std::size(sizes)], million.size() - done);
    sha256Update(*hash, std::string_view(million).substr(done, size));
    done += size;
  }
  // The piecewise result must equal the one-shot digest of the same million 'a' bytes.
  EXPECT_EQ(digestText(sha256Finish(*hash)), nistVectors[3].digest);
}

TEST(DigestText, WritesTwoLowerCaseDigitsPerByteHighHalfFirst) {
  std::array<unsigned char, 32> digest{};
  digest[0] = 0x0a;
  digest[1] = 0xa0;
  digest[2] = 0xff;
  digest[31] = 0x1e;
  // 0x0a must give "0a", not "a", and 0xa0 gives "a0". Bytes 3 to 30 stay zero, and their 28 bytes
  // give the 56 zeros.
  EXPECT_EQ(digestText(digest), "0aa0ff" + std::string(56, '0') + "1e");
}

}  // namespace
