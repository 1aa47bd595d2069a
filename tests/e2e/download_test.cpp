// Downloads on the lines players have, against a service that answers byte by byte: breaks and
// silences resumed, replies that cannot continue the staging file, heads that never end, and the
// progress line at a console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "byte_server.h"
#include "harness.h"
#include "patch_run.h"
#include "scripted_server.h"
#include "terminal.h"

namespace {

constexpr size_t MiB = 1u << 20;
const std::string fileName = "big.mul";
const std::string filePath = "/patch/" + fileName;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

// The manifest and control files that publish makes for the content, by their paths.
std::map<std::string, std::string> publishedFor(const std::string& content) {
  const TempFolder site;
  makeFolders(site / "patch");
  writeFile(site / ("patch/" + fileName), content);
  const RunResult published = runProgram({EMBERHOLT_SHARD_EXE, "publish", site / "patch"}, {});
  std::map<std::string, std::string> files;
  if (published.exitStatus != 0) return files;
  for (const std::string& name :
       {std::string("manifest.json"), fileName + ".1m.zsync", fileName + ".4k.zsync"}) {
    files["/patch/" + name] = readFile(site / ("patch/" + name));
  }
  return files;
}

// The line before a retry that waits so many seconds.
std::string retryLine(int seconds) {
  return "Connection lost; trying " + fileName + " again in " + std::to_string(seconds) + " s...\n";
}

// The retries after the first break, without a try that gained ground: with the probe's time
// limit of 2 seconds every pause takes 1 second, and they go on for 4 seconds.
bool onlyRetriesThenAnError(const std::string& output, const std::string& start) {
  if (output.rfind(start, 0) != 0) return false;
  size_t at = start.size();
  while (output.compare(at, retryLine(1).size(), retryLine(1)) == 0) at += retryLine(1).size();
  return output.compare(at, 7, "Error: ") == 0 && output.find('\n', at) == output.size() - 1;
}

const std::string downloading = "Downloading " + fileName + "...\n";
const std::string oneUpdated = "1 game file(s) updated.\n";

struct DownloadLauncher : LauncherFolder {
  ByteServer service;

  DownloadLauncher() { settings.apiPort = service.port; }
  std::string data(const std::string& name) const { return dataFolder() + "/" + name; }
  void publish(const std::string& content, std::vector<ByteAnswer> answers = {}) {
    service.serve(manifestPath, manifestFor({{fileName, content}}));
    service.serve(filePath, content, std::move(answers));
  }
  std::string updateOutput() { return updateOutputOf(*this); }
  // One update run with the HTTP client's time limit shortened to the milliseconds given.
  std::string probeOutput(int limitMs) { return probeUpdateOutput(*this, limitMs); }
  // The Range header of each file request, in order; empty for a request without one.
  std::vector<std::string> fileRanges() {
    std::vector<std::string> ranges;
    for (const SeenRequest& request : service.seen()) {
      if (request.path == filePath) ranges.push_back(request.range);
    }
    return ranges;
  }
  std::string staging() const { return data(fileName + ".tmp"); }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Download, BreakAtHalfIsResumedAfterOneRetry) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(32 * MiB, 1);
  writeFile(launcher.data(fileName), "old");
  ByteAnswer broken;
  broken.dropAfter = content.size() / 2;
  launcher.publish(content, {broken, ByteAnswer{}});
  EXPECT_EQ(launcher.updateOutput(), downloading + retryLine(1) + oneUpdated);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  EXPECT_EQ(readFile(launcher.data(fileName + ".orig")), "old");
  EXPECT_FALSE(fileExists(launcher.staging()));
  EXPECT_EQ(launcher.fileRanges(),
            (std::vector<std::string>{"", "bytes=" + std::to_string(content.size() / 2) + "-"}));
  const double sent = static_cast<double>(launcher.service.bodyBytesSent);
  EXPECT_LE(sent, 1.05 * static_cast<double>(content.size()));
}

