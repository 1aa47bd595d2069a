#include "shared/json_layout_scan.h"

#include "shared/json_document.h"

bool JsonLayoutScan::number(std::int64_t& out) {
  const bool negative = at < text.size() && text[at] == '-';
  size_t end = at + (negative ? 1 : 0);
  const size_t first = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const size_t digits = end - first;
  if (digits == 0 || digits > 18 || (text[first] == '0' && (digits > 1 || negative))) {
    return false;
  }
  std::int64_t value = 0;
  for (size_t i = first; i < end; ++i) value = value * 10 + (text[i] - '0');
  out = negative ? -value : value;
  at = end;
  return true;
}

bool JsonLayoutScan::string(std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  size_t end = at + 1;
  bool plain = true;
  for (; end < text.size() && text[end] != '"'; ++end) {
    const unsigned char c = static_cast<unsigned char>(text[end]);
    if (c == '\\') {
      plain = false;
      ++end;
    } else if (c < 0x20 || c >= 0x80) {
      plain = false;
    }
  }
  if (end >= text.size()) return false;
  if (plain) {
    out.assign(text.substr(at + 1, end - at - 1));
  } else {
    const Result<JsonValue> parsed = parseJsonDocument(text.substr(at, end + 1 - at));
    if (!parsed.ok() || !parsed.value.is_string()) return false;
    out = parsed.value.get<std::string>();
  }
  at = end + 1;
  return true;
}
