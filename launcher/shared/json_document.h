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
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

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

// A string as the writer writes one, quotation marks included, appended to out: at most six bytes
// for each byte of text, and two more.
void appendJsonString(std::string& out, std::string_view text);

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
  if (Status refused = jsonEventDetail::refusedStart(text); !refused.ok()) return refused;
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

// Typed reads of one value: true and the value when it fits, false (out unchanged) when not.
bool readValue(const JsonValue& value, std::int64_t& out);
bool readValue(const JsonValue& value, std::string& out);
bool readValue(const JsonValue& value, bool& out);

// ---- records ----

// One field of a record: the key it is stored under, and how a member's value goes into the
// record. The error of a value that the field refuses ends the decoding.
template <typename Record>
struct RecordField {
  std::string_view key;
  Status (*apply)(std::string_view key, const JsonValue& value, Record& record);
  // For a record that is also written and compared by its table (encodeFields, sameFields): the
  // member's value as it is written, and whether two records hold the same.
  void (*write)(const Record& record, JsonValue& value) = nullptr;
  bool (*same)(const Record& a, const Record& b) = nullptr;
};

// True when the two keys differ at most in the letter case of A to Z.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Applies each member of an object, in document order, to the field that its key names: the field
// with exactly that key, else one whose key differs only in letter case. Members that name no
// field are passed over; a value that is not an object has none.
template <typename Record, size_t fieldCount>
Status decodeRecord(const JsonValue& object, const RecordField<Record> (&fields)[fieldCount],
                    Record& record) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, value] : object.items()) {
    const RecordField<Record>* named = nullptr;
    for (const RecordField<Record>& field : fields) {
      if (field.key == key) {
        named = &field;
        break;
      }
      if (!named && equalIgnoringCase(field.key, key)) named = &field;
    }
    if (!named) continue;
    if (Status refused = named->apply(named->key, value, record); !refused.ok()) return refused;
  }
  return std::nullopt;
}

// The record type and the field type of a pointer to a record's field.
template <typename>
struct FieldPointer;
template <typename Record, typename Field>
struct FieldPointer<Field Record::*> {
  using RecordType = Record;
  using FieldType = Field;
};

// For a RecordField: a value of the wrong type, or null, leaves the field unchanged.
template <auto field>
Status leaveWrongType(std::string_view, const JsonValue& value,
                      typename FieldPointer<decltype(field)>::RecordType& record) {
  readValue(value, record.*field);
  return std::nullopt;
}

// What a field of each type must hold, for the error of a value that does not fit.
inline const char* expectedKind(const std::string&) {
  return "a string";
}
inline const char* expectedKind(const std::int64_t&) {
  return "a whole number";
}
inline const char* expectedKind(const std::uint64_t&) {
  return "a whole number";
}
inline const char* expectedKind(const bool&) {
  return "true or false";
}

// For a RecordField: null leaves the field unchanged, any other value of the wrong type is the
// error '"key" is not a string' (or the kind of the field's type).
template <auto field>
Status refuseWrongType(std::string_view key, const JsonValue& value,
                       typename FieldPointer<decltype(field)>::RecordType& record) {
  if (value.is_null() || readValue(value, record.*field)) return std::nullopt;
  return failure("\"" + std::string(key) + "\" is not " + expectedKind(record.*field));
}

// For a field table: the member's value as it is written, and the test of two records for the
// same member value.
template <auto field>
void writeMember(const typename FieldPointer<decltype(field)>::RecordType& record,
                 JsonValue& value) {
  value = record.*field;
}
template <auto field>
bool sameMember(const typename FieldPointer<decltype(field)>::RecordType& a,
                const typename FieldPointer<decltype(field)>::RecordType& b) {
  return a.*field == b.*field;
}

// A field stored straight from one member, read as leaveWrongType reads it, written and compared
// as the member's value: a record of such fields is named once, in its table.
template <auto field>
constexpr RecordField<typename FieldPointer<decltype(field)>::RecordType> memberLeavingWrongType(
    std::string_view key) {
  return {key, leaveWrongType<field>, writeMember<field>, sameMember<field>};
}

// The record as an object with one member per field that has a write, in the table's order. Any
// table whose fields have a key and a write will do.
template <typename Field, size_t fieldCount, typename Record>
JsonValue encodeFields(const Field (&fields)[fieldCount], const Record& record) {
  JsonValue object = JsonValue::object();
  for (const Field& field : fields) {
    if (!field.write) continue;
    JsonValue value;
    field.write(record, value);
    // A write that leaves the value discarded writes no member: an optional field left empty.
    if (!value.is_discarded()) object[std::string(field.key)] = std::move(value);
  }
  return object;
}

