#include "patcher/control_file.h"

#include <algorithm>

#include "platform/md4.h"

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A decimal number without sign, at most 19 digits.
bool readNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "SEQ,ROLLING,CHECKSUM" within the ranges that the format allows.
bool readHashLengths(std::string_view text, ControlHeader& header) {
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos || !readNumber(trimmed(text.substr(0, comma)), parts[i])) {
      return false;
    }
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  if (parts[0] < 1 || parts[0] > 2 || parts[1] < 1 || parts[1] > 4 || parts[2] < 3 ||
      parts[2] > 16) {
    return false;
  }
  header.sequenceMatches = static_cast<int>(parts[0]);
  header.rollingBytes = static_cast<int>(parts[1]);
  header.checksumBytes = static_cast<int>(parts[2]);
  return true;
}

Error notAControlFile(const std::string& why) {
  return failure("not a usable control file: " + why);
}

}  // namespace

bool isKnownBlockSize(std::uint64_t size) {
  return size >= 1024 && size <= (1u << 20) && (size & (size - 1)) == 0;
}

Result<ControlHeader> readControlHeader(std::string_view text) {
  text = text.substr(0, controlHeaderLimit);
  ControlHeader header;
  bool versioned = false;
  bool sized = false;
  bool blocked = false;
  bool hashLengths = false;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return notAControlFile("its header does not end");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (trimmed(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return notAControlFile("a header line without a colon");
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    std::uint64_t number = 0;
    if (key == "zsync") {
      versioned = true;
    } else if (key == "Length") {
      if (!readNumber(value, number)) return notAControlFile("a bad Length");
      header.length = number;
      sized = true;
    } else if (key == "Blocksize") {
      if (!readNumber(value, number) || !isKnownBlockSize(number)) {
        return notAControlFile("a block size outside the known set");
      }
      header.blockSize = static_cast<std::uint32_t>(number);
      blocked = true;
    } else if (key == "Hash-Lengths") {
      if (!readHashLengths(value, header)) return notAControlFile("bad Hash-Lengths");
      hashLengths = true;
    } else if (key == "Z-URL" || key == "Z-Map2" || key == "Recompress") {
      return notAControlFile("it describes a compressed file");
    }
  }
  if (!versioned || !sized || !blocked || !hashLengths) {
    return notAControlFile("a header value is missing");
  }
  header.headerSize = at;
  header.blockCount = header.length / header.blockSize + (header.length % header.blockSize != 0);
  return header;
}

Result<std::vector<BlockSum>> readBlockSums(const ControlHeader& header, std::string_view records,
                                            std::uint64_t count) {
  const size_t size = header.recordSize();
  // Checked before anything is allocated: count comes from the caller, records from the server.
  if (records.size() / size != count || records.size() % size != 0) {
    return notAControlFile("records of the wrong length");
  }
  std::vector<BlockSum> sums(static_cast<size_t>(count));
  for (size_t index = 0; index < sums.size(); ++index) {
    const std::string_view record = records.substr(index * size, size);
    std::uint32_t rolling = 0;
    for (int i = 0; i < header.rollingBytes; ++i) {
      rolling = (rolling << 8) | static_cast<unsigned char>(record[static_cast<size_t>(i)]);
    }
    sums[index].rolling = rolling;
    std::copy_n(record.begin() + header.rollingBytes, header.checksumBytes,
                sums[index].checksum.begin());
  }
  return sums;
}

std::uint32_t rollingSum(std::string_view block, std::uint32_t blockSize) {
  // By its definition a is the sum of the bytes and b the sum of (blockSize - i) * byte i, that
  // is blockSize * a less the sum of i * byte i. That last sum comes from sixteen interleaved
  // lanes of running totals, two additions a byte with no chain between neighbouring bytes: a
  // running total summed over a lane's n bytes counts its byte j n - j times. Only the low 16 bits
  // of a and b are kept, so the lanes count modulo 2^16, twice as many to a vector register.
  constexpr size_t lanes = 16;
  const size_t rounds = block.size() / lanes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  std::uint16_t laneSum[lanes] = {};
  std::uint16_t laneRunning[lanes] = {};
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t lane = 0; lane < lanes; ++lane) {
      laneSum[lane] = static_cast<std::uint16_t>(laneSum[lane] + bytes[round * lanes + lane]);
      laneRunning[lane] = static_cast<std::uint16_t>(laneRunning[lane] + laneSum[lane]);
    }
  }
  std::uint32_t a = 0;
  std::uint32_t weighted = 0;  // the sum of i * byte i
  const auto counted = static_cast<std::uint32_t>(rounds);
  for (size_t lane = 0; lane < lanes; ++lane) {
    a += laneSum[lane];
    weighted += static_cast<std::uint32_t>(lanes) * (counted * laneSum[lane] - laneRunning[lane]) +
                static_cast<std::uint32_t>(lane) * laneSum[lane];
  }
  for (size_t i = rounds * lanes; i < block.size(); ++i) {
    a += bytes[i];
    weighted += static_cast<std::uint32_t>(i) * bytes[i];
  }
  const std::uint32_t b = blockSize * a - weighted;
  return ((a & 0xffff) << 16) | (b & 0xffff);
}

std::array<unsigned char, 16> blockChecksum(std::string_view block, std::uint32_t blockSize) {
  if (block.size() >= blockSize) return md4Of(block);
  std::string padded(block);
  padded.resize(blockSize, '\0');
  return md4Of(padded);
}

BlockSum blockSum(std::string_view block, std::uint32_t blockSize) {
  return BlockSum{rollingSum(block, blockSize), blockChecksum(block, blockSize)};
}

std::string blockRecords(const std::vector<BlockSum>& sums) {
  std::string records;
  records.reserve(sums.size() * 20);
  for (const BlockSum& sum : sums) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      records.push_back(static_cast<char>((sum.rolling >> shift) & 0xff));
    }
    records.append(reinterpret_cast<const char*>(sum.checksum.data()), sum.checksum.size());
  }
  return records;
}
