/*
 * Parses JSON through a SAX builder that keeps every object member in document order, duplicates
 * included. Integers that no 64-bit number holds, and "-0", are stored as binary values carrying
 * their digits, so they are written back unchanged. The writer recurses over the tree: objects are
 * sorted by key with the later of equal keys kept (except a record's top level), strings are
 * escaped with their UTF-8 checked, and doubles go through to_chars. Typed reads, case-insensitive
 * key matching, member lookup and event-stream field takes all work on these same values and
 * events.
 */
#include "shared/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Marks a binary value that holds an integer literal as written, for the integers that no 64-bit
// number keeps: those too large, and "-0", which as an integer would be written back as 0.
constexpr std::uint64_t integerLiteralSubtype = 0x42;
// readValue compares a binary value's bytes against this and reads the literal back as 0.
constexpr std::string_view negativeZero = "-0";

bool isIntegerLiteral(const std::string& raw) {
  // The library reports an integer too big for 64 bits as a float with its raw text, so a literal
  // with no point or exponent, such as "18446744073709551616", is one of those.
  return raw.find_first_of(".eE") == std::string::npos;
}

JsonValue integerLiteral(std::string_view digits) {
  // The digits are copied byte for byte, so writing the binary's bytes reproduces the literal
  // exactly.
  return JsonValue::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                           integerLiteralSubtype);
}

