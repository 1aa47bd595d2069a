// A control file of block-delta updates from the server: its header is read within its bounds
// or refused with a reason, and its records only at their exact length, never allocated from
// what the header claims alone.
#include "fuzz_support.h"
#include "patcher/control_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(inputText(data, size));
  const Result<ControlHeader> header = readControlHeader(text);
  if (!header.ok()) {
    require(!header.error->message.empty(), "a refused control file says why", text);
    return 0;
  }
  const ControlHeader& read = header.value;
  require(read.headerSize <= controlHeaderLimit && read.headerSize <= text.size(),
          "the header lies within its bound", text);
  require(isKnownBlockSize(read.blockSize), "the block size is a known one", text);
  require(read.blockCount * read.blockSize >= read.length &&
              read.blockCount * read.blockSize < read.length + read.blockSize,
          "the blocks cover the length exactly", text);
  const std::string_view records = std::string_view(text).substr(read.headerSize);
  const Result<std::vector<BlockSum>> sums = readBlockSums(read, records, read.blockCount);
  require(sums.ok() == (records.size() == read.blockCount * read.recordSize()),
          "records are read exactly when their length is the header's", text);
  if (sums.ok()) require(sums.value.size() == read.blockCount, "one sum per block", text);
  return 0;
}
