// The hidden password read and the console's width at a real console: a pseudo-terminal
// natively, Wine's console for the Windows build. EMBERHOLT_PROBE names the probe program of the
// build under test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"
#include "terminal.h"

namespace {

const std::string backspaceKey = "\x7f";  // what a terminal sends for the backspace key
const std::string enterKey = "\r";

std::string endOfInputKey() {
  return underWine() ? "\x1a" : "\x04";
}  // Ctrl+Z, Ctrl+D

std::vector<std::string> probeCommand() {
  const char* probe = std::getenv("EMBERHOLT_PROBE");
  std::vector<std::string> argv = {probe ? probe : "console_probe"};
  if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  return argv;
}

std::string between(const std::string& screen, const std::string& from, const std::string& to) {
  const size_t start = screen.find(from);
  if (start == std::string::npos) return "<missing " + from + ">";
  const size_t end = screen.find(to, start + from.size());
  if (end == std::string::npos) return "<missing " + to + ">";
  return screen.substr(start + from.size(), end - start - from.size());
}

std::string lineAfter(const std::string& screen, const std::string& label) {
  const size_t start = screen.find(label);
  if (start == std::string::npos) return "<missing " + label + ">";
  return screen.substr(start + label.size(), screen.find('\n', start) - start - label.size());
}

struct HiddenCase {
  const char* name;
  std::string keys;
  std::string visibleKeys;  // a plain read after a failed hidden read
  std::string answer;
  bool endsInput = false;  // typed the end-of-input key
};

TEST(HiddenRead, KeysAreCollectedUnseenAndTheModeIsRestored) {
  const HiddenCase cases[] = {
      {"backspace drops the last byte", "ab" + backspaceKey + "c" + enterKey, "", "ac"},
      {"backspace on nothing and a line feed change nothing", backspaceKey + "x\n" + "y" + enterKey,
       "", "xy"},
      {"end of input after two keys", "ab" + endOfInputKey(), "", "ab", true},
      {"end of input first falls back to a visible read", endOfInputKey(), "vis" + enterKey, "vis",
       true},
  };
  for (const HiddenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's console drops a Ctrl+Z that comes from a terminal, so there it cannot be typed.
    if (c.endsInput && underWine()) continue;
    std::vector<TerminalStep> steps = {{"Secret: ", c.keys}};
    if (!c.visibleKeys.empty()) steps.push_back({"\n", c.visibleKeys});
    steps.push_back({"Next: ", "x" + enterKey});
    const TerminalResult result = runInTerminal(probeCommand(), steps);
    ASSERT_TRUE(result.completed) << result.screen;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(lineAfter(result.screen, "answer "), "[" + c.answer + "]") << result.screen;
    EXPECT_EQ(lineAfter(result.screen, "mode-after "), lineAfter(result.screen, "mode-before "));
    const std::string shown = between(result.screen, "Secret: ", "answer [");
    // Exactly one line break after the hidden read, and nothing of what was typed hidden.
    EXPECT_EQ(shown, "\n" + (c.visibleKeys.empty() ? "" : c.answer + "\n")) << result.screen;
    // The plain read that follows is visible again.
    EXPECT_EQ(between(result.screen, "Next: ", "next ["), "x\n") << result.screen;
    EXPECT_EQ(lineAfter(result.screen, "next "), "[x]");
  }
}

}  // namespace

namespace {

TEST(Console, LauncherTalksToARealConsole) {
  const LauncherFolder launcher;
  launcher.run("2\n");  // first start: English, then the folder questions
  std::vector<std::string> argv = {launcher.folder / launcherFileName()};
  if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  const TerminalResult result =
      runInTerminal(argv, {{"hues.mul): ", launcher.settings.uoPath + enterKey},
                           {"program): ", launcher.settings.classicUOPath + enterKey},
                           {"> ", "q" + enterKey}});
  ASSERT_TRUE(result.completed) << result.screen;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.screen.find("==============================\n     E M B E R H O L T\n"),
            std::string::npos)
      << result.screen;
  EXPECT_NE(result.screen.find("4) Change language / Byt sprak\n5) Quit\n> q"), std::string::npos)
      << result.screen;
}

// The console window's title names the shard's launcher. The stand-in for ClassicUO shares the
// launcher's console and reads the title back; a POSIX terminal keeps its own title.
TEST(Console, WindowTitleIsTheShardsLauncher) {
  if (!underWine()) GTEST_SKIP() << "only a Windows console has a title of the launcher's";
  const LauncherFolder launcher;
  installClassicUOStandIn(launcher.classicUOFolder());
  launcher.writeConfig();
  launcher.run("5\n");  // puts the launcher into its folder
  const std::vector<std::string> argv = {std::getenv("EMBERHOLT_RUNNER"),
                                         launcher.folder / launcherFileName()};
  // The launcher must not close its console before the stand-in has read the title.
  const std::string title = launcher.classicUOFolder() + "/console-title.txt";
  const TerminalResult result =
      runInTerminal(argv, {{"> ", "1" + enterKey}, {"close the launcher.", enterKey, title}});
  ASSERT_TRUE(result.completed) << result.screen;
  EXPECT_EQ(readFile(title), expectedShardName() + " launcher");
}

// The console's width as the window has it, and a line redrawn in place over a longer one.
TEST(ConsoleWidth, IsTheWindowsAndARedrawnLineCoversTheOneBefore) {
  for (const unsigned short columns : {40, 80, 120}) {
    SCOPED_TRACE(columns);
    std::vector<std::string> argv = probeCommand();
    argv.push_back("width");
    const TerminalResult result = runInTerminal(argv, {{"Width? ", enterKey}}, 60, {columns, 25});
    ASSERT_TRUE(result.completed) << result.screen;
    EXPECT_NE(result.screen.find("width " + std::to_string(columns) + "\n"), std::string::npos)
        << result.screen;
    const std::vector<std::string> rows = terminalRows(result.raw, columns);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "width " + std::to_string(columns));
    EXPECT_EQ(rows[1], "redrawn");
  }
}

// Natively the width follows a resized window at once. Wine's console keeps the width that the
// terminal had when it started.
TEST(ConsoleWidth, FollowsTheWindowWhenItIsResized) {
  if (underWine()) GTEST_SKIP() << "Wine's console keeps the terminal's first width";
  std::vector<std::string> argv = probeCommand();
  argv.push_back("width");
  const TerminalResult result = runInTerminal(argv,
                                              {{"Width? ", "x" + enterKey, "", 40},
                                               {"Width? ", "x" + enterKey, "", 120},
                                               {"Width? ", enterKey}},
                                              60, {80, 25});
  ASSERT_TRUE(result.completed) << result.screen;
  EXPECT_NE(result.screen.find("width 80\n"), std::string::npos) << result.screen;
  EXPECT_NE(result.screen.find("Width? x\nwidth 40\nWidth? x\nwidth 120\n"), std::string::npos)
      << result.screen;
}

}  // namespace
