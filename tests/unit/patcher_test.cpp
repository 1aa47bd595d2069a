/*
 * Checks that decodeManifest reads a manifest's file list and refuses fields of the wrong JSON
 * type, and that isPatchableName lets through only names that stay a single plain file in the data
 * folder. Keys are matched without regard to case, and a null or absent "files" gives an empty
 * list. Error messages name the field in lower case, whatever case the body used.
 */
#include "patcher.h"

#include <gtest/gtest.h>

namespace {

// A null body, trailing text after the object and a null entry are all accepted, and the null
// entry still counts as one file. A size written as 3e2 is refused even though its value is whole.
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
  // The entry count is checked on failures too; every refused body in the table leaves no entries
  // behind.
  for (const auto& c : cases) {
    const Result<manifest> decoded = decodeManifest(c.body);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    EXPECT_EQ(decoded.value.Files.size(), c.entries) << c.body;
  }
}

// In the entry with two wrong fields, sha256 comes first in the body and is the one the error
// names.
TEST(DecodeManifest, ErrorNamesWhatIsWrong) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"files":{}})", R"(manifest: "files" is not an array)"},
      {R"({"FILES":7})", R"(manifest: "files" is not an array)"},
      {R"({"files":[1]})", "manifest: a file entry is not an object"},
      {R"({"files":[{"name":7}]})", R"(manifest: "name" is not a string)"},
      {R"({"files":[{"Size":"3"}]})", R"(manifest: "size" is not a whole number)"},
      {R"({"files":[{"sha256":[],"name":1}]})", R"(manifest: "sha256" is not a string)"},
      {R"([])", "manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    const Result<manifest> decoded = decodeManifest(c.body);
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error->message, c.error) << c.body;
  }
}

// "Name" follows "name" in the body, so "b" replaces "a". The null size is taken as no size rather
// than refused.
TEST(DecodeManifest, LaterKeyOfOneFieldWins) {
  const Result<manifest> decoded =
      decodeManifest(R"({"files":[{"name":"a","Name":"b","sha256":"x","size":null}]})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value.Files[0].Name, "b");
  EXPECT_EQ(decoded.value.Files[0].SHA256, "x");
}

// Device names are refused in any case, with an extension, and with a space before the extension.
// Longer look-alikes such as COM10 and CONSOLE.mul pass. A double dot inside a name is refused
// even where it is not a whole element.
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
