/*
 * Tests the launcher's own configuration file. decodeConfig fills a Config from JSON text,
 * encodeConfig writes the fixed nine-line form, and saveConfig writes the global cfg to cfgPath.
 * Decoding is checked by whole-Config equality, which one test checks field by field. The save
 * test swaps cfgPath and cfg for a scratch file and restores them at its end.
 */
#include "local_state/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "scratch_folder.h"

namespace {

// Decodes over the defaults and then runs applyConfigDefaults, so a field the document left out,
// or one that step resets, reads as its default.
Config decoded(const std::string& document) {
  Config config = defaultConfig();
  decodeConfig(document, config);
  applyConfigDefaults(config);
  return config;
}

// The default Config with one change, so a case names only the fields it expects to differ.
Config with(void (*change)(Config&)) {
  Config config = defaultConfig();
  change(config);
  return config;
}

TEST(DecodeConfig, AppliesWhatFitsAndLeavesTheRest) {
  // The first and last entries of retiredHosts, in its own order.
  const std::string lan = *retiredHosts.begin();
  const std::string dns = *retiredHosts.rbegin();
  const struct {
    std::string document;
    Config expected;
  } cases[] = {
      {"", defaultConfig()},
      {"not json", defaultConfig()},
      {"{\"server\":\"a\"", defaultConfig()},
      {"\xEF\xBB\xBF{\"server\":\"a\"}", defaultConfig()},
      {"{\"server\":\"a\"} {}", defaultConfig()},
      {"[1,2]", defaultConfig()},
      {"null", defaultConfig()},
      {"\"server\"", defaultConfig()},
      {R"({"server":"shard.example","game_port":3000,"api_port":3001,"uo_path":"C:\\UO",
          "classicuo_path":"C:\\CUO","account":"bob","english":true})",
       Config{"shard.example", 3000, 3001, "C:\\UO", "C:\\CUO", "bob", true}},
      {R"({"SERVER":"upper","Game_Port":1})",
       with([](Config& c) { c.Server = "upper", c.GamePort = 1; })},
      {R"({"server":"first","server":"second"})", with([](Config& c) { c.Server = "second"; })},
      {R"({"server":"exact","SERVER":"later"})", with([](Config& c) { c.Server = "later"; })},
      {R"({"game_port":"2600","api_port":5,"account":"x"})",
       with([](Config& c) { c.APIPort = 5, c.Account = "x"; })},
      {R"({"game_port":1.0,"api_port":1e3,"english":1})", defaultConfig()},
      {R"({"game_port":9223372036854775808})", defaultConfig()},
      {R"({"game_port":-1,"api_port":70000})",
       with([](Config& c) { c.GamePort = -1, c.APIPort = 70000; })},
      {R"({"game_port":0,"api_port":0})", defaultConfig()},
      {R"({"account":"x","account":null})", with([](Config& c) { c.Account = "x"; })},
      {R"({"uo_path":["a"],"classicuo_path":{"a":1},"english":"true"})", defaultConfig()},
      {R"({"server":""})", defaultConfig()},
      {"{\"server\":\"" + lan + "\"}", defaultConfig()},
      {"{\"server\":\"" + dns + "\"}", defaultConfig()},
      {"{\"server\":\" " + lan + "\"}",
       with([](Config& c) { c.Server = " " + *retiredHosts.begin(); })},
      {R"({"server":"   "})", with([](Config& c) { c.Server = "   "; })},
      {R"({"unknown":1,"uo_path":"a&b"})", with([](Config& c) { c.UOPath = "a&b"; })},
  };
  // The cases show these rules. A document that is not one JSON object, or that has a byte order
  // mark or trailing text, changes nothing. Keys match in any letter case, and the later one wins.
  // A value of the wrong type, a non-integer, a number past 64 bits, null, or a port of 0 is
  // passed over on its own. Ports are not range-checked. An empty server or an exact retired host
  // falls back to the default.
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.document), c.expected) << c.document;
  }
}

