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

// Calls apply(fieldIndex, value) for each member of an object, in document order, whose key names
// one of the fields: the field with exactly that key, else one whose key differs only in letter
// case. Members that match no field are passed over; a value that is not an object has none.
void forEachRecordMember(const JsonValue& object, std::initializer_list<std::string_view> fieldKeys,
                         const std::function<void(size_t, const JsonValue&)>& apply);

// Typed reads of one member: true and the value when it fits, false (field unchanged) when not.
bool readInt64(const JsonValue& value, int64_t& out);
bool readText(const JsonValue& value, std::string& out);
bool readBool(const JsonValue& value, bool& out);

// The members of an object with the later of two equal keys winning; empty for other values.
std::map<std::string, JsonValue> objectMembers(const JsonValue& object);