// A block-delta transfer goes on from where its staging file ends, whether a break came within
// the run or an earlier run left the file: neither the assembled beginning nor the blocks before
// it are fetched again, and the rest comes from the old file and the ranges it lacks, not as a
// plain download of the rest (over a MiB here). A beginning of another content fails the digest
// and the file comes whole.
TEST(Download, ABreakInABlockDeltaIsResumedFromWhatWasAssembled) {
  const std::string old = randomBytes(3 * MiB + 5000, 2);
  std::string content = old;
  for (const size_t at : {size_t(4096), size_t(2 * MiB)}) {
    content.replace(at, 4096, randomBytes(4096, static_cast<unsigned>(at)));
  }
  const std::map<std::string, std::string> published = publishedFor(content);
  ASSERT_EQ(published.size(), 3u);
  const size_t brokenAt = 2 * MiB + 1000;
  const std::string firstRange = "bytes=4096-8191";
  const std::string secondRange =
      "bytes=" + std::to_string(2 * MiB) + "-" + std::to_string(2 * MiB + 4095);
  const std::string restOfSecond =
      "bytes=" + std::to_string(brokenAt) + "-" + std::to_string(2 * MiB + 4095);
  ByteAnswer broken;
  broken.dropAfter = 1000;
  const struct {
    const char* name;
    std::optional<std::string> leftStaging;
    std::vector<ByteAnswer> answers;
    std::vector<std::string> ranges;
    size_t mostBodyBytes;  // control files and manifest included
  } cases[] = {
      {"a break within the run",
       std::nullopt,
       {ByteAnswer{}, broken, ByteAnswer{}},
       {firstRange, secondRange, restOfSecond},
       32u << 10},
      {"a staging file left by an earlier run",
       content.substr(0, brokenAt),
       {},
       {restOfSecond},
       32u << 10},
      {"a staging file of another content",
       randomBytes(brokenAt, 9),
       {},
       {restOfSecond, ""},
       content.size() + (32u << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadLauncher launcher;
    writeFile(launcher.data(fileName), old);
    if (c.leftStaging) writeFile(launcher.staging(), *c.leftStaging);
    for (const auto& [path, text] : published) launcher.service.serve(path, text);
    launcher.service.serve(filePath, content, c.answers);
    EXPECT_EQ(launcher.updateOutput(), downloading + oneUpdated);
    EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
    EXPECT_TRUE(readFile(launcher.data(fileName + ".orig")) == old);
    EXPECT_FALSE(fileExists(launcher.staging()));
    EXPECT_EQ(launcher.fileRanges(), c.ranges);
    EXPECT_LE(launcher.service.bodyBytesSent, c.mostBodyBytes);
  }
}

TEST(Download, BreaksOnEveryTryLeaveWhatCameForTheNextRun) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(4 * MiB, 2);
  const size_t half = content.size() / 2;
  writeFile(launcher.data(fileName), "old");
  ByteAnswer firstHalf;
  firstHalf.dropAfter = half;
  ByteAnswer nothing;
  nothing.dropAfter = 0;
  launcher.publish(content, {firstHalf, nothing});
  const auto start = std::chrono::steady_clock::now();
  const std::string output = launcher.probeOutput(2000);
  EXPECT_LT(secondsSince(start), 12.0);
  EXPECT_TRUE(onlyRetriesThenAnError(output, downloading + retryLine(1) + retryLine(1))) << output;
  EXPECT_EQ(output.find("checksum"), std::string::npos) << output;
  EXPECT_EQ(readFile(launcher.data(fileName)), "old");
  EXPECT_FALSE(fileExists(launcher.data(fileName + ".orig")));
  EXPECT_TRUE(readFile(launcher.staging()) == content.substr(0, half));
  const size_t tries = launcher.fileRanges().size();
  EXPECT_GE(tries, 4u);

  // The next run asks for the rest only, once.
  launcher.publish(content);
  EXPECT_EQ(launcher.updateOutput(), downloading + oneUpdated);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  const std::vector<std::string> ranges = launcher.fileRanges();
  ASSERT_EQ(ranges.size(), tries + 1);
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(half) + "-");
  EXPECT_FALSE(fileExists(launcher.staging()));
}

// Starting over after a refused range gains nothing when the break comes at the same byte again:
// such tries count as tries without progress, and the run ends.
TEST(Download, BreaksAtTheSameByteWhileRangesAreRefusedEndTheRun) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(MiB, 10);
  ByteAnswer answer;
  answer.range = ByteAnswer::Range::refused;
  answer.dropAfter = content.size() / 2;
  launcher.publish(content, {answer});
  const std::string output = launcher.probeOutput(2000);
  EXPECT_TRUE(onlyRetriesThenAnError(output, downloading + retryLine(1))) << output;
  // The first request, then twice for each retry: with a range, and again without.
  const size_t requests = launcher.fileRanges().size();
  EXPECT_GE(requests, 5u);
  EXPECT_EQ(requests % 2, 1u);
  EXPECT_TRUE(readFile(launcher.staging()) == content.substr(0, content.size() / 2));
}

