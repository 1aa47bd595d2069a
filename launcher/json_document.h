// JSON reading and writing with the launcher's rules, over nlohmann-json.
//
// Reading keeps objects in document order with every member, duplicates included, so that
// records can apply members in order and maps can let the later of two equal keys win. An integer
// too large for 64 bits, and -0, keep their digits, so that they are written back unchanged.
// Arrays and objects nested more than 512 deep make any document not well-formed.
// Writing sorts object keys by byte value, escapes "<", ">" and "&", and writes numbers in the
// shortest form that reads back as the same value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

using JsonValue = nlohmann::ordered_json;

// A whole document; anything but white space after the value, or a leading byte-order mark,
// makes it not well-formed.
Result<JsonValue> parseJsonDocument(std::string_view text);

// The first JSON value of a stream; whatever follows it is not looked at.
Result<JsonValue> parseFirstJsonValue(std::string_view text);

// Two blanks per level, one member or element per line, no final line break.
std::string writeJsonIndented(const JsonValue& value);

// A record: as writeJsonIndented, but the object's own members stay in their stored order.
std::string writeJsonRecordIndented(const JsonValue& record);

// No blanks at all.
std::string writeJsonCompact(const JsonValue& value);

// ---- reading as events ----

namespace jsonEventDetail {

constexpr size_t deepestNesting = 512;
Status refusedStart(std::string_view text);
std::string parseErrorText(const nlohmann::detail::exception& error);
std::string tooDeepText();

// Holds the events to the reader's limits and keeps the library's message when it stops.
template <typename Events>
struct Limited {
  Events& events;
  size_t depth = 0;
  std::string error;

  explicit Limited(Events& wrapped) : events(wrapped) {}

  bool null() { return events.null(); }
  bool boolean(bool value) { return events.boolean(value); }
  bool number_integer(JsonValue::number_integer_t value) { return events.number_integer(value); }
  bool number_unsigned(JsonValue::number_unsigned_t value) { return events.number_unsigned(value); }
  bool number_float(JsonValue::number_float_t value, const JsonValue::string_t& raw) {
    return events.number_float(value, raw);
  }
  bool string(JsonValue::string_t& value) { return events.string(value); }
  bool binary(JsonValue::binary_t& value) { return events.binary(value); }
  bool key(JsonValue::string_t& name) { return events.key(name); }
  bool start_object(std::size_t size) { return deeper() && events.start_object(size); }
  bool end_object() {
    --depth;
    return events.end_object();
  }
  bool start_array(std::size_t size) { return deeper() && events.start_array(size); }
  bool end_array() {
    --depth;
    return events.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = parseErrorText(ex);
    return false;
  }

 private:
  bool deeper() {
    if (depth == deepestNesting) {
      error = tooDeepText();
      return false;
    }
    ++depth;
    return true;
  }
};

}  // namespace jsonEventDetail

// Hands the text's JSON to events as nlohmann's SAX interface names them (null, boolean,
// number_integer, number_unsigned, number_float, string, binary, key, start_object, end_object,
// start_array, end_array), under the reader's rules: a leading byte-order mark, or nesting deeper
// than 512 levels, is not well-formed. For decoders whose memory must follow what they keep
// rather than the size of the document. An event that returns false stops the reading as
// malformed. Only the first value is read unless wholeDocument is set.
template <typename Events>
Status readJsonEvents(std::string_view text, Events& events, bool wholeDocument) {
  if (Status refused = jsonEventDetail::refusedStart(text)) return refused;
  jsonEventDetail::Limited<Events> limited(events);
  bool ok = false;
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &limited,
                              nlohmann::json::input_format_t::json, wholeDocument);
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
  if (!ok) return failure(limited.error.empty() ? "malformed JSON" : limited.error);
  return std::nullopt;
}

// Calls apply(fieldIndex, value) for each member of an object, in document order, whose key names
// one of the fields: the field with exactly that key, else one whose key differs only in letter
// case. Members that match no field are passed over; a value that is not an object has none.
void forEachRecordMember(const JsonValue& object, std::initializer_list<std::string_view> fieldKeys,
                         const std::function<void(size_t, const JsonValue&)>& apply);

// True when a key names a field: the same letters, letter case aside.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Typed reads of one member: true and the value when it fits, false (field unchanged) when not.
bool readInt64(const JsonValue& value, int64_t& out);
bool readText(const JsonValue& value, std::string& out);
bool readBool(const JsonValue& value, bool& out);

// The members of an object with the later of two equal keys winning; empty for other values.
std::map<std::string, JsonValue> objectMembers(const JsonValue& object);
