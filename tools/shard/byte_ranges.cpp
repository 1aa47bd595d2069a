#include "byte_ranges.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace {

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Digits only; a number too large for 64 bits counts as the largest, which is past any end.
std::optional<uint64_t> position(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char digit : text) {
    uint64_t next = value * 10 + static_cast<uint64_t>(digit - '0');
    if (value > std::numeric_limits<uint64_t>::max() / 10 || next < value) {
      return std::numeric_limits<uint64_t>::max();
    }
    value = next;
  }
  return value;
}

RangeAnswer span(uint64_t first, uint64_t last) {
  return RangeAnswer{RangeAnswer::Kind::part, first, last - first + 1};
}

const RangeAnswer unsatisfiable{RangeAnswer::Kind::unsatisfiable, 0, 0};

RangeAnswer answerOne(const std::string& range, uint64_t size) {
  size_t dash = range.find('-');
  if (dash == std::string::npos) return unsatisfiable;
  std::string from = trimmed(range.substr(0, dash));
  std::string to = trimmed(range.substr(dash + 1));
  if (from.empty()) {
    // A suffix: the last N bytes, all of them when the file is shorter.
    std::optional<uint64_t> count = position(to);
    if (!count || *count == 0 || size == 0) return unsatisfiable;
    return span(size - std::min(*count, size), size - 1);
  }
  std::optional<uint64_t> first = position(from);
  std::optional<uint64_t> last = to.empty() ? std::optional<uint64_t>(size - 1) : position(to);
  if (!first || !last || *first >= size || *last < *first) return unsatisfiable;
  return span(*first, std::min(*last, size - 1));
}

}  // namespace

RangeAnswer answerRange(const std::string& rangeHeader, uint64_t size) {
  std::string header = trimmed(rangeHeader);
  size_t equals = header.find('=');
  if (equals == std::string::npos) return RangeAnswer{};
  std::string unit = trimmed(header.substr(0, equals));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string ranges = header.substr(equals + 1);
  // Several ranges would need a multipart reply; a server may send the whole file instead, and
  // a download client asks for one range only.
  if (unit != "bytes" || ranges.find(',') != std::string::npos) return RangeAnswer{};
  return answerOne(trimmed(ranges), size);
}

std::string contentRangeText(const RangeAnswer& answer, uint64_t size) {
  if (answer.kind != RangeAnswer::Kind::part) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(answer.first) + "-" +
         std::to_string(answer.first + answer.length - 1) + "/" + std::to_string(size);
}