std::string_view binaryText(const JsonValue& value) {
  const auto& bytes = value.get_binary();
  // The view points into the value's own storage and is valid only while that value is alive and
  // unchanged.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Builds a JsonValue tree, keeping every object member in document order, duplicates included.
struct OrderedBuilder {
  JsonValue root;

  bool null() { return put(JsonValue(nullptr)); }
  bool boolean(bool value) { return put(JsonValue(value)); }
  // The library hands literals without a minus sign over as unsigned, so a zero here was "-0".
  bool number_integer(JsonValue::number_integer_t value) {
    return put(value == 0 ? integerLiteral(negativeZero) : JsonValue(value));
  }
  bool number_unsigned(JsonValue::number_unsigned_t value) { return put(JsonValue(value)); }
  bool number_float(JsonValue::number_float_t value, const JsonValue::string_t& raw) {
    // "1e3" contains an 'e' and stays the double 1000; "99999999999999999999" has neither and is
    // kept as its digits.
    if (isIntegerLiteral(raw)) return put(integerLiteral(raw));
    return put(JsonValue(value));
  }
  bool string(JsonValue::string_t& value) { return put(JsonValue(std::move(value))); }
  bool binary(JsonValue::binary_t& value) { return put(JsonValue(std::move(value))); }
  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool key(JsonValue::string_t& name) {
    // The name waits here until the member's value arrives and place() pairs the two.
    pendingKey = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() { return close(); }

 private:
  // Each open container, in nesting order. The pointers stay valid because only the innermost
  // container gains elements while it is open; its ancestors grow again only after it closes.
  std::vector<JsonValue*> open_;
  std::string pendingKey;

  // Places a finished value in the innermost open container, or makes it the root.
  JsonValue* place(JsonValue value) {
    // With nothing open, the value is the whole document: a top-level scalar or the outermost
    // container.
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    JsonValue& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Plain vector insertion: ordered_map's own insertion would merge duplicate keys.
    auto& members = static_cast<std::vector<std::pair<const std::string, JsonValue>>&>(
        *parent.get_ptr<JsonValue::object_t*>());
    // ordered_map derives from a vector of key/value pairs, so the cast reaches that storage; the
    // moved-from pendingKey is overwritten by the next key event.
    members.emplace_back(std::move(pendingKey), std::move(value));
    // The new slot's address is returned so that open() can track a container placed here.
    return &members.back().second;
  }
  bool put(JsonValue value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonValue container) {
    // The container is placed in its parent first and its address pushed afterwards, so later
    // values land inside it.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

bool startsWithByteOrderMark(std::string_view text) {
  // The UTF-8 byte-order mark is EF BB BF; refusedStart rejects a document that begins with it.
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

Result<JsonValue> parseWith(std::string_view text, bool wholeDocument) {
  OrderedBuilder builder;
  // readJsonEvents wraps the builder in Limited, so the depth and byte-order-mark rules apply; on
  // failure the partial tree is discarded.
  if (Status error = readJsonEvents(text, builder, wholeDocument); !error.ok()) return error;
  return std::move(builder.root);
}

// ---- writing ----

// An ASCII byte that is written as it is.
bool standsForItself(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendEscaped(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A run of bytes written as they are goes in at once: names and digests are nothing else.
    size_t plainEnd = i;
    while (plainEnd < text.size() && standsForItself(text[plainEnd])) ++plainEnd;
    if (plainEnd > i) {
      out.append(text.data() + i, plainEnd - i);
      i = plainEnd;
      continue;
    }
    if (c < 0x80) {
      // Only ASCII that needs escaping reaches here: the quote, the backslash, control bytes, and
      // <, > or &.
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copied when valid; an invalid byte becomes U+FFFD so the file stays
    // readable; the line and paragraph separators are escaped for script-safe output.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Lead bytes from 0xF5 would encode past U+10FFFF, and a sequence cut short by the end of the
    // text is invalid.
    bool valid = length > 0 && c < 0xF5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      // Rejects overlong forms (C0, C1, E0 below A0, F0 below 90), UTF-16 surrogates (ED from A0)
      // and code points above U+10FFFF (F4 from 90).
      if ((c == 0xC0 || c == 0xC1) || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
          (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) {
        valid = false;
      }
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; masking the low bit matches both in one test.
    if (c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double value) {
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-6 up to just below 1e21 are written in fixed notation, the rest in
  // scientific. With no precision given, to_chars gives the shortest text that reads back as the
  // same double, e.g. 0.1 as "0.1".
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // "1e-07" is written "1e-7"; a positive exponent keeps its two digits.
  const size_t n = text.size();
  // Only a two-digit exponent that starts with 0 is trimmed: "1e-07" loses its 0, while "1e-100"
  // and "1e+21" stay as they are.
  if (scientific && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

void appendValue(std::string& out, const JsonValue& value, bool indented, int depth);

void appendNewline(std::string& out, bool indented, int depth) {
  if (!indented) return;
  out.push_back('\n');
  // Two spaces per level; compact output adds no line breaks at all.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// An object's members as the writer takes them: each key with the value it names, not copied.
using MemberList = std::vector<std::pair<std::string_view, const JsonValue*>>;

MemberList storedMembers(const JsonValue& object) {
  MemberList members;
  for (const auto& [key, value] : object.get_ref<const JsonValue::object_t&>()) {
    // These are pointers into the object's storage, so the list is valid only while the object is
    // unchanged.
    members.emplace_back(key, &value);
  }
  return members;
}

// Sorted by key, byte by byte; of two equal keys the later one stays.
MemberList sortedMembers(const JsonValue& object) {
  MemberList members = storedMembers(object);
  // stable_sort keeps equal keys in document order, so the last entry of each run is the later
  // member: {"b":1,"a":2,"b":3} gives a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MemberList kept;
  for (size_t i = 0; i < members.size(); ++i) {
    // An entry is skipped when the next one has the same key, so only the last of each run of
    // duplicates is written.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    kept.push_back(members[i]);
  }
  return kept;
}

void appendMembers(std::string& out, const MemberList& members, bool indented, int depth) {
  // An empty object is written as {} on one line, even when indented.
  if (members.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    // Each member starts on its own line one level deeper; the closing brace goes back to this
    // object's level.
    appendNewline(out, indented, depth + 1);
    appendEscaped(out, key);
    out += indented ? ": " : ":";
    appendValue(out, *member, indented, depth + 1);
  }
  appendNewline(out, indented, depth);
  out.push_back('}');
}

void appendObject(std::string& out, const JsonValue& value, bool indented, int depth) {
  // Every object reached through appendValue goes through the sorted list, so only a record's top
  // level keeps its stored order.
  appendMembers(out, sortedMembers(value), indented, depth);
}

void appendArray(std::string& out, const JsonValue& value, bool indented, int depth) {
  // An empty array is written as [] on one line, even when indented.
  if (value.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const JsonValue& element : value) {
    if (!first) out.push_back(',');
    first = false;
    appendNewline(out, indented, depth + 1);
    appendValue(out, element, indented, depth + 1);
  }
  appendNewline(out, indented, depth);
  out.push_back(']');
}

void appendValue(std::string& out, const JsonValue& value, bool indented, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value is written as null wherever the writer reaches one.
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      appendDouble(out, value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendEscaped(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      // Binary values are written as their bytes, unquoted, so the builder's integer literals come
      // back as the digits read, e.g. -0 as -0.
      out += binaryText(value);
      break;
    case nlohmann::json::value_t::object:
      appendObject(out, value, indented, depth);
      break;
    case nlohmann::json::value_t::array:
      appendArray(out, value, indented, depth);
      break;
  }
}

}  // namespace

namespace jsonEventDetail {

Status refusedStart(std::string_view text) {
  // Only a leading UTF-8 byte-order mark is refused here; everything else is left to the parser.
  if (startsWithByteOrderMark(text)) {
    return failure("invalid character at offset 0: byte-order mark before the value");
  }
  return std::nullopt;
}

std::string parseErrorText(const nlohmann::detail::exception& error) {
  // nlohmann messages begin with a tag such as "[json.exception.parse_error.101] ", and everything
  // up to and including "] " is removed.
  std::string text = error.what();
  // The library puts its own exception tag in front; the player sees the sentence only.
  const size_t tagEnd = text.find("] ");
  // A message that has no opening bracket or no "] " is kept whole.
  if (!text.empty() && text[0] == '[' && tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
  return text;
}

// Copying, comparing and writing a value recurse once per level, so a document from outside may
// not choose how deep they go: 512 levels is far beyond any record and well within every stack.
std::string tooDeepText() {
  // The number comes from deepestNesting, so the message follows the limit that Limited enforces.
  return "parse error: nesting deeper than " + std::to_string(deepestNesting) + " levels";
}

}  // namespace jsonEventDetail

Result<JsonValue> parseJsonDocument(std::string_view text) {
  // With wholeDocument set, the parser rejects anything but white space after the value.
  return parseWith(text, true);
}

Result<JsonValue> parseFirstJsonValue(std::string_view text) {
  // With wholeDocument clear, parsing stops after the first value and the trailing bytes are never
  // examined.
  return parseWith(text, false);
}

std::string writeJsonIndented(const JsonValue& value) {
  std::string out;
  appendValue(out, value, true, 0);
  return out;
}

std::string writeJsonRecordIndented(const JsonValue& record) {
  std::string out;
  // The top-level members go unsorted with their duplicates, while nested objects are still
  // sorted; record must be an object, or get_ref throws.
  appendMembers(out, storedMembers(record), true, 0);
  return out;
}

std::string writeJsonCompact(const JsonValue& value) {
  std::string out;
  appendValue(out, value, false, 0);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  appendEscaped(out, text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Only the ASCII letters A to Z are folded; every other byte must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readValue(const JsonValue& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Unsigned values above INT64_MAX do not fit and leave out unchanged, so 9223372036854775808
    // is refused.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  // The "-0" literal reads as 0; a binary that holds an integer too large for 64 bits matches no
  // branch and is refused.
  if (value.is_binary() && binaryText(value) == negativeZero) {
    out = 0;
    return true;
  }
  // Floats and every other kind are refused, so 2.0 does not read as 2.
  return false;
}

bool readValue(const JsonValue& value, std::string& out) {
  // There is no conversion between kinds: a number does not read as a string.
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool readValue(const JsonValue& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

const JsonValue* lastMember(const JsonValue& object, std::string_view key) {
  // Keys are compared exactly, letter case included, and every member is scanned so that the later
  // duplicate wins.
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, value] : object.get_ref<const JsonValue::object_t&>()) {
    if (name == key) found = &value;
  }
  return found;
}

void setMember(JsonValue& object, const std::string& key, JsonValue value) {
  // get_ref throws if object is not an object.
  auto& members = object.get_ref<JsonValue::object_t&>();
  // ordered_map's erase by key removes one match per call, so the loop repeats until every
  // duplicate is gone.
  while (members.erase(key) > 0) {
  }
  // With no member of that key left, the new one is appended at the end of the stored order.
  members.emplace(key, std::move(value));
}

// ---- records read as events ----

bool takeStreamValue(StreamValue& value, std::string& field) {
  // Only a string event fits, and its text is moved out of the event's string rather than copied.
  if (value.kind != StreamKind::text) return false;
  field = std::move(*value.text);
  return true;
}

bool takeStreamValue(StreamValue& value, std::int64_t& field) {
  // Only whole numbers within int64 arrive as wholeNumber, because StreamValues marks larger ones
  // as other.
  if (value.kind != StreamKind::wholeNumber) return false;
  field = value.number;
  return true;
}

bool takeStreamValue(StreamValue& value, std::uint64_t& field) {
  if (value.kind != StreamKind::wholeNumber) return false;
  // Negatives become 0 rather than wrapping: -5 cast straight across would give
  // 18446744073709551611.
  field = value.number > 0 ? static_cast<std::uint64_t>(value.number) : 0;
  return true;
}