// A short outage is ridden out: tries that find no server are retried, and the download goes on
// where it stopped.
TEST(Download, AnOutageShorterThanThePatienceIsRiddenOut) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(3 * MiB, 12);
  ByteAnswer firstPart;
  firstPart.dropAfter = MiB;
  ByteAnswer nothing;
  nothing.dropAfter = 0;
  launcher.publish(content, {firstPart, nothing, nothing, ByteAnswer{}});
  EXPECT_EQ(launcher.probeOutput(2000),
            downloading + retryLine(1) + retryLine(1) + retryLine(1) + oneUpdated);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  EXPECT_EQ(launcher.fileRanges().back(), "bytes=" + std::to_string(MiB) + "-");
}

// The pauses grow from 1 second to half the client's time limit, as the retry line says.
TEST(Download, PausesGrowUpToHalfTheTimeLimit) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(MiB, 13);
  ByteAnswer nothing;
  nothing.dropAfter = 0;
  launcher.publish(content, {nothing, nothing, nothing, nothing, ByteAnswer{}});
  EXPECT_EQ(launcher.probeOutput(8000),
            downloading + retryLine(1) + retryLine(2) + retryLine(4) + retryLine(4) + oneUpdated);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
}

TEST(Download, RepliesThatCannotContinueTheStagingFileStartItOver) {
  const std::string content = randomBytes(3 * MiB + 5, 3);
  const std::string older = randomBytes(3 * MiB + 5, 4);
  using Range = ByteAnswer::Range;
  const struct {
    const char* what;
    std::string staged;
    Range range;
    std::vector<std::string> ranges;  // "" for a request without a range
  } rows[] = {
      {"the range ignored", content.substr(0, MiB), Range::ignored, {"bytes=1048576-"}},
      {"a part from another offset",
       content.substr(0, MiB),
       Range::elsewhere,
       {"bytes=1048576-", ""}},
      {"the range refused", content.substr(0, MiB), Range::refused, {"bytes=1048576-", ""}},
      {"a beginning of an older version",
       older.substr(0, 2 * MiB),
       Range::honoured,
       {"bytes=2097152-", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DownloadLauncher launcher;
    writeFile(launcher.staging(), row.staged);
    ByteAnswer answer;
    answer.range = row.range;
    launcher.publish(content, {answer});
    EXPECT_EQ(launcher.updateOutput(), downloading + oneUpdated);
    EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
    EXPECT_FALSE(fileExists(launcher.staging()));
    EXPECT_EQ(launcher.fileRanges(), row.ranges);
  }
}

TEST(Download, WhatTheStagingFileHoldsDecidesTheRequest) {
  const std::string content = randomBytes(MiB, 5);
  // A staging file that is not the launcher's own (a link to a file outside the data folder that
  // holds a beginning of the content) is made anew: nothing is written through it, and the file
  // outside keeps what it held.
  enum class Link { none, symbolic, hard };
  const struct {
    const char* what;
    std::string staged;
    Link link;
    std::vector<std::string> ranges;
  } rows[] = {
      {"the listed content whole", content, Link::none, {}},
      {"more than the listed size", content + "x", Link::none, {""}},
      {"a beginning of it", content.substr(0, 1000), Link::none, {"bytes=1000-"}},
      {"a symbolic link", content.substr(0, 1000), Link::symbolic, {""}},
      {"a hard link", content.substr(0, 1000), Link::hard, {""}},
      {"a symbolic link to the whole content", content, Link::symbolic, {""}},
      {"a hard link to the whole content", content, Link::hard, {""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DownloadLauncher launcher;
    const std::string outside = launcher.folder / "outside";
    if (row.link == Link::none) {
      writeFile(launcher.staging(), row.staged);
    } else {
      writeFile(outside, row.staged);
      if (row.link == Link::symbolic) {
        std::filesystem::create_symlink(outside, launcher.staging());
      } else {
        std::filesystem::create_hard_link(outside, launcher.staging());
      }
    }
    launcher.publish(content);
    EXPECT_EQ(launcher.updateOutput(), downloading + oneUpdated);
    EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
    EXPECT_FALSE(fileExists(launcher.staging()));
    EXPECT_FALSE(fileExists(launcher.staging() + ".tmp"));
    EXPECT_EQ(launcher.fileRanges(), row.ranges);
    if (row.link != Link::none) {
      EXPECT_TRUE(fileExists(outside));
      EXPECT_TRUE(readFile(outside) == row.staged);
      EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
    }
  }
}

TEST(Download, SilenceAfterHalfTheBodyEndsInATimeOutAndIsResumed) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(2 * MiB, 6);
  ByteAnswer silent;
  silent.silentAfter = content.size() / 2;
  silent.silence = std::chrono::seconds(20);
  launcher.publish(content, {silent, ByteAnswer{}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.probeOutput(2000), downloading + retryLine(1) + oneUpdated);
  // The client gave up after its own limit, long before the server dropped the connection.
  const double took = secondsSince(start);
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 12.0);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  EXPECT_EQ(launcher.fileRanges(),
            (std::vector<std::string>{"", "bytes=" + std::to_string(content.size() / 2) + "-"}));
}

// A slow body is fine while bytes keep coming, however long it takes.
TEST(Download, SlowBodyLandsPastTheTimeLimit) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(600000, 7);
  ByteAnswer slow;
  slow.bytesPerSecond = 100000;
  launcher.publish(content, {slow});
  EXPECT_EQ(launcher.probeOutput(2000), downloading + oneUpdated);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  EXPECT_EQ(launcher.fileRanges().size(), 1u);
}

// The reply head is bounded in time and size for every request, whatever the library does.
TEST(Download, ReplyHeadsThatTakeTooLongOrGrowTooLargeEndTheRun) {
  const std::string content = "game file";
  ByteAnswer trickled;
  trickled.headBytesPerSecond = 1;
  ByteAnswer endless;
  endless.endlessHead = true;
  ByteAnswer large;
  large.headPadding = 70000;
  ByteAnswer bounded;
  bounded.headPadding = 60000;
  const std::string tooLarge = "Error: reply head larger than 64 KiB\n";
  const struct {
    const char* what;
    ByteAnswer manifest;
    ByteAnswer file;
    std::string output;  // ends so; "timed out" for any time-out text
    double mostSeconds;
  } rows[] = {
      {"manifest head trickled", trickled, {}, "timed out", 6},
      {"manifest head without end", endless, {}, tooLarge, 6},
      {"manifest head of 70 000 bytes", large, {}, tooLarge, 6},
      {"manifest head of 60 000 bytes", bounded, {}, downloading + oneUpdated, 6},
      {"file head without end", {}, endless, downloading + tooLarge, 6},
      {"file head of 70 000 bytes", {}, large, downloading + tooLarge, 6},
      // Tries of the limit each, 1 second apart, for twice the limit.
      {"file head trickled", {}, trickled, "timed out", 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DownloadLauncher launcher;
    launcher.service.serve(manifestPath, manifestFor({{fileName, content}}), {row.manifest});
    launcher.service.serve(filePath, content, {row.file});
    const auto start = std::chrono::steady_clock::now();
    const std::string output = launcher.probeOutput(2000);
    const double took = secondsSince(start);
    EXPECT_LT(took, row.mostSeconds);
    if (row.output == "timed out") {
      EXPECT_NE(output.find("Error: "), std::string::npos) << output;
      EXPECT_NE(output.find("timed out"), std::string::npos) << output;
      EXPECT_GE(took, 2.0);
    } else {
      EXPECT_EQ(output, row.output);
    }
  }
}

TEST(Download, ProgressLineAtAConsole) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(8 * MiB, 8);
  ByteAnswer paced;
  paced.bytesPerSecond = 4.0 * MiB;
  launcher.publish(content, {paced});
  launcher.writeConfig();
  launcher.run("5\n");  // places the launcher
  std::vector<std::string> argv = {launcher.folder / launcherFileName()};
  if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  const TerminalResult result =
      runInTerminal(argv, {{"> ", "3\r"}, {"updated.", ""}, {"> ", "5\r"}}, 120);
  ASSERT_TRUE(result.completed) << result.screen;
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  // Refreshed in place: without the carriage returns the states follow one another on one
  // line, under the download message, ending with the whole file and a line feed.
  const size_t begin = result.screen.find(downloading);
  ASSERT_NE(begin, std::string::npos) << result.screen;
  const size_t lineStart = begin + downloading.size();
  const size_t lineEnd = result.screen.find('\n', lineStart);
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string line = result.screen.substr(lineStart, lineEnd - lineStart);
  EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
  EXPECT_NE(line.find("8.0 MiB of 8.0 MiB  100%"), std::string::npos) << line;
  EXPECT_NE(line.find(" MiB/s"), std::string::npos) << line;
  size_t states = 0;
  for (size_t at = line.find(" of "); at != std::string::npos; at = line.find(" of ", at + 1)) {
    ++states;
  }
  EXPECT_GE(states, 2u) << line;  // at 4 MiB/s the 8 MiB take two seconds: 20 states at most
  EXPECT_LE(states, 25u) << line;
  EXPECT_EQ(result.screen.compare(lineEnd + 1, oneUpdated.size(), oneUpdated), 0) << result.screen;
}

// A file that comes in a moment shows its final state alone: no rate, no time left.
TEST(Download, TinyFileShowsOnlyItsFinalStateAtAConsole) {
  DownloadLauncher launcher;
  launcher.publish("twenty bytes of data");
  launcher.writeConfig();
  launcher.run("5\n");  // places the launcher
  std::vector<std::string> argv = {launcher.folder / launcherFileName()};
  if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  const TerminalResult result =
      runInTerminal(argv, {{"> ", "3\r"}, {"updated.", ""}, {"> ", "5\r"}}, 60, {80, 50});
  ASSERT_TRUE(result.completed) << result.screen;
  const size_t begin = result.screen.find(downloading);
  ASSERT_NE(begin, std::string::npos) << result.screen;
  const std::string expected = downloading + "  20 B of 20 B  100%\n" + oneUpdated;
  EXPECT_EQ(result.screen.substr(begin, expected.size()), expected);
}

// The rows of a terminal after an update of three files at a console of a given width, and
// what the launcher wrote there.
struct UpdateAtAConsole {
  TerminalResult result;
  std::vector<std::string> rows;
};

const std::vector<std::string> updateNames = {"a.mul", "b.mul", "c.mul"};

std::string downloadingLine(const std::string& name) {
  return "Downloading " + name + "...";
}

// The rows from the first download message to the count, which the update leaves on screen.
std::vector<std::string> updateRows(const std::vector<std::string>& rows) {
  const auto first = std::find(rows.begin(), rows.end(), downloadingLine(updateNames[0]));
  const auto last = std::find(first, rows.end(), "3 game file(s) updated.");
  if (last == rows.end()) return {};
  return std::vector<std::string>(first, last + 1);
}

// Three files of 2 MiB at 4 MiB/s; the second falls silent after 1 MiB for 4.5 s, then its
// connection drops and the rest comes on the retry. The manifest's head trickles in for about
// five seconds when asked.
void publishThreeFiles(ByteServer& service, bool slowManifest) {
  std::vector<PatchFile> files;
  for (size_t i = 0; i < updateNames.size(); ++i) {
    files.push_back({updateNames[i], randomBytes(2 * MiB, 20 + static_cast<unsigned>(i))});
  }
  ByteAnswer manifest;
  if (slowManifest) manifest.headBytesPerSecond = 20;
  service.serve(manifestPath, manifestFor(files), {manifest, ByteAnswer{}});
  ByteAnswer paced;
  paced.bytesPerSecond = 4.0 * MiB;
  ByteAnswer stalled = paced;
  stalled.silentAfter = MiB;
  stalled.silence = std::chrono::milliseconds(4500);
  for (const PatchFile& file : files) {
    service.serve("/patch/" + file.name, file.content,
                  file.name == "b.mul" ? std::vector<ByteAnswer>{stalled, paced}
                                       : std::vector<ByteAnswer>{paced});
  }
}

// Every redraw that the launcher wrote after the given point of its output, natively: what
// follows each carriage return up to the next one or the line's end, without the erasure.
std::vector<std::string> redrawsAfter(const std::string& raw, size_t from) {
  std::vector<std::string> redraws;
  for (size_t at = raw.find('\r', from); at != std::string::npos; at = raw.find('\r', at + 1)) {
    const size_t end = raw.find_first_of("\r\n", at + 1);
    std::string text = raw.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    const size_t erase = text.find("\x1b[K");
    if (erase != std::string::npos) text.erase(erase);
    redraws.push_back(text);
  }
  return redraws;
}

// The whole update at a glance, at consoles of 40, 80 and 120 columns: each line fits, the
// overall figures add up, a stall shows the waiting words, the final states are what was done,
// and nothing is left on screen but one final line per request.
TEST(Download, UpdateLinesAtAConsoleFitAndAddUp) {
  const struct {
    unsigned short columns;
    unsigned short resizedTo;  // natively only: the window made narrower during the update
    bool slowManifest;
  } rows[] = {{40, 0, false}, {80, 0, true}, {120, 0, false}, {120, 40, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.columns) + " columns, then " + std::to_string(row.resizedTo));
    if (row.resizedTo > 0 && underWine()) continue;  // Wine's console keeps its first width
    DownloadLauncher launcher;
    publishThreeFiles(launcher.service, row.slowManifest);
    launcher.writeConfig();
    launcher.run("5\n");  // places the launcher
    std::vector<std::string> argv = {launcher.folder / launcherFileName()};
    if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
    std::vector<TerminalStep> steps = {{"> ", "3\r"}};
    if (row.resizedTo > 0) steps.push_back({downloadingLine("b.mul"), "", "", row.resizedTo});
    steps.push_back({"updated.", ""});
    steps.push_back({"> ", "5\r"});
    const TerminalResult result = runInTerminal(argv, steps, 180, {row.columns, 200});
    ASSERT_TRUE(result.completed) << result.screen;
    // Natively every redraw is shorter than the window was wide when it was written; Wine's
    // console writes its own redraws of its screen, whose rows are checked below.
    const size_t resizedAt = result.resizedAt.empty() ? 0 : result.resizedAt[0];
    const unsigned short width = row.resizedTo > 0 ? row.resizedTo : row.columns;
    if (!underWine()) {
      for (const std::string& redraw : redrawsAfter(result.raw, resizedAt)) {
        EXPECT_LT(redraw.size(), width) << redraw;
      }
    }
    // The stall said so while it lasted; a slow manifest too, whose line went again.
    EXPECT_NE(result.screen.find("waiting for the shard, "), std::string::npos) << result.screen;
    for (const std::string& name : updateNames) {
      EXPECT_EQ(readFile(launcher.data(name)).size(), 2 * MiB);
    }
    if (row.resizedTo > 0) {
      // What the narrower window shows from then on: the last download's message, its final
      // line within the new width, and the count.
      const std::vector<std::string> after = terminalRows(result.raw.substr(resizedAt), width);
      const auto last = std::find(after.begin(), after.end(), downloadingLine("c.mul"));
      ASSERT_LT(last + 2, after.end()) << result.screen;
      EXPECT_NE(last[1].find("  2.0 MiB of 2.0 MiB  100%"), std::string::npos) << last[1];
      EXPECT_LT(last[1].size(), width) << last[1];
      EXPECT_EQ(last[2], "3 game file(s) updated.");
      continue;
    }
    // One row for each message, where a message longer than the window wraps onto more, and
    // one for each request's final line, which fits.
    const std::string retry = "Connection lost; trying b.mul again in 1 s...";
    std::vector<std::string> messages;
    for (const std::string& message :
         {downloadingLine("a.mul"), std::string(), downloadingLine("b.mul"), std::string(), retry,
          std::string(), downloadingLine("c.mul"), std::string()}) {
      messages.push_back(message.substr(0, row.columns));
      for (size_t at = row.columns; at < message.size(); at += row.columns) {
        messages.push_back(message.substr(at, row.columns));
      }
    }
    messages.push_back("3 game file(s) updated.");
    const std::vector<std::string> update = updateRows(terminalRows(result.raw, row.columns));
    ASSERT_EQ(update.size(), messages.size()) << result.screen;
    for (size_t i = 0; i < update.size(); ++i) {
      if (!messages[i].empty()) {
        EXPECT_EQ(update[i], messages[i]);
        continue;
      }
      EXPECT_EQ(update[i].rfind("  ", 0), 0u) << update[i];
      EXPECT_LT(update[i].size(), row.columns) << update[i];
      EXPECT_EQ(update[i].find("waiting"), std::string::npos) << update[i];
      EXPECT_EQ(update[i].find("left"), std::string::npos) << update[i];
    }
    // The final states: a finished file at its size, the broken request at the bytes that came;
    // where the window is wide enough, which file it is and the bytes of the update so far.
    const size_t wrapped = messages.size() - 9;  // the rows that the retry message wrapped onto
    const struct {
      size_t row;
      const char* bytes;
      const char* file;
      const char* total;
    } finals[] = {
        {1, "  2.0 MiB of 2.0 MiB  100%", "  file 1 of 3  ", "  total 2.0 MiB of 6.0 MiB"},
        {3, "  1.0 MiB of 2.0 MiB  50%", "  file 2 of 3  ", "  total 3.0 MiB of 6.0 MiB"},
        {5 + wrapped, "  2.0 MiB of 2.0 MiB  100%", "  file 2 of 3  ",
         "  total 4.0 MiB of 6.0 MiB"},
        {7 + wrapped, "  2.0 MiB of 2.0 MiB  100%", "  file 3 of 3  ",
         "  total 6.0 MiB of 6.0 MiB"},
    };
    for (const auto& final : finals) {
      const std::string& line = update[final.row];
      EXPECT_NE(line.find(final.bytes), std::string::npos) << line;
      if (width >= 80) {
        EXPECT_EQ(line.rfind(final.file, 0), 0u) << line;
        EXPECT_NE(line.find(final.total), std::string::npos) << line;
      }
    }
  }
  // Redirected, the same update prints its messages and not a byte more.
  DownloadLauncher launcher;
  publishThreeFiles(launcher.service, true);
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading a.mul...\nDownloading b.mul...\n"
            "Connection lost; trying b.mul again in 1 s...\nDownloading c.mul...\n"
            "3 game file(s) updated.\n");
}

