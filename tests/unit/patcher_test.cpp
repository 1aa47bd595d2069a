#include "patcher.h"

#include <gtest/gtest.h>

namespace {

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
      {R"({"files":[null]})", true, 1},
      {R"({"files":{}})", false, 0},
      {R"({"files":[1]})", false, 0},
      {R"({"files":[{"size":"3"}]})", false, 0},
      {R"({"files":[{"size":3.5}]})", false, 0},
      {R"({"files":[{"size":3e2}]})", false, 0},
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
    EXPECT_EQ(decoded.value.Files.size(), c.entries) << c.body;
  }
}

TEST(DecodeManifest, LaterKeyOfOneFieldWins) {
  const Result<manifest> decoded =
      decodeManifest(R"({"files":[{"name":"a","Name":"b","sha256":"x","size":null}]})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value.Files[0].Name, "b");
  EXPECT_EQ(decoded.value.Files[0].SHA256, "x");
}

TEST(PatchableName, OnlyPlainFileNamesInsideTheDataFolder) {
  for (const char* good : {"art.mul", "map0.mul", "a.b.c", "x y.mul", ".hidden", "CONSOLE.mul",
                           "COM10", "\xc3\xa5.mul"}) {
    EXPECT_TRUE(isPatchableName(good)) << good;
  }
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
                          "CONIN$"}) {
    EXPECT_FALSE(isPatchableName(bad)) << bad;
  }
}

}  // namespace
