/*
 * Checks lexical path cleaning, joining and parent lookup under Windows and POSIX rules, with no
 * file system involved. Windows style turns forward slashes into backslashes and keeps drive and
 * UNC share roots. POSIX style splits only on '/', so backslashes, drive letters and UNC prefixes
 * pass through as ordinary characters.
 */
#include "base/path_rules.h"

#include <gtest/gtest.h>

namespace {

// One input and the path cleanPath should give for each style.
struct CleanCase {
  const char* input;
  const char* windows;
  const char* posix;
};

// ".." above a root is dropped ("/.." gives "/"), but above a relative start it is kept. An empty
// result becomes ".", and "C:" alone becomes "C:." so it stays drive-relative. A trailing
// separator goes except on a root. The "//host" prefix collapses to one slash under POSIX.
const CleanCase cleanCases[] = {
    {"", ".", "."},
    {".", ".", "."},
    {"a/b", "a\\b", "a/b"},
    {"a//b///c", "a\\b\\c", "a/b/c"},
    {"a/./b/.", "a\\b", "a/b"},
    {"a/b/../c", "a\\c", "a/c"},
    {"a/..", ".", "."},
    {"../a", "..\\a", "../a"},
    {"../../a/..", "..\\..", "../.."},
    {"/..", "\\", "/"},
    {"/", "\\", "/"},
    {"a/b/", "a\\b", "a/b"},
    {"C:\\Games\\UO\\", "C:\\Games\\UO", "C:\\Games\\UO\\"},
    {"C:\\", "C:\\", "C:\\"},
    {"C:\\..\\x", "C:\\x", "C:\\..\\x"},
    {"c:/a/b", "c:\\a\\b", "c:/a/b"},
    {"C:", "C:.", "C:"},
    {"C:a\\..\\..\\b", "C:..\\b", "C:a\\..\\..\\b"},
    // A relative path keeps a first element that reads as a drive from naming that drive.
    {"a/../C:", ".\\C:", "C:"},
    {"a\\..\\c:x\\y", ".\\c:x\\y", "a\\..\\c:x\\y"},
    {".\\C:", ".\\C:", ".\\C:"},
    {"\\\\host\\share\\dir\\..\\x", "\\\\host\\share\\x", "\\\\host\\share\\dir\\..\\x"},
    {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share"},
    {"//host/share/", "\\\\host\\share\\", "/host/share"},
    {"a\\b", "a\\b", "a\\b"},
};

TEST(CleanPath, FollowsEachPlatformsRules) {
  for (const CleanCase& c : cleanCases) {
    EXPECT_EQ(cleanPath(c.input, PathStyle::windows), c.windows) << "input: " << c.input;
    EXPECT_EQ(cleanPath(c.input, PathStyle::posix), c.posix) << "input: " << c.input;
  }
}

// Joining only empty elements gives "" rather than "." because nothing is left to clean. "C:"
// joined with "x" stays drive-relative.
TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPathWith(PathStyle::windows, {"C:\\UO\\", "hues.mul"}), "C:\\UO\\hues.mul");
  EXPECT_EQ(joinPathWith(PathStyle::windows, {"", "Games", "", "Electronic Arts"}),
            "Games\\Electronic Arts");
  EXPECT_EQ(joinPathWith(PathStyle::windows, {"C:", "x"}), "C:x");
  EXPECT_EQ(joinPathWith(PathStyle::windows, {"a", "..", "..", "b"}), "..\\b");
  EXPECT_EQ(joinPathWith(PathStyle::posix, {"/home/p/", "Games", "UO"}), "/home/p/Games/UO");
  EXPECT_EQ(joinPathWith(PathStyle::posix, {"", "Games"}), "Games");
  EXPECT_EQ(joinPathWith(PathStyle::posix, {".", "ClassicUO"}), "ClassicUO");
  EXPECT_EQ(joinPathWith(PathStyle::posix, {"", ""}), "");
}

// A root keeps its separator and a bare share returns itself. Doubled backslashes are cleaned, a
// drive-relative file gives "C:.", and a bare name gives ".".
TEST(ParentFolder, DropsTheLastElement) {
  EXPECT_EQ(parentFolder("C:\\Games\\emberholt.exe", PathStyle::windows), "C:\\Games");
  EXPECT_EQ(parentFolder("C:\\emberholt.exe", PathStyle::windows), "C:\\");
  EXPECT_EQ(parentFolder("\\\\host\\share\\emberholt.exe", PathStyle::windows),
            "\\\\host\\share\\");
  EXPECT_EQ(parentFolder("Z:\\tmp\\x\\emberholt.exe", PathStyle::windows), "Z:\\tmp\\x");
  EXPECT_EQ(parentFolder("Z:\\\\tmp\\x\\emberholt.exe", PathStyle::windows), "Z:\\tmp\\x");
  EXPECT_EQ(parentFolder("\\\\host\\share", PathStyle::windows), "\\\\host\\share");
  EXPECT_EQ(parentFolder("C:emberholt.exe", PathStyle::windows), "C:.");
  EXPECT_EQ(parentFolder("/opt/emberholt/emberholt", PathStyle::posix), "/opt/emberholt");
  EXPECT_EQ(parentFolder("/emberholt", PathStyle::posix), "/");
  EXPECT_EQ(parentFolder("emberholt", PathStyle::posix), ".");
}

}  // namespace