// True when the two records hold the same in every field of the table.
template <typename Record, size_t fieldCount>
bool sameFields(const RecordField<Record> (&fields)[fieldCount], const Record& a, const Record& b) {
  for (const RecordField<Record>& field : fields) {
    if (!field.same(a, b)) return false;
  }
  return true;
}

// ---- records read as events ----

// The kinds of JSON value that the fields of a record read as events tell apart.
enum class StreamKind { null, text, wholeNumber, object, array, other };

// A value as the events hand it to a field: its kind, with its text or whole number.
struct StreamValue {
  StreamKind kind = StreamKind::other;
  JsonValue::string_t* text = nullptr;
  std::int64_t number = 0;
};

// How a value of the events goes into a field of each type: false, the field unchanged, when it
// does not fit. A count of bytes takes a number below 1 as 0, none.
bool takeStreamValue(StreamValue& value, std::string& field);
bool takeStreamValue(StreamValue& value, std::int64_t& field);
bool takeStreamValue(StreamValue& value, std::uint64_t& field);

// The events of nlohmann's SAX interface folded into one call per value, Reader::value(
// StreamValue); the reader keeps key, end_object and end_array. A whole number beyond 64 bits,
// a fraction or an exponent is of no kind a field takes.
template <typename Reader>
struct StreamValues {
  bool null() { return reader().value({StreamKind::null}); }
  bool boolean(bool) { return reader().value({StreamKind::other}); }
  bool number_integer(JsonValue::number_integer_t number) {
    return reader().value({StreamKind::wholeNumber, nullptr, number});
  }
  bool number_unsigned(JsonValue::number_unsigned_t number) {
    if (number > static_cast<JsonValue::number_unsigned_t>(INT64_MAX)) {
      return reader().value({StreamKind::other});
    }
    return reader().value({StreamKind::wholeNumber, nullptr, static_cast<std::int64_t>(number)});
  }
  bool number_float(JsonValue::number_float_t, const JsonValue::string_t&) {
    return reader().value({StreamKind::other});
  }
  bool string(JsonValue::string_t& text) { return reader().value({StreamKind::text, &text}); }
  bool binary(JsonValue::binary_t&) { return reader().value({StreamKind::other}); }
  bool start_object(std::size_t) { return reader().value({StreamKind::object}); }
  bool start_array(std::size_t) { return reader().value({StreamKind::array}); }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
};

// One member of a record read as events: its key, how its value goes into the record, and how it
// is written (none for a record that is not written through its table). Keys match without
// regard to letter case. A take of none marks a member that the reader descends into itself.
template <typename Record>
struct StreamField {
  std::string_view key;
  // Null leaves the field as it was; any other value of the wrong type is the error that ends
  // the decoding, '"key" is not a string' (or the kind of the field's type).
  Status (*take)(std::string_view key, StreamValue& value, Record& record);
  void (*write)(const Record& record, JsonValue& value) = nullptr;
};

template <typename Field>
Status takeStreamField(std::string_view key, StreamValue& value, Field& field) {
  if (value.kind == StreamKind::null || takeStreamValue(value, field)) return std::nullopt;
  return failure("\"" + std::string(key) + "\" is not " + expectedKind(field));
}

template <auto field>
Status takeStreamMember(std::string_view key, StreamValue& value,
                        typename FieldPointer<decltype(field)>::RecordType& record) {
  return takeStreamField(key, value, record.*field);
}

// A field read and written straight from one member.
template <auto field>
constexpr StreamField<typename FieldPointer<decltype(field)>::RecordType> streamMember(
    std::string_view key) {
  return {key, takeStreamMember<field>, writeMember<field>};
}

// The field of the table that the key names, without regard to letter case; none for no field.
template <typename Record, size_t fieldCount>
const StreamField<Record>* streamFieldNamed(const StreamField<Record> (&fields)[fieldCount],
                                            std::string_view key) {
  for (const StreamField<Record>& field : fields) {
    if (equalIgnoringCase(key, field.key)) return &field;
  }
  return nullptr;
}

// ---- free-form objects, whose members keep every key as written ----

// The value of the later of the members with exactly that key; none for no such member or a value
// that is not an object.
const JsonValue* lastMember(const JsonValue& object, std::string_view key);

// Gives the object's member of that key the value, as the only member with that key.
void setMember(JsonValue& object, const std::string& key, JsonValue value);
