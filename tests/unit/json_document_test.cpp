/*
 * Checks both sides of the JSON layer. parseJsonDocument takes exactly one well-formed document,
 * and parseFirstJsonValue takes the first value of a longer text. writeJsonCompact and
 * writeJsonIndented give one canonical text per value, with the shortest number forms, byte-sorted
 * keys and escaped markup. decodeRecord hands each member to the handler of the field it matches,
 * and readValue fills a typed target only when the value fits.
 */
#include "shared/json_document.h"

#include <gtest/gtest.h>

namespace {

// The parse check does not stop the test, so a failed parse is reported and whatever value came
// back is still written.
std::string roundTrip(const std::string& document) {
  const Result<JsonValue> parsed = parseJsonDocument(document);
  EXPECT_TRUE(parsed.ok()) << document;
  return writeJsonCompact(parsed.value);
}

// 9007199254740993 is one more than 2^53, past the whole numbers a double holds exactly, and the
// 30-digit values exceed 64 bits, yet all come back digit for digit; negative zero keeps its sign,
// and exponent form starts at 1e21.
TEST(JsonWriter, WritesNumbersInTheirShortestForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1.5e-7", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"123456789.125", "123456789.125"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(JsonWriter, EscapesMarkupCharactersAndControls) {
  EXPECT_EQ(writeJsonCompact(JsonValue("a<b>&c")), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(writeJsonCompact(JsonValue("C:\\UO \"x\"")), R"("C:\\UO \"x\"")");
  EXPECT_EQ(writeJsonCompact(JsonValue(std::string("\n\r\t\x01\x1f", 5))),
            R"("\n\r\t\u0001\u001f")");
  EXPECT_EQ(writeJsonCompact(JsonValue("\xc3\xa5\xe2\x80\xa8")), "\"\xc3\xa5\\u2028\"");
  EXPECT_EQ(writeJsonCompact(JsonValue("a\xff")), R"("a\ufffd")");
}

TEST(JsonWriter, SortsKeysByByteAndIndentsByTwo) {
  const Result<JsonValue> parsed =
      parseJsonDocument(R"({"b":[1,{"z":1,"Z":2}],"a":{},"\u00e5":[],"B":null,"b2":true})");
  ASSERT_TRUE(parsed.ok());
  // Keys sort by raw bytes, so uppercase B precedes lowercase a and the two-byte key comes last;
  // empty containers stay on one line.
  EXPECT_EQ(writeJsonIndented(parsed.value),
            "{\n"
            "  \"B\": null,\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"Z\": 2,\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"b2\": true,\n"
            "  \"\xc3\xa5\": []\n"
            "}");
  EXPECT_EQ(writeJsonCompact(parsed.value),
            R"({"B":null,"a":{},"b":[1,{"Z":2,"z":1}],"b2":true,"å":[]})");
}

TEST(JsonWriter, LaterOfTwoEqualKeysWins) {
  EXPECT_EQ(roundTrip(R"({"k":1,"k":2})"), R"({"k":2})");
}

TEST(JsonReader, RejectsWhatIsNotOneWellFormedDocument) {
  // Refused in turn: empty or blank text, an unclosed object, trailing text, a trailing comma, a
  // leading byte-order mark, single quotes, and a number too large for a double.
  for (const char* bad : {"", "   ", "{", "{} x", "[1,]", "\xEF\xBB\xBF{}", "{'a':1}", "1e400"}) {
    EXPECT_FALSE(parseJsonDocument(bad).ok()) << bad;
  }
  EXPECT_TRUE(parseJsonDocument(" {}\n\t").ok());
}

TEST(JsonReader, StreamReadTakesTheFirstValueOnly) {
  const Result<JsonValue> first = parseFirstJsonValue(R"({"a":1} trailing {"b":2})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(writeJsonCompact(first.value), R"({"a":1})");
  EXPECT_FALSE(parseFirstJsonValue("").ok());
  EXPECT_FALSE(parseFirstJsonValue("\xEF\xBB\xBF{}").ok());
  EXPECT_FALSE(parseFirstJsonValue("<html>").ok());
}

TEST(JsonReader, ErrorTextIsTheLibrarySentence) {
  const Result<JsonValue> parsed = parseJsonDocument("Not Found");
  ASSERT_FALSE(parsed.ok());
  // rfind from position 0 can only match at 0, so this checks that the message begins with the
  // phrase.
  EXPECT_EQ(parsed.error->message.rfind("parse error", 0), 0u) << parsed.error->message;
}

// A record that notes each member as it is applied: the key of the field it went to, and its
// value.
struct SeenMembers {
  std::vector<std::pair<std::string, std::string>> applied;
};

Status noteMember(std::string_view key, const JsonValue& value, SeenMembers& seen) {
  seen.applied.emplace_back(key, writeJsonCompact(value));
  return std::nullopt;
}

TEST(RecordMembers, ExactKeyFirstThenAnyCaseInDocumentOrder) {
  const Result<JsonValue> parsed =
      parseJsonDocument(R"({"NAME":"a","other":1,"name":"b","Name":"c","size":2})");
  ASSERT_TRUE(parsed.ok());
  const RecordField<SeenMembers> fields[] = {{"name", noteMember}, {"size", noteMember}};
  SeenMembers seen;
  // Every key that differs from name only in letter case reaches the name handler, in the order
  // the keys stand; other matches no field and is skipped.
  EXPECT_TRUE(decodeRecord(parsed.value, fields, seen).ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"name", "\"a\""}, {"name", "\"b\""}, {"name", "\"c\""}, {"size", "2"}};
  EXPECT_EQ(seen.applied, expected);
}

TEST(RecordMembers, TypedReadsRefuseValuesThatDoNotFit) {
  std::int64_t number = 7;
  for (const char* bad : {"\"1\"", "true", "1.0", "1e2", "9223372036854775808", "null", "[]", "{}",
                          "123456789012345678901234567890"}) {
    EXPECT_FALSE(readValue(parseJsonDocument(bad).value, number)) << bad;
  }
  // None of the refused reads wrote to number, so it still holds its starting value.
  EXPECT_EQ(number, 7);
  EXPECT_TRUE(readValue(parseJsonDocument("-9223372036854775808").value, number));
  EXPECT_EQ(number, INT64_MIN);
  EXPECT_TRUE(readValue(parseJsonDocument("-0").value, number));
  EXPECT_EQ(number, 0);
  EXPECT_FALSE(readValue(parseJsonDocument("-0.0").value, number));
  std::string text = "kept";
  EXPECT_FALSE(readValue(parseJsonDocument("5").value, text));
  EXPECT_EQ(text, "kept");
  bool flag = false;
  EXPECT_FALSE(readValue(parseJsonDocument("1").value, flag));
  EXPECT_TRUE(readValue(parseJsonDocument("true").value, flag));
  EXPECT_TRUE(flag);
}

}  // namespace