// Feeds the bytes into a named pipe at the data file's place over about the time given, as a slow
// disk would, once the launcher opens it.
struct SlowFile {
  std::thread writer;
  SlowFile(const std::string& path, const std::string& bytes, std::chrono::milliseconds time) {
    mkfifo(path.c_str(), 0644);
    writer = std::thread([path, bytes, time] {
      int fd = -1;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (fd < 0 && std::chrono::steady_clock::now() < giveUp) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader is there
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd < 0) return;
      fcntl(fd, F_SETFL, 0);
      constexpr int pieces = 20;
      const size_t piece = bytes.size() / pieces + 1;
      // The end comes right after the last piece, between two looks at how far the read is.
      for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(time / pieces);
        if (write(fd, bytes.data() + at, std::min(piece, bytes.size() - at)) < 0) break;
      }
      close(fd);
    });
  }
  ~SlowFile() { writer.join(); }
};

// A check of a file that takes more than a second shows a line of its own at a console, and
// nothing when the output is redirected.
TEST(Download, LongCheckShowsItsProgressAtAConsoleOnly) {
  if (underWine()) GTEST_SKIP() << "a named pipe stands in for a slow file natively";
  const std::string content = randomBytes(2 * MiB, 11);
  const std::string upToDate = "Game files are up to date.\n";
  {
    DownloadLauncher launcher;
    launcher.publish(content);
    SlowFile slow(launcher.data(fileName), content, std::chrono::milliseconds(1600));
    EXPECT_EQ(launcher.updateOutput(), upToDate);
  }
  for (const unsigned short columns : {40, 80, 120}) {
    SCOPED_TRACE(columns);
    DownloadLauncher launcher;
    // A small file before the slow one: the caller's thread looks at it while the second
    // thread reads the slow one, whose progress the caller then shows from what it samples.
    const std::string small = "small file";
    writeFile(launcher.data("a.mul"), small);
    launcher.service.serve(manifestPath, manifestFor({{"a.mul", small}, {fileName, content}}));
    launcher.service.serve(filePath, content);
    launcher.writeConfig();
    launcher.run("5\n");  // places the launcher
    SlowFile slow(launcher.data(fileName), content, std::chrono::milliseconds(1600));
    const TerminalResult result =
        runInTerminal({launcher.folder / launcherFileName()},
                      {{"> ", "3\r"}, {"up to date.", ""}, {"> ", "5\r"}}, 60, {columns, 25});
    ASSERT_TRUE(result.completed) << result.screen;
    const std::string checking = "\nChecking " + fileName + "...\n  ";
    const size_t begin = result.screen.find(checking);
    ASSERT_NE(begin, std::string::npos) << result.screen;
    const size_t lineEnd = result.screen.find('\n', begin + checking.size());
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string line = result.screen.substr(begin + checking.size(), lineEnd - begin);
    EXPECT_NE(line.find("2.0 MiB"), std::string::npos) << line;  // the final state
    EXPECT_EQ(result.screen.compare(lineEnd + 1, upToDate.size(), upToDate), 0) << result.screen;
    EXPECT_TRUE(launcher.fileRanges().empty());
    // What stays on screen: the final state is every byte read, not the last count shown, on one
    // row that fits.
    const std::vector<std::string> rows = terminalRows(result.raw, columns);
    const auto message = std::find(rows.begin(), rows.end(), "Checking " + fileName + "...");
    ASSERT_LT(message + 2, rows.end()) << result.screen;
    EXPECT_EQ(message[1].rfind("  2.0 MiB", 0), 0u) << message[1];
    EXPECT_EQ(message[1].find(" of "), std::string::npos) << message[1];  // a pipe has no size
    EXPECT_LT(message[1].size(), columns) << message[1];
    EXPECT_EQ(message[2], "Game files are up to date.");
  }
}

