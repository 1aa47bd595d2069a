/*
 * Builds both zsync control files from a single pass over a file's bytes. Every byte goes into one
 * SHA-1 and into a 1 MiB buffer; each full buffer yields one coarse sum and 256 fine sums, then is
 * cleared. The call order is openControlSums, then feedControlSums for every piece, then
 * finishControlSums once, which takes the short last block and writes both texts with the same
 * length and SHA-1.
 */
#include "control_files.h"

#include <openssl/evp.h>

#include "crypto.h"

namespace {

// A block of 5000 bytes gives one coarse sum and two fine sums, over 4096 and 904 bytes; an empty
// buffer adds nothing, so an empty file has no block records.
void takeCoarseBlock(ControlSums& sums) {
  if (sums.block.empty()) return;
  sums.coarse.push_back(blockSum(sums.block, coarseBlockSize));
  for (size_t at = 0; at < sums.block.size(); at += fineBlockSize) {
    sums.fine.push_back(
        blockSum(std::string_view(sums.block).substr(at, fineBlockSize), fineBlockSize));
  }
  sums.block.clear();
}

// The name as the relative address of the file beside the control file: every byte but the
// unreserved ones escaped.
std::string relativeAddress(const std::string& name) {
  // "game data.pak" becomes "game%20data.pak", and a byte such as 0xC3 becomes "%C3", two
  // upper-case hex digits.
  static const char digits[] = "0123456789ABCDEF";
  std::string address;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      address.push_back(c);
    } else {
      address += {'%', digits[byte >> 4], digits[byte & 15]};
    }
  }
  return address;
}

}  // namespace

void Sha1StreamFree::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

// Must run before any feed; the buffer is reserved to one coarse block, which is as large as it
// grows.
Status openControlSums(ControlSums& sums) {
  sums.sha1.reset(EVP_MD_CTX_new());
  if (!sums.sha1 || EVP_DigestInit_ex(sums.sha1.get(), EVP_sha1(), nullptr) != 1) {
    return failure("SHA-1 unavailable");
  }
  sums.block.reserve(coarseBlockSize);
  return std::nullopt;
}

void feedControlSums(ControlSums& sums, const char* bytes, size_t length) {
  EVP_DigestUpdate(sums.sha1.get(), bytes, length);
  sums.length += length;
  while (length > 0) {
    // With 1,000,000 bytes held and 100,000 fed, 48,576 fill the block to 1,048,576, it is summed,
    // and the other 51,424 start the next block.
    const size_t taken = std::min<size_t>(length, coarseBlockSize - sums.block.size());
    sums.block.append(bytes, taken);
    bytes += taken;
    length -= taken;
    if (sums.block.size() == coarseBlockSize) takeCoarseBlock(sums);
  }
}

Result<ControlTexts> finishControlSums(ControlSums& sums, const std::string& name) {
  // Sums the short last block, or nothing when the length is a whole number of mebibytes.
  takeCoarseBlock(sums);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(sums.sha1.get(), digest, &size) != 1) return failure("SHA-1 failed");
  const std::string sha1 = hexText(digest, size);
  return ControlTexts{controlFileText(name, sums.length, coarseBlockSize, sums.coarse, sha1),
                      controlFileText(name, sums.length, fineBlockSize, sums.fine, sha1)};
}

std::string controlFileText(const std::string& name, uint64_t length, uint32_t blockSize,
                            const std::vector<BlockSum>& sums, const std::string& sha1) {
  // A header of fixed fields, a blank line, then the block records; Hash-Lengths is fixed at
  // 1,4,16 for both levels.
  std::string text =
      "zsync: 0.6.2\nFilename: " + name + "\nBlocksize: " + std::to_string(blockSize) +
      "\nLength: " + std::to_string(length) +
      "\nHash-Lengths: 1,4,16\nURL: " + relativeAddress(name) + "\nSHA-1: " + sha1 + "\n\n";
  return text + blockRecords(sums);
}
