#include "base/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrDrop) {
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"plain"}, "plain"},
      {{""}, R"("")"},
      {{"a b"}, R"("a b")"},
      {{"a\tb"}, "\"a\tb\""},
      {{"a\nb"}, "\"a\nb\""},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(")"}, R"("\"")"},
      {{R"(no"blank)"}, R"("no\"blank")"},
      // Backslashes stay single unless a double quote follows them.
      {{R"(C:\UO\files)"}, R"(C:\UO\files)"},
      {{R"(C:\UO\)"}, R"(C:\UO\)"},
      {{R"(\\server\share)"}, R"(\\server\share)"},
      {{R"(C:\Program Files\UO\)"}, R"("C:\Program Files\UO\\")"},
      {{R"(C:\Program Files\UO\\)"}, R"("C:\Program Files\UO\\\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(a\\"b)"}, R"("a\\\\\"b")"},
      {{R"(a\b c)"}, R"("a\b c")"},
      {{"-ip", "127.0.0.1", "-uopath", "", "x y"}, R"(-ip 127.0.0.1 -uopath "" "x y")"},
      {{R"(C:\Program Files\ClassicUO\ClassicUO.exe)", "-port", "2593"},
       R"("C:\Program Files\ClassicUO\ClassicUO.exe" -port 2593)"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine(c.argv), c.line) << c.line;
  }
}

}  // namespace
