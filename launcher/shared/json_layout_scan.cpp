/*
 * Takes a number or a string from the text at position at, and moves at past it only on success. A
 * failed step leaves at where it was, so the caller can hand the same text to the full parser.
 * Strings with an escape, a control byte or a non-ASCII byte are passed to parseJsonDocument, so
 * the JSON parser's rules decide them.
 */
#include "shared/json_layout_scan.h"

#include "shared/json_document.h"

bool JsonLayoutScan::number(std::int64_t& out) {
  const bool negative = at < text.size() && text[at] == '-';
  size_t end = at + (negative ? 1 : 0);
  const size_t first = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const size_t digits = end - first;
  // Eighteen digits keep value below the int64 limit, since 999,999,999,999,999,999 is less than
  // about 9.22e18. "0" alone passes, but "01" and "-0" fail, and "-" alone has no digits; when
  // digits is 0, text[first] is never read.
  if (digits == 0 || digits > 18 || (text[first] == '0' && (digits > 1 || negative))) {
    return false;
  }
  std::int64_t value = 0;
  for (size_t i = first; i < end; ++i) value = value * 10 + (text[i] - '0');
  out = negative ? -value : value;
  at = end;
  return true;
}

namespace {

// Whether the bytes need no reading by the JSON parser: no escape, no control character, nothing
// beyond ASCII.
bool plainJsonText(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte < 0x20 || byte >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool JsonLayoutScan::string(std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  // The first quote after the opening one ends a string without escapes.
  const size_t quote = text.find('"', at + 1);
  if (quote == std::string_view::npos) return false;
  const std::string_view inner = text.substr(at + 1, quote - at - 1);
  // "abc" has no backslash, control byte or non-ASCII byte, so its bytes are taken as they stand,
  // without the parser.
  if (plainJsonText(inner)) {
    out.assign(inner);
    at = quote + 1;
    return true;
  }
  // Otherwise the closing quote is found by skipping the byte after each backslash, so \" does not
  // end the string. Only that quoted span goes to the parser, which must give back a string.
  size_t end = at + 1;
  for (; end < text.size() && text[end] != '"'; ++end) {
    if (text[end] == '\\') ++end;
  }
  if (end >= text.size()) return false;
  const Result<JsonValue> parsed = parseJsonDocument(text.substr(at, end + 1 - at));
  if (!parsed.ok() || !parsed.value.is_string()) return false;
  out = parsed.value.get<std::string>();
  at = end + 1;
  return true;
}
