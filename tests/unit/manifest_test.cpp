/*
 * Exercises decodeManifest and encodeManifest. decodeManifest turns a text into a manifest of file
 * entries (Name, Size, SHA256, Deltas) plus an optional Serial, and encodeManifest writes the
 * published layout back. Keys match in any letter case, the later key of one field replaces the
 * earlier one, and unknown members are skipped. A wrong type fails with a message naming the
 * field, while a bad serial or delta list is dropped without failing, as are entries with an
 * empty, unpatchable or repeated name. The published layout is read by its own scanner and any
 * other text by a reader of JSON events, and the two must agree.
 */
#include "patcher/manifest.h"

#include "shared/json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Text after the closing brace is accepted, as is a null or absent files list, and null entries
// are skipped. A later FILES of 7 fails even after a good files list, since the later key wins and
// 7 is not an array. Sizes may span the whole signed 64-bit range, while a size in fraction or
// exponent form is a wrong type. Members under unknown keys are not looked into, whatever they
// hold.
TEST(DecodeManifest, ReadsEntriesAndRefusesWrongTypes) {
  const struct {
    const char* body;
    bool ok;
    size_t entries;
  } cases[] = {
      {R"({"files":[{"name":"a.mul","size":3,"sha256":"ab"}]})", true, 1},
      {R"({"Files":[{"NAME":"a.mul","SHA256":"ab"},{"name":"b.mul"}],"extra":{}})", true, 2},
      {R"({"files":null})", true, 0},
      {R"({})", true, 0},
      {R"(null)", true, 0},
      {R"({"files":[]} trailing text)", true, 0},
      {R"({"files":[null]})", true, 0},
      {R"({"files":{}})", false, 0},
      {R"({"files":[1]})", false, 0},
      {R"({"files":[{"size":"3"}]})", false, 0},
      {R"({"files":[{"size":3.5}]})", false, 0},
      {R"({"files":[{"size":3e2}]})", false, 0},
      {R"({"files":[{"name":"a.mul","size":9223372036854775807}]})", true, 1},
      {R"({"files":[{"name":"a.mul","size":-9223372036854775808}]})", true, 1},
      {R"({"files":[{"name":"a.mul","size":-0}]})", true, 1},
      {R"({"files":[{"size":9223372036854775808}]})", false, 0},
      {R"({"files":[{"size":-9223372036854775809}]})", false, 0},
      {R"({"files":[{"size":true}]})", false, 0},
      {R"({"files":[{"name":["a.mul"]}]})", false, 0},
      {R"({"files":[[]]})", false, 0},
      {R"({"files":"a.mul"})", false, 0},
      {R"({"files":[{"name":"a.mul"}],"FILES":7})", false, 0},
      {R"({"extra":{"files":7,"name":[{"size":"x"}]},"files":[{"name":"a.mul","x":[{}]}]})", true,
       1},
      {R"({"files":[{"name":7}]})", false, 0},
      {R"({"files":[{"sha256":true}]})", false, 0},
      {R"([])", false, 0},
      {R"("files")", false, 0},
      {"Not Found", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const Result<manifest> decoded = decodeManifest(c.body);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    // Files is read even when decoding failed; every failing case expects it empty, so a failure
    // keeps no entries found before the error.
    EXPECT_EQ(decoded.value.Files.size(), c.entries) << c.body;
  }
}

// The serial never fails a decoding: launchers that take none read the manifest as before.
TEST(DecodeManifest, TakesTheSerialOnlyAsAWholeNumberOfZeroOrMore) {
  // The later valid key wins, but a later null or string leaves the earlier value in place. A
  // negative, fractional, exponent-form, oversized or non-number serial becomes none, and a Serial
  // inside an entry or under extra is never taken.
  const struct {
    const char* body;
    std::optional<std::int64_t> serial;
  } cases[] = {
      {R"({"Serial":1800000000,"files":[{"name":"a.mul"}]})", 1800000000},
      {R"({"files":[],"serial":0})", 0},
      {R"({"SERIAL":9223372036854775807})", INT64_MAX},
      {R"({"Serial":5,"serial":7})", 7},
      {R"({"Serial":5,"serial":null})", 5},
      {R"({"Serial":5,"serial":"8"})", 5},
      {R"({"files":[]})", std::nullopt},
      {R"({"Serial":-1})", std::nullopt},
      {R"({"Serial":1.5})", std::nullopt},
      {R"({"Serial":1e3})", std::nullopt},
      {R"({"Serial":9223372036854775808})", std::nullopt},
      {R"({"Serial":"1800000000"})", std::nullopt},
      {R"({"Serial":{"Serial":3},"files":[{"name":"a.mul"}]})", std::nullopt},
      {R"({"Serial":[3]})", std::nullopt},
      {R"({"files":[{"name":"a.mul","Serial":4}],"extra":{"Serial":6}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<manifest> decoded = decodeManifest(c.body);
    ASSERT_TRUE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.value.Serial, c.serial) << c.body;
  }
  // A Serial whose value is an object holding files is not looked into, so its broken list neither
  // fails the decoding nor replaces the real one.
  const Result<manifest> withFiles =
      decodeManifest(R"({"Serial":{"files":[1]},"files":[{"name":"a.mul"}]})");
  ASSERT_TRUE(withFiles.ok());
  EXPECT_EQ(withFiles.value.Files.size(), 1u);
}

// "Deltas" offers a cheaper way to fetch a file: a member that is not as it should be is dropped
// alone, and the entry stays, to be fetched whole.
TEST(DecodeManifest, ControlFilesAreKeptOrDroppedWithoutTheEntry) {
  // The text stops right after the Deltas key, so each case below supplies only the value, and the
  // loop closes the entry.
  const std::string entry = R"({"files":[{"name":"a.mul","sha256":"ab","Deltas":)";
  const std::string good = R"({"Name":"a.mul.1m.zsync","Size":10,"SHA256":"cd"})";
  // Up to two deltas are kept, and three leave none. A wrong shape, a Size that is zero or not a
  // number, or an empty Name also leave none, while lowercase keys and unknown members inside a
  // delta are accepted.
  const struct {
    std::string deltas;
    size_t kept;
  } cases[] = {
      {"[" + good + "]", 1},
      {"[" + good + "," + good + "]", 2},
      {"[" + good + "," + good + "," + good + "]", 0},
      {"[]", 0},
      {"null", 0},
      {"7", 0},
      {R"({"Name":"x"})", 0},
      {"[7]", 0},
      {"[[" + good + "]]", 0},
      {R"([{"Name":"x","Size":"10","SHA256":"cd"}])", 0},
      {R"([{"Name":"x","Size":0,"SHA256":"cd"}])", 0},
      {R"([{"Name":"","Size":10,"SHA256":"cd"}])", 0},
      {R"([{"name":"x","size":10,"sha256":"cd","extra":[{"Name":1}]}])", 1},
  };
  for (const auto& c : cases) {
    const std::string body = entry + c.deltas + R"(,"size":5}]})";
    const Result<manifest> decoded = decodeManifest(body);
    ASSERT_TRUE(decoded.ok()) << body;
    ASSERT_EQ(decoded.value.Files.size(), 1u) << body;
    EXPECT_EQ(decoded.value.Files[0].Size, 5) << body;  // the members after it are still read
    EXPECT_EQ(decoded.value.Files[0].Deltas.size(), c.kept) << body;
  }
  // Here Deltas is the entry's last member, and its three values must come through unchanged.
  const Result<manifest> decoded = decodeManifest(entry + "[" + good + "]}]}");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value.Files[0].Deltas[0].Name, "a.mul.1m.zsync");
  EXPECT_EQ(decoded.value.Files[0].Deltas[0].Size, 10);
  EXPECT_EQ(decoded.value.Files[0].Deltas[0].SHA256, "cd");
}

