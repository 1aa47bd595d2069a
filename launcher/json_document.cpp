/*
 * Parses JSON text through nlohmann's SAX interface into an ordered_json tree that keeps every
 * object member, duplicates included, and writes trees back with its own writer. Parsing runs
 * parseWith into OrderedBuilder, which keeps a stack of pointers to the containers still open.
 * Writing runs appendValue, which hands each kind of value to its own writer, all appending to one
 * string. Objects are written with sorted keys and only the last of equal keys, except the top
 * level of a record. Integer literals that reach the library's float callback are stored as binary
 * values holding their digits, which the writer emits unchanged.
 */
#include "json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Marks a binary value that holds the digits of an integer too large for 64 bits.
constexpr std::uint64_t bigIntegerSubtype = 0x42;

// Decides from the text alone: "123456789012345678901234" has no '.', 'e' or 'E' and counts as an
// integer; "1.5" and "2e3" do not.
bool isIntegerLiteral(const std::string& raw) {
  return raw.find_first_of(".eE") == std::string::npos;
}

// Builds a JsonValue tree, keeping every object member in document order, duplicates included.
class OrderedBuilder : public nlohmann::json_sax<JsonValue> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return put(JsonValue(nullptr)); }
  bool boolean(bool value) override { return put(JsonValue(value)); }
  bool number_integer(number_integer_t value) override { return put(JsonValue(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(JsonValue(value)); }
  // The library also calls this for an integer literal that fits no 64-bit type, passing its raw
  // text. Such a literal is stored as binary digits so that it is written back byte for byte; a
  // double would lose digits.
  bool number_float(number_float_t value, const string_t& raw) override {
    if (isIntegerLiteral(raw)) {
      return put(
          JsonValue::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), bigIntegerSubtype));
    }
    return put(JsonValue(value));
  }
  bool string(string_t& value) override { return put(JsonValue(std::move(value))); }
  bool binary(binary_t& value) override { return put(JsonValue(std::move(value))); }
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  // The key waits here until its value arrives; place() moves it into the new member, so each key
  // is used once.
  bool key(string_t& name) override {
    pendingKey = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  // A message such as "[json.exception.parse_error.101] parse error ..." keeps only the text after
  // "] "; a message without a bracketed tag is kept whole. Returning false stops the parse.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // The library puts its own exception tag in front; the player sees the sentence only.
    const size_t tagEnd = error.find("] ");
    if (!error.empty() && error[0] == '[' && tagEnd != std::string::npos)
      error.erase(0, tagEnd + 2);
    return false;
  }

 private:
  // Innermost container last. A pointer stays valid because, while a container is open, every new
  // value goes into it or deeper. The vector that holds it therefore does not grow until it is
  // closed and popped.
  std::vector<JsonValue*> open_;
  std::string pendingKey;

  // Places a finished value in the innermost open container, or makes it the root.
  JsonValue* place(JsonValue value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    JsonValue& parent = *open_.back();
    // The returned address is that of the stored element, so an opened container is filled in
    // place.
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Plain vector insertion: ordered_map's own insertion would merge duplicate keys.
    auto& members = static_cast<std::vector<std::pair<const std::string, JsonValue>>&>(
        *parent.get_ptr<JsonValue::object_t*>());
    members.emplace_back(std::move(pendingKey), std::move(value));
    return &members.back().second;
  }
  bool put(JsonValue value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonValue container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

bool startsWithByteOrderMark(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

Result<JsonValue> parseWith(std::string_view text, bool wholeDocument) {
  // Checked before the library sees the text, since the library would otherwise skip the mark.
  if (startsWithByteOrderMark(text)) {
    return failure("invalid character at offset 0: byte-order mark before the value");
  }
  OrderedBuilder builder;
  bool ok = false;
  // With wholeDocument false the library stops after the first value; true makes any non-blank
  // trailing text an error. Exceptions thrown during the parse become failures carrying their
  // message.
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json, wholeDocument);
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
  if (!ok) return failure(builder.error.empty() ? "malformed JSON" : builder.error);
  return std::move(builder.root);
}

// ---- writing ----

void appendEscaped(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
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
    // The lead byte fixes the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation
    // byte (0x80 to 0xBF) as lead gives 0 and is invalid. So are leads from 0xF5 up and sequences
    // cut off by the end of the text.
    bool valid = length > 0 && c < 0xF5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      // Checks the second byte to refuse overlong forms (0xC0, 0xC1, 0xE0 below 0xA0, 0xF0 below
      // 0x90), UTF-16 surrogates (0xED from 0xA0) and code points past U+10FFFF (0xF4 from 0x90).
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
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; clearing bit 0 of the third byte matches both.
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
  // Values from 1e-6 up to but not including 1e21 use fixed notation, others scientific. to_chars
  // without a precision gives the shortest text that reads back as the same double. Zero, negative
  // zero included, takes the fixed form.
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // "1e-07" is written "1e-7"; a positive exponent keeps its two digits.
  const size_t n = text.size();
  // Only a two-digit negative exponent with a leading zero is shortened; "1e+21" and "1e-300" stay
  // as they are.
  if (scientific && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

void appendValue(std::string& out, const JsonValue& value, bool indented, int depth);

void appendNewline(std::string& out, bool indented, int depth) {
  if (!indented) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// An object's members as the writer takes them: each key with the value it names, not copied.
using MemberList = std::vector<std::pair<std::string_view, const JsonValue*>>;

// The pointers refer into object and stay valid only while it is unchanged.
MemberList storedMembers(const JsonValue& object) {
  MemberList members;
  for (const auto& [key, value] : object.get_ref<const JsonValue::object_t&>()) {
    members.emplace_back(key, &value);
  }
  return members;
}

// Sorted by key, byte by byte; of two equal keys the later one stays.
MemberList sortedMembers(const JsonValue& object) {
  MemberList members = storedMembers(object);
  // Stable, so equal keys keep document order. The loop then drops a member whenever the next one
  // has the same key. {"b":1,"a":2,"b":3} gives a:2 then b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MemberList kept;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    kept.push_back(members[i]);
  }
  return kept;
}

void appendMembers(std::string& out, const MemberList& members, bool indented, int depth) {
  // An empty object is "{}" with no line break inside, indented or not.
  if (members.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendNewline(out, indented, depth + 1);
    appendEscaped(out, key);
    out += indented ? ": " : ":";
    appendValue(out, *member, indented, depth + 1);
  }
  appendNewline(out, indented, depth);
  out.push_back('}');
}

void appendObject(std::string& out, const JsonValue& value, bool indented, int depth) {
  appendMembers(out, sortedMembers(value), indented, depth);
}

void appendArray(std::string& out, const JsonValue& value, bool indented, int depth) {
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
    case nlohmann::json::value_t::binary: {
      // Written as raw bytes without quotes, which puts back the digits the builder stored.
      const auto& digits = value.get_binary();
      out.append(digits.begin(), digits.end());
      break;
    }
    case nlohmann::json::value_t::object:
      appendObject(out, value, indented, depth);
      break;
    case nlohmann::json::value_t::array:
      appendArray(out, value, indented, depth);
      break;
  }
}

}  // namespace

Result<JsonValue> parseJsonDocument(std::string_view text) {
  return parseWith(text, true);
}

Result<JsonValue> parseFirstJsonValue(std::string_view text) {
  return parseWith(text, false);
}

std::string writeJsonIndented(const JsonValue& value) {
  std::string out;
  appendValue(out, value, true, 0);
  return out;
}

std::string writeJsonRecordIndented(const JsonValue& record) {
  std::string out;
  // Only the top level keeps stored order and duplicates; nested objects go through appendValue
  // and are sorted. get_ref throws when record is not an object.
  appendMembers(out, storedMembers(record), true, 0);
  return out;
}

std::string writeJsonCompact(const JsonValue& value) {
  std::string out;
  appendValue(out, value, false, 0);
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Only ASCII A to Z are folded; every other byte must match exactly, so "Game_Port" equals
  // "game_port".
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
    // The library stores non-negative integer literals as unsigned, so 5 arrives here. Values
    // above INT64_MAX are refused and out is left as it was. Floats such as 5.0 are refused as
    // well.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

bool readValue(const JsonValue& value, std::string& out) {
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
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  // The whole list is scanned so that, of duplicate keys, the last wins. A missing key or a
  // non-object gives nullptr.
  for (const auto& [name, value] : object.get_ref<const JsonValue::object_t&>()) {
    if (name == key) found = &value;
  }
  return found;
}

void setMember(JsonValue& object, const std::string& key, JsonValue value) {
  auto& members = object.get_ref<JsonValue::object_t&>();
  // ordered_map's erase by key removes one match per call, so the loop clears every duplicate. The
  // new member then goes at the end.
  while (members.erase(key) > 0) {
  }
  members.emplace(key, std::move(value));
}