// Under Wine, whose SHA-256 reads about 256 MiB a second, a sparse file of 512 MiB takes a
// couple of seconds to check: its line at Wine's console ends at the file's size too.
TEST(Download, LongCheckAtWinesConsoleEndsAtTheFilesSize) {
  if (!underWine()) GTEST_SKIP() << "natively the named pipe above stands in for a slow file";
  constexpr std::uint64_t size = 512ull << 20;
  // The narrowest window only: each run hashes half a gibibyte.
  for (const unsigned short columns : {40}) {
    SCOPED_TRACE(columns);
    DownloadLauncher launcher;
    const std::string small = "small file";
    writeFile(launcher.data("a.mul"), small);
    writeFile(launcher.data(fileName), "");
    ASSERT_EQ(truncate(launcher.data(fileName).c_str(), static_cast<off_t>(size)), 0);
    const RunResult digest = runProgram({"sha256sum", launcher.data(fileName)}, RunOptions{});
    ASSERT_GE(digest.out.size(), 64u);
    launcher.service.serve(manifestPath, "{\"files\":[{\"name\":\"a.mul\",\"sha256\":\"" +
                                             sha256Hex(small) + "\"},{\"name\":\"" + fileName +
                                             "\",\"size\":" + std::to_string(size) +
                                             ",\"sha256\":\"" + digest.out.substr(0, 64) + "\"}]}");
    launcher.writeConfig();
    launcher.run("5\n");  // places the launcher
    const TerminalResult result =
        runInTerminal({std::getenv("EMBERHOLT_RUNNER"), launcher.folder / launcherFileName()},
                      {{"> ", "3\r"}, {"up to date.", ""}, {"> ", "5\r"}}, 120, {columns, 50});
    ASSERT_TRUE(result.completed) << result.screen;
    const std::vector<std::string> rows = terminalRows(result.raw, columns);
    const auto message = std::find(rows.begin(), rows.end(), "Checking " + fileName + "...");
    ASSERT_LT(message + 2, rows.end()) << result.screen;
    EXPECT_EQ(message[1].rfind("  512.0 MiB of 512.0 MiB  100%", 0), 0u) << message[1];
    EXPECT_LT(message[1].size(), columns) << message[1];
    EXPECT_EQ(message[2], "Game files are up to date.");
  }
}

// The one test that waits through real time: a body trickled over about 90 seconds, far longer
// than the 60 seconds the client allows a silence.
TEST(SlowDownload, FileTrickledOverNinetySecondsLands) {
  DownloadLauncher launcher;
  const std::string content = randomBytes(9000000, 9);
  ByteAnswer slow;
  slow.bytesPerSecond = 100000;
  launcher.publish(content, {slow});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.updateOutput(), downloading + oneUpdated);
  EXPECT_GE(secondsSince(start), 85.0);
  EXPECT_TRUE(readFile(launcher.data(fileName)) == content);
  EXPECT_EQ(launcher.fileRanges().size(), 1u);
}

}  // namespace
