// Reads a JSON text laid out byte for byte as this system's own writers lay it out, at the speed
// of its bytes, for texts that are read far more often than they change. Each step takes only
// what it is sure of and says false otherwise; the caller then hands the whole text to the reader
// of JSON events, which gives the same result or the refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct JsonLayoutScan {
  std::string_view text;
  std::size_t at = 0;

  // The exact bytes next, then taken.
  bool literal(std::string_view expected) {
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
  }

  // A whole number of at most 18 digits without a leading zero, nor "-0": one that the reader of
  // events reads as the same number.
  bool number(std::int64_t& out);

  // A string; one with an escape or a byte beyond ASCII is read by the JSON parser on its own,
  // so that its rules decide what it holds, or that it is not a string.
  bool string(std::string& out);
};
