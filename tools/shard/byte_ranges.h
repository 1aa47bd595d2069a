// Which bytes of a file a Range header asks for, decided as static web servers decide it, so
// that a resumed download behaves the same against the service and against nginx.
#pragma once

#include <cstdint>
#include <string>

struct RangeAnswer {
  enum class Kind {
    whole,         // no range, or one a server may pass over: another unit, several ranges
    part,          // 206 with these bytes
    unsatisfiable  // 416: the range starts at or past the end, or reads backwards
  };
  Kind kind = Kind::whole;
  uint64_t first = 0;
  uint64_t length = 0;
};

RangeAnswer answerRange(const std::string& rangeHeader, uint64_t size);

// "bytes FIRST-LAST/SIZE" for a part, "bytes */SIZE" for an unsatisfiable range.
std::string contentRangeText(const RangeAnswer& answer, uint64_t size);
