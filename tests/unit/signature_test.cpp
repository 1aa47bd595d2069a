// The platform's signature check against keys and signatures that the stock openssl command made
// for this test run, in the folder EMBERHOLT_TEST_SIGNATURES.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/signature.h"

namespace {

// Reads a whole file from the EMBERHOLT_TEST_SIGNATURES folder as bytes. The macro must be a
// string literal, because it joins "/" by literal concatenation.
std::string made(const std::string& name) {
  std::ifstream in(EMBERHOLT_TEST_SIGNATURES "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Fails the test, naming the file, when it could not be opened or read. The empty or partial
  // content is still returned so the other cases run.
  EXPECT_TRUE(in) << name;
  return content.str();
}

// XOR with 1 flips the lowest bit, so the byte always differs; 'a' (0x61) becomes 0x60. The
// position must be below the text's size.
std::string withByteFlipped(std::string text, size_t position) {
  text[position] = static_cast<char>(text[position] ^ 1);
  return text;
}

// Only the exact key, message and signature verify. Any changed, added or removed byte, another
// key, a P-384 key, or an empty key or signature must be refused.
TEST(ManifestSignatureCheck, OnlyTheKeysSignatureOverTheExactBytesIsValid) {
  const std::string key = made("key.der");
  const std::string message = made("message");
  const std::string signature = made("by-key.sig");
  const struct {
    const char* what;
    std::string key;
    std::string message;
    std::string signature;
    bool valid;
  } cases[] = {
      {"the signed bytes", key, message, signature, true},
      {"one byte of the message changed", key, withByteFlipped(message, 20), signature, false},
      {"a line break after the message", key, message + "\n", signature, false},
      {"the message without its last byte", key, message.substr(0, message.size() - 1), signature,
       false},
      {"another key's signature", key, message, made("by-other.sig"), false},
      {"checked with another key", made("other.der"), message, signature, false},
      {"the signature without its last byte", key, message,
       signature.substr(0, signature.size() - 1), false},
      {"half the signature", key, message, signature.substr(0, signature.size() / 2), false},
      {"no signature", key, message, "", false},
      {"a byte after the signature", key, message, signature + std::string(1, '\0'), false},
      {"one bit of the signature flipped", key, message,
       withByteFlipped(signature, signature.size() - 1), false},
      {"the message as its own signature", key, message, message, false},
      {"a P-384 key and its signature", made("p384.der"), message, made("by-p384.sig"), false},
      {"the key without its last byte", key.substr(0, key.size() - 1), message, signature, false},
      {"no key", "", message, signature, false},
  };
  for (const auto& c : cases) {
    // verifyP256Signature takes the DER key bytes, the message and the signature, and yields a
    // bool; what names the failing case.
    EXPECT_EQ(verifyP256Signature(c.key, c.message, c.signature), c.valid) << c.what;
  }
}

}  // namespace
