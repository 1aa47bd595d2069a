// Starting a program detached, with a stand-in that records what it received: natively a shell
// script, in the Windows build a small Windows program (so that the command line goes through a
// real C runtime's splitting). EMBERHOLT_FAKE_CLASSICUO names it. Running a program for its
// output, with a stand-in that writes and waits as told: EMBERHOLT_CHATTY_PROGRAM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "scratch_folder.h"

namespace {

// A stand-in's path as this build's programs name it: a Linux path is "Z:\..." under Wine.
std::string standIn(const char* variable = "EMBERHOLT_FAKE_CLASSICUO") {
  const char* value = std::getenv(variable);
  std::string path = value ? value : "";
  if (platformPathStyle == PathStyle::windows && !path.empty() && path[0] == '/') {
    path = joinPath({"Z:\\", path});
  }
  return path;
}

// The record's lines: the working folder, then the argument list; empty when none came in time.
std::vector<std::string> awaitRecord(const std::string& folder) {
  const std::string record = joinPath({folder, "launch-record.txt"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pathExists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> lines;
  const std::string content = readBytes(record);
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

std::string canonical(const std::string& path) {
  return std::filesystem::canonical(std::filesystem::u8path(path)).u8string();
}

TEST(StartDetached, ArgumentsArriveOneByOneAndUnchanged) {
  const std::string program = standIn();
  if (program.empty()) GTEST_SKIP() << "EMBERHOLT_FAKE_CLASSICUO is not set";
  ScratchFolder scratch;
  const std::string folder = scratch.path("Working folder");
  std::filesystem::create_directories(std::filesystem::u8path(folder));
  const std::vector<std::string> arguments = {
      "plain",
      "",
      "two words",
      "tab\there",
      R"(say "hi")",
      R"(")",
      R"(C:\Program Files\UO\)",
      R"(C:\UO\)",
      R"(\\server\share)",
      R"(back\"slash)",
      R"(back\\"slashes)",
      "trailing blank ",
      "\xc3\x85sa \xc3\xb6",
  };
  ASSERT_TRUE(startDetached(program, arguments, folder).ok());
  std::vector<std::string> expected = {canonical(folder), program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(awaitRecord(folder), expected);
}

// Windows starts a program in no folder beyond the classic path limit, whatever form it is given
// in; the launcher hands it the short 8.3 form, which names the same folder.
TEST(StartDetached, WorkingFolderMayLieBeyondTheClassicPathLimit) {
  const std::string program = standIn();
  if (program.empty()) GTEST_SKIP() << "EMBERHOLT_FAKE_CLASSICUO is not set";
  ScratchFolder scratch;
  const std::string folder = scratch.path(std::string(100, 'a') + "/" + std::string(100, 'b') +
                                          "/" + std::string(100, 'c'));
  std::filesystem::create_directories(std::filesystem::u8path(folder));
  writeBytes(joinPath({folder, "marker"}), "");
  ASSERT_TRUE(startDetached(program, {"-ip", "127.0.0.1"}, folder).ok());
  const std::vector<std::string> record = awaitRecord(folder);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_TRUE(pathExists(joinPath({record[0], "marker"}))) << record[0];
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
            (std::vector<std::string>{program, "-ip", "127.0.0.1"}));
}

// Children of this process that have ended and not been collected, natively; none elsewhere.
size_t zombieChildren() {
  namespace fs = std::filesystem;
  size_t zombies = 0;
  std::error_code failed;
  for (const auto& task : fs::directory_iterator("/proc/self/task", failed)) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) {
      std::ifstream stat("/proc/" + child + "/stat");
      const std::string line((std::istreambuf_iterator<char>(stat)), {});
      const size_t state = line.rfind(") ");
      if (state != std::string::npos && line.compare(state + 2, 1, "Z") == 0) ++zombies;
    }
  }
  return zombies;
}

// A program that ends while the launcher still runs is collected: the launcher waits at its last
// question for as long as the player leaves it there.
TEST(StartDetached, AProgramThatEndsLeavesNoZombie) {
  const std::string program = standIn();
  if (program.empty()) GTEST_SKIP() << "EMBERHOLT_FAKE_CLASSICUO is not set";
  if (platformPathStyle != PathStyle::posix) GTEST_SKIP() << "zombies are a POSIX matter";
  ScratchFolder scratch;
  const size_t before = zombieChildren();
  for (int start = 0; start < 3; ++start) {
    const std::string folder = scratch.path("run" + std::to_string(start));
    std::filesystem::create_directories(std::filesystem::u8path(folder));
    ASSERT_TRUE(startDetached(program, {"-ip", "127.0.0.1"}, folder).ok());
    ASSERT_FALSE(awaitRecord(folder).empty());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zombieChildren() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zombieChildren(), before);
}

TEST(StartDetached, FailsWhenProgramOrFolderIsMissing) {
  const std::string program = standIn();
  if (program.empty()) GTEST_SKIP() << "EMBERHOLT_FAKE_CLASSICUO is not set";
  ScratchFolder scratch;
  const struct {
    std::string program;
    std::string folder;
  } cases[] = {
      {scratch.path("ClassicUO.exe"), scratch.path()},
      {program, scratch.path("missing")},
  };
  for (const auto& c : cases) {
    const Status error = startDetached(c.program, {"-ip", "127.0.0.1"}, c.folder);
    ASSERT_FALSE(error.ok()) << c.program << " in " << c.folder;
    EXPECT_NE(error->message, "");
  }
}

TEST(RunForOutput, KeepsOutputUpToItsLimitAndEndsAProgramPastItsTime) {
  const std::string program = standIn("EMBERHOLT_CHATTY_PROGRAM");
  if (program.empty()) GTEST_SKIP() << "EMBERHOLT_CHATTY_PROGRAM is not set";
  // A program that ends by itself gets time enough also on a busy machine.
  const std::chrono::seconds ample(30);
  const std::chrono::seconds brief(2);
  const struct {
    std::vector<std::string> arguments;  // bytes written, seconds waited, exit code
    std::chrono::seconds time;
    size_t kept;        // bytes of output, when the run succeeds
    const char* error;  // or its error
  } cases[] = {
      {{"1000", "0", "0"}, ample, 1000, nullptr},
      {{"65536", "0", "0"}, ample, 65536, nullptr},
      {{"3000000", "0", "0"}, ample, 65536, nullptr},
      {{"10", "0", "3"}, ample, 0, "exit status 3"},
      {{"10", "60", "0"}, brief, 0, "did not finish within 2 s"},
      {{"3000000", "60", "0"}, brief, 0, "did not finish within 2 s"},
      {{"10", "60", "0", "close"}, brief, 0, "did not finish within 2 s"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Result<std::string> run = runForOutput(program, c.arguments, {65536, c.time});
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string name = c.arguments[0] + " bytes, " + c.arguments[1] + " s";
    if (c.error) {
      EXPECT_LT(took, std::chrono::seconds(20)) << name;
      ASSERT_FALSE(run.ok()) << name;
      EXPECT_EQ(run.error->message, c.error) << name;
      continue;
    }
    ASSERT_TRUE(run.ok()) << name << ": " << run.error->message;
    EXPECT_EQ(run.value, std::string(c.kept, 'x')) << name;
  }
}

}  // namespace