TEST(DecodeConfig, RetiredHostInOtherLetterCaseIsKept) {
  std::string dns = *retiredHosts.rbegin();
  for (char& ch : dns) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only an exact match of a retired host is replaced; in upper case it is kept.
  EXPECT_EQ(decoded("{\"server\":\"" + dns + "\"}").Server, dns);
}

TEST(EncodeConfig, WritesTheNineLineFile) {
  const Config config{"play.example",
                      2593,
                      2594,
                      "C:\\Program Files (x86)\\Electronic Arts\\Ultima Online Classic",
                      "C:\\ClassicUO",
                      "",
                      true};
  EXPECT_EQ(encodeConfig(config),
            "{\n"
            "  \"server\": \"play.example\",\n"
            "  \"game_port\": 2593,\n"
            "  \"api_port\": 2594,\n"
            "  \"uo_path\": \"C:\\\\Program Files (x86)\\\\Electronic Arts\\\\Ultima Online "
            "Classic\",\n"
            "  \"classicuo_path\": \"C:\\\\ClassicUO\",\n"
            "  \"account\": \"\",\n"
            "  \"english\": true\n"
            "}");
}

TEST(EncodeConfig, ReadsBackUnchanged) {
  // 9223372036854775807 is the largest 64-bit signed value, so the API port round-trips at its
  // bound; the strings hold characters that JSON text must escape.
  const Config config{"h<o>st&", -5, 9223372036854775807, "a&b\\c", "\"q\"", "n\xc3\xa5me", false};
  Config back = defaultConfig();
  decodeConfig(encodeConfig(config), back);
  EXPECT_EQ(back, config);
  EXPECT_NE(encodeConfig(config).find("a\\u0026b"), std::string::npos);
}

// The decoding cases above stand on equality: a field that it passed over would let them pass
// whatever that field held.
TEST(ConfigEquality, TellsEveryFieldApart) {
  void (*const changes[])(Config&) = {
      [](Config& c) { c.Server += "x"; },        [](Config& c) { c.GamePort += 1; },
      [](Config& c) { c.APIPort += 1; },         [](Config& c) { c.UOPath += "x"; },
      [](Config& c) { c.ClassicUOPath += "x"; }, [](Config& c) { c.Account += "x"; },
      [](Config& c) { c.English = !c.English; },
  };
  EXPECT_TRUE(defaultConfig() == defaultConfig());
  for (size_t field = 0; field < std::size(changes); ++field) {
    EXPECT_FALSE(with(changes[field]) == defaultConfig()) << "field " << field;
    // Both operand orders, so an operator that compares a field only one way round is caught.
    EXPECT_FALSE(defaultConfig() == with(changes[field])) << "field " << field;
  }
}

TEST(SaveConfig, WritesTheWholeFileOrLeavesTheOldOne) {
  ScratchFolder folder;
  const std::string savedPath = cfgPath;
  const Config savedConfig = cfg;
  cfgPath = folder.path("emberholt.json");
  cfg = defaultConfig();
  writeBytes(cfgPath, "{\"english\":true}");
  // No temporary file can be made beside it, as on a full disk.
  std::filesystem::create_directories(std::filesystem::u8path(cfgPath + ".tmp") / "in");
  // The failed save gives no result here; the check is that the old bytes are still there.
  saveConfig();
  EXPECT_EQ(readBytes(cfgPath), "{\"english\":true}");

  std::filesystem::remove_all(std::filesystem::u8path(cfgPath + ".tmp"));
  // With the blocking folder gone, the save succeeds, writes exactly what encodeConfig gives and
  // leaves no temporary file.
  saveConfig();
  EXPECT_EQ(readBytes(cfgPath), encodeConfig(cfg));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(cfgPath + ".tmp")));
  cfgPath = savedPath;
  cfg = savedConfig;
}

}  // namespace