TEST(DecodeManifest, LaterKeyOfOneFieldWins) {
  const Result<manifest> decoded =
      decodeManifest(R"({"files":[{"name":"a","Name":"b","sha256":"x","size":null}]})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value.Files[0].Name, "b");
  EXPECT_EQ(decoded.value.Files[0].SHA256, "x");
}

// The message names the field in lowercase whatever case its key had, as Size and FILES show. It
// reports the first problem in document order: sha256 before a later bad name, and the first entry
// before the second.
TEST(DecodeManifest, ErrorNamesWhatIsWrong) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"files":{}})", R"(manifest: "files" is not an array)"},
      {R"({"FILES":7})", R"(manifest: "files" is not an array)"},
      {R"({"files":{"name":"a.mul"}})", R"(manifest: "files" is not an array)"},
      {R"({"files":[1]})", "manifest: a file entry is not an object"},
      {R"({"files":[{"name":"a.mul"},"b.mul"]})", "manifest: a file entry is not an object"},
      {R"({"files":[{"name":7}]})", R"(manifest: "name" is not a string)"},
      {R"({"files":[{"name":{}}]})", R"(manifest: "name" is not a string)"},
      {R"({"files":[{"Size":"3"}]})", R"(manifest: "size" is not a whole number)"},
      {R"({"files":[{"sha256":[],"name":1}]})", R"(manifest: "sha256" is not a string)"},
      {R"({"files":[{"sha256":1},{"name":2}]})", R"(manifest: "sha256" is not a string)"},
      {R"([])", "manifest is not a JSON object"},
      {R"([{"files":[]}])", "manifest is not a JSON object"},
      {R"("files")", "manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    const Result<manifest> decoded = decodeManifest(c.body);
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error->message, c.error) << c.body;
  }
}

// None of these is well-formed JSON: a trailing comma, a missing closing brace, an unclosed array,
// a leading byte-order mark. A message without the word manifest comes from the parser, so the
// syntax fault is reported even where a wrong type comes earlier in the text.
TEST(DecodeManifest, ADocumentNotWellFormedCountsBeforeAnyWrongType) {
  for (const char* broken :
       {R"({"files":[1],})", R"({"files":[{"size":"3"}])", R"([1, 2)", "\xef\xbb\xbf{}"}) {
    const Result<manifest> decoded = decodeManifest(broken);
    ASSERT_FALSE(decoded.ok()) << broken;
    EXPECT_EQ(decoded.error->message.find("manifest"), std::string::npos)
        << broken << ": " << decoded.error->message;
  }
}

// The names that decoding kept, in order.
std::vector<std::string> keptNames(const std::string& body) {
  // The check does not stop the caller, so a failed decoding still returns its names, which are
  // none.
  const Result<manifest> decoded = decodeManifest(body);
  EXPECT_TRUE(decoded.ok()) << body;
  std::vector<std::string> names;
  for (const manifestEntry& entry : decoded.value.Files) names.push_back(entry.Name);
  return names;
}

TEST(DecodeManifest, KeepsOnlyTheFirstOfNamesEqualButForLetterCase) {
  const struct {
    const char* files;
    std::vector<std::string> kept;
  } cases[] = {
      {R"([{"name":"art.mul"},{"name":"ART.MUL"},{"name":"Art.mul"},{"name":"map0.mul"}])",
       {"art.mul", "map0.mul"}},
      {R"([{"name":"art.mul"},{"name":"art.mul"}])", {"art.mul"}},
      {R"([{"name":"\u00e5sa.mul"},{"name":"\u00c5SA.MUL"},{"name":"\u03c3.mul"},)"
       R"({"name":"\u03a3.mul"}])",
       {"\xc3\xa5sa.mul", "\xcf\x83.mul"}},
      {R"([{"name":"CON"},{"name":"con.mul"},{"name":"hues.mul.orig"},{"name":"hues.mul"}])",
       {"hues.mul"}},
      {R"([{"name":"a.mul"},{"name":"a.mul "},{"name":"b.mul"}])", {"a.mul", "b.mul"}},
      {R"([{},null,{"sha256":"x"},{"name":""}])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptNames(R"({"files":)" + std::string(c.files) + "}"), c.kept) << c.files;
  }

  const Result<manifest> decoded = decodeManifest(
      R"({"files":[{"name":"x.mul","sha256":"first","size":1},{"name":"X.mul","sha256":"second"}]})");
  ASSERT_EQ(decoded.value.Files.size(), 1u);
  EXPECT_EQ(decoded.value.Files[0].SHA256, "first");
  EXPECT_EQ(decoded.value.Files[0].Size, 1u);
}

// Publish lists names in byte order, which the decoding relies on to skip the set of names while
// the order holds; a repeat must still be found once the order breaks, before or at the repeat,
// whichever reader takes the text.
TEST(DecodeManifest, FindsARepeatedNameWhereverTheOrderOfNamesBreaks) {
  // Each list goes through both readers: the hand-built compact text through the reader of events,
  // and encodeManifest's published layout through the scanner. The cases break the byte order at
  // the first pair, the last pair or in the middle, and a dropped CON must not hide the B.mul that
  // repeats b.mul.
  const struct {
    std::vector<std::string> listed;
    std::vector<std::string> kept;
  } cases[] = {
      {{"a.mul", "b.mul", "c.mul"}, {"a.mul", "b.mul", "c.mul"}},
      {{"Ab.mul", "aC.mul", "b_c.mul", "B_D.mul"}, {"Ab.mul", "aC.mul", "b_c.mul", "B_D.mul"}},
      {{"b.mul", "a.mul", "B.MUL"}, {"b.mul", "a.mul"}},
      {{"a.mul", "b.mul", "c.mul", "A.mul"}, {"a.mul", "b.mul", "c.mul"}},
      {{"a.mul", "a.mul2", "A.MUL2", "b.mul"}, {"a.mul", "a.mul2", "b.mul"}},
      {{"a.mul", "x.mul", "b.mul", "X.MUL", "c.mul"}, {"a.mul", "x.mul", "b.mul", "c.mul"}},
      {{"a.mul", "\xc3\xa5.mul", "A.MUL", "\xc3\x85.MUL"}, {"a.mul", "\xc3\xa5.mul"}},
      {{"a.mul", "b.mul", "CON", "B.mul", "c.mul"}, {"a.mul", "b.mul", "c.mul"}},
  };
  for (const auto& c : cases) {
    manifest listed;
    std::string compact = R"({"files":[)";
    for (const std::string& name : c.listed) {
      // The size and sha256 only complete the entry; the names are all that is compared.
      listed.Files.push_back({name, 1, "00", {}});
      // dump gives the name as quoted JSON text, ready to follow the key.
      compact += R"({"name":)" + JsonValue(name).dump() + "},";
    }
    // Every list here is non-empty, so the last character is the comma after the final entry,
    // which becomes the closing bracket.
    compact.back() = ']';
    compact += "}";
    EXPECT_EQ(keptNames(compact), c.kept) << compact;
    EXPECT_EQ(keptNames(encodeManifest(listed).value), c.kept) << compact;
  }
}

// A later files member replaces the earlier list whole and starts the repeat check afresh, so
// A.mul is kept though a.mul came before. A later null leaves the earlier list, while a later
// empty array clears it.
TEST(DecodeManifest, TheLaterFilesMemberCountsWithNamesOfItsOwn) {
  const struct {
    const char* body;
    std::vector<std::string> kept;
  } cases[] = {
      {R"({"files":[{"name":"a.mul"}],"Files":[{"name":"A.mul"},{"name":"b.mul"}]})",
       {"A.mul", "b.mul"}},
      {R"({"files":[{"name":"a.mul"}],"files":null})", {"a.mul"}},
      {R"({"files":[{"name":"a.mul"}],"files":[]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keptNames(c.body), c.kept) << c.body;
}

// A million and one empty entries are read and none is stored, and the zero capacity shows the
// list never allocated room for them.
TEST(DecodeManifest, AManifestOfEmptyEntriesKeepsNone) {
  std::string body = R"({"files":[)";
  for (int i = 0; i < 1000000; ++i) body += "{},";
  body += "{}]}";
  const Result<manifest> decoded = decodeManifest(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded.value.Files.empty());
  EXPECT_EQ(decoded.value.Files.capacity(), 0u);
}

// What the service publishes is signed and read by operators byte for byte: members in the order
// name, size, sha256, two blanks per level, text escaped only where JSON must, every size whole.
TEST(EncodeManifest, WritesThePublishedLayoutThatReadsBackAsItself) {
  // Serial is written first, and only when set. A size up to the largest unsigned 64-bit value is
  // written whole. In names only the quote and the backslash are escaped, while <, & and
  // multi-byte text stay raw, unlike writeJsonCompact. Deltas follows sha256 with capitalised keys
  // and appears only for a non-empty list.
  const struct {
    manifest listed;
    const char* text;
  } cases[] = {
      {manifest{}, "{\n  \"files\": []\n}"},
      {manifest{{}, 7}, "{\n  \"Serial\": 7,\n  \"files\": []\n}"},
      {manifest{{{"art.mul", 3, "ab", {}},
                 {"a<b&\xc3\xa5\"\\.mul", std::numeric_limits<std::uint64_t>::max(), "", {}}},
                std::nullopt},
       "{\n  \"files\": [\n    {\n      \"name\": \"art.mul\",\n      \"size\": 3,\n"
       "      \"sha256\": \"ab\"\n    },\n    {\n      \"name\": \"a<b&\xc3\xa5\\\"\\\\.mul\",\n"
       "      \"size\": 18446744073709551615,\n      \"sha256\": \"\"\n    }\n  ]\n}"},
      {manifest{{{"map0.mul", 9, "ab", {{"map0.mul.1m.zsync", 5, "cd"}}}}, std::nullopt},
       "{\n  \"files\": [\n    {\n      \"name\": \"map0.mul\",\n      \"size\": 9,\n"
       "      \"sha256\": \"ab\",\n      \"Deltas\": [\n        {\n"
       "          \"Name\": \"map0.mul.1m.zsync\",\n          \"Size\": 5,\n"
       "          \"SHA256\": \"cd\"\n        }\n      ]\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    const Result<std::string> encoded = encodeManifest(c.listed);
    ASSERT_TRUE(encoded.ok()) << c.text;
    EXPECT_EQ(encoded.value, c.text);
  }
  // A name that is not valid UTF-8 fails the encoding rather than being replaced.
  EXPECT_FALSE(encodeManifest(manifest{{{"a\xff.mul", 1, "", {}}}, std::nullopt}).ok());

  // The round trip includes a size of zero and a delta with an empty SHA256, and expects both back
  // as written.
  const manifest listed{{{"art.mul", 3, "ab", {}},
                         {"map0.mul", 0, "cd", {{"map0.mul.1m.zsync", 5, "ef"}, {"x", 1, ""}}},
                         {"hues.mul", 1, "", {}}},
                        12};
  const Result<manifest> decoded = decodeManifest(encodeManifest(listed).value);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded.value.Files.size(), listed.Files.size());
  for (size_t i = 0; i < listed.Files.size(); ++i) {
    EXPECT_EQ(decoded.value.Files[i].Name, listed.Files[i].Name);
    EXPECT_EQ(decoded.value.Files[i].Size, listed.Files[i].Size);
    EXPECT_EQ(decoded.value.Files[i].SHA256, listed.Files[i].SHA256);
    ASSERT_EQ(decoded.value.Files[i].Deltas.size(), listed.Files[i].Deltas.size());
    for (size_t d = 0; d < listed.Files[i].Deltas.size(); ++d) {
      EXPECT_EQ(decoded.value.Files[i].Deltas[d].Name, listed.Files[i].Deltas[d].Name);
      EXPECT_EQ(decoded.value.Files[i].Deltas[d].Size, listed.Files[i].Deltas[d].Size);
      EXPECT_EQ(decoded.value.Files[i].Deltas[d].SHA256, listed.Files[i].Deltas[d].SHA256);
    }
  }
  EXPECT_EQ(decoded.value.Serial, listed.Serial);
}

// A size below one, or null, reads as zero instead of failing the entry, and the largest signed
// 64-bit value passes unchanged.
TEST(DecodeManifest, ASizeBelowOneListsNone) {
  const struct {
    const char* size;
    std::uint64_t listed;
  } cases[] = {
      {"7", 7},    {"9223372036854775807", 9223372036854775807u},
      {"0", 0},    {"-0", 0},
      {"-1", 0},   {"-9223372036854775808", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    const Result<manifest> decoded =
        decodeManifest(std::string(R"({"files":[{"name":"a.mul","size":)") + c.size + "}]}");
    ASSERT_TRUE(decoded.ok()) << c.size;
    ASSERT_EQ(decoded.value.Files.size(), 1u) << c.size;
    EXPECT_EQ(decoded.value.Files[0].Size, c.listed) << c.size;
  }
}

// The published layout is read by a scanner of its own, any other by the reader of JSON events.
// Each text here is the published layout with a value that is hard to read right, and is read both
// ways (the second with one blank more, which the scanner leaves to the events): the two must give
// the same manifest, or both refuse it.
TEST(DecodeManifest, ScansThePublishedLayoutAsTheReaderOfEventsReadsIt) {
  // The base text is the published layout of two entries, the first with two deltas, plus a
  // serial.
  const manifest listed{
      {{"art.mul", 3, "ab", {{"art.mul.1m.zsync", 5, "cd"}, {"art.mul.4k.zsync", 6, "ef"}}},
       {"hues.mul", 1, "01", {}}},
      12};
  const std::string good = encodeManifest(listed).value;
  // Replaces the first place where from occurs; if from is absent, the check fails and the text
  // comes back unchanged.
  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string art = "\"name\": \"art.mul\"";
  const std::string size = "\"size\": 3";
  const std::string delta = "\"Size\": 5";
  const std::string lastDelta = "\"SHA256\": \"ef\"\n        }";
  // A serial of -1 or of 19 digits is readable, while 012 is not JSON. An entry size of -3 reads,
  // while 3.0 or 20 digits fail, yet a delta Size of 5.5 still reads. A name holding a byte that
  // is not UTF-8 or a control byte fails, and so does a truncated text, while text after the end
  // passes.
  const struct {
    std::string body;
    bool readable;
  } cases[] = {
      {good, true},
      {with("\"Serial\": 12,\n  ", ""), true},
      {with("\"Serial\": 12", "\"Serial\": -1"), true},
      {with("\"Serial\": 12", "\"Serial\": 012"), false},
      {with("\"Serial\": 12", "\"Serial\": 1234567890123456789"), true},
      {with(size, "\"size\": -3"), true},
      {with(size, "\"size\": -0"), true},
      {with(size, "\"size\": 0"), true},
      {with(size, "\"size\": 3.0"), false},
      {with(size, "\"size\": 99999999999999999999"), false},
      {with(art, "\"name\": \"\\u00e5rt\\\"\\\\\\/.mul\""), true},
      {with(art, "\"name\": \"\xc3\xa5rt.mul\""), true},
      {with(art,
            "\"name\": \"\xff"
            "art.mul\""),
       false},
      {with(art, "\"name\": \"a\x01rt.mul\""), false},
      {with(art, "\"name\": \"a/rt.mul\""), true},
      {with(art, "\"name\": \"HUES.MUL\""), true},
      {with(art, "\"Name\": \"art.mul\""), true},
      {with(delta, "\"Size\": 0"), true},
      {with(delta, "\"Size\": -5"), true},
      {with(delta, "\"Size\": 5.5"), true},
      {with("\"Name\": \"art.mul.1m.zsync\"", "\"Name\": \"\""), true},
      {with(lastDelta, lastDelta +
                           ",\n        {\n          \"Name\": \"x\",\n          \"Size\": 1,"
                           "\n          \"SHA256\": \"\"\n        }"),
       true},
      {with("\"Deltas\": [\n", "\"Deltas\": [],\n      \"Other\": [\n"), true},
      {good + "\n]]garbage{", true},
      {good.substr(0, good.size() - 3), false},
      {encodeManifest(manifest{{}, 3}).value, true},
  };
  for (const auto& c : cases) {
    const Result<manifest> scanned = decodeManifest(c.body);
    // substr(1) drops the opening brace so it can be written again with a blank after it.
    const Result<manifest> read = decodeManifest("{ " + c.body.substr(1));
    EXPECT_EQ(scanned.ok(), c.readable) << c.body;
    ASSERT_EQ(read.ok(), c.readable) << c.body;
    if (c.readable) {
      // Only readable texts are compared; for the rest, both paths refusing is the whole check.
      EXPECT_TRUE(scanned.value == read.value) << c.body;
    }
  }
  // The unchanged published text gives back the very manifest it was made from, Serial included.
  EXPECT_TRUE(decodeManifest(good).value == listed);
}

// Windows compares names without regard to letter case, so the guarded names are found in any
// case, and only whole: a longer or shorter name that merely shares a part is a game file.
TEST(GuardedName, FindsTheLaunchersOwnCodeAndClientSettingsInAnyCase) {
  // The launcher's names, including those with suffixes such as .new, .old or .FAILED, count only
  // as whole names: a letter more at either end, or a shorter middle part, gives none.
  // Code-running names are judged by how the name ends, so x.dll.mul is none and a bare exe is
  // none, while .Lnk, with nothing before its dot, still counts.
  const struct {
    const char* name;
    GuardedName guarded;
  } cases[] = {
      {"EMBERHOLT.JSON", GuardedName::launchersOwn},
      {"Emberholt-Digests.json", GuardedName::launchersOwn},
      {"emberholt", GuardedName::launchersOwn},
      {"EmberHolt.EXE.New", GuardedName::launchersOwn},
      {"emberholt.old", GuardedName::launchersOwn},
      {"emberholt.exe.FAILED", GuardedName::launchersOwn},
      {"xemberholt.exe.new", GuardedName::none},
      {"emberholt.exe.newer", GuardedName::none},
      {"emberholt.ex.new", GuardedName::none},
      {"ClassicUO.DLL", GuardedName::runsCode},
      {"\xc3\xa5sa.Ps1", GuardedName::runsCode},
      {"run.exe.config", GuardedName::runsCode},
      {"exe", GuardedName::none},
      {"x.dll.mul", GuardedName::none},
      {".Lnk", GuardedName::runsCode},
      {"Tool.SettingContent-Ms", GuardedName::runsCode},
      {"tool.settingcontent-msx", GuardedName::none},
      {"Settings.JSON", GuardedName::clientSettings},
      {"my settings.json", GuardedName::none},
      {"art.mul", GuardedName::none},
  };
  for (const auto& c : cases) EXPECT_EQ(guardedName(c.name), c.guarded) << c.name;
}

TEST(PatchableName, OnlyPlainFileNamesInsideTheDataFolder) {
  // Names such as CON, Nul, COM1 or lpt9 are refused as the whole part before the first dot, even
  // with a blank after it, so CONSOLE.mul and COM10 pass. A tilde counts only when a digit follows
  // it before the first dot. The .orig and .tmp endings are refused only as the exact last suffix,
  // in any case, so hues.mul.orig2 and x.tmpl pass.
  for (const char* good : {"art.mul",
                           "map0.mul",
                           "a.b.c",
                           "x y.mul",
                           ".hidden",
                           "CONSOLE.mul",
                           "COM10",
                           "\xc3\xa5.mul",
                           "COM\xc2\xb9x.mul",
                           "COM\xc2\xb4",
                           "LPT\xc2\xbc",
                           "a~b.mul",
                           "~x.mul",
                           "a~.mul",
                           "a.~1",
                           "v1~.mul",
                           "orig",
                           "hues.original",
                           "x.tmpl",
                           "hues.mul.orig2",
                           "a\x7f.mul",
                           "a\xc2\x9b.mul",
                           "zero\xe2\x80\x8dwidth.mul",
                           "\xd8\x9b.mul"}) {
    EXPECT_TRUE(isPatchableName(good)) << good;
  }
  // Also refused are separators, drive or stream colons, wildcard and quote characters, tabs, two
  // dots in a row, and a trailing dot or blank. Some multi-byte characters are refused while
  // others pass, and the two lists fix each one.
  for (const char* bad : {"",
                          ".",
                          "..",
                          "a..b.mul",
                          "sub/x.mul",
                          "sub\\x.mul",
                          "/etc/passwd",
                          "C:x.mul",
                          "hues.mul:stream",
                          "a*.mul",
                          "a?",
                          "a|b",
                          "a<b",
                          "a\"b",
                          "a\tb",
                          "name.",
                          "name ",
                          "CON",
                          "con.txt",
                          "Nul",
                          "COM1.mul",
                          "lpt9",
                          "AUX .mul",
                          "CONIN$",
                          "COM\xc2\xb9",
                          "com\xc2\xb2.mul",
                          "LPT\xc2\xb3 .txt",
                          "PROGRA~1",
                          "hues~2.mul",
                          "A~1B.C.mul",
                          "x~9",
                          "abc\xe2\x80\xaelum.exe",
                          "\xd8\x9c.mul",
                          "a\xe2\x80\x8e.mul",
                          "a\xe2\x80\x8f",
                          "\xe2\x80\xaa.mul",
                          "\xe2\x81\xa6x",
                          "x\xe2\x81\xa9",
                          "hues.mul.orig",
                          "hues.mul.ORIG",
                          "map0.mul.tmp",
                          "x.Tmp",
                          ".tmp"}) {
    EXPECT_FALSE(isPatchableName(bad)) << bad;
  }
}

}  // namespace
