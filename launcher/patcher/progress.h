// A line that shows how far a long download or check has come, under the message that names
// it. Only a player at a console sees it: redirected output gets none of it. The line is redrawn
// in place, always shorter than the console is wide, so that the console never wraps it, even
// after the window was made narrower.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using ProgressClock = std::chrono::steady_clock;

struct BlockReuse {
  std::uint64_t reused = 0;
  std::uint64_t fetched = 0;
};

struct ProgressLine {
  bool atConsole = false;
  // The bytes come from the shard: a silence is a wait for it, and the line says so.
  bool fromShard = true;
  // A download of an update run: the line also shows where the whole update stands.
  bool ofUpdate = false;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t doneAtStart = 0;  // the rate counts what came after the line began
  ProgressClock::time_point started;
  ProgressClock::time_point lastByteAt;  // or when the line began, or its reply came
  ProgressClock::time_point shownAt;
  bool shown = false;
  bool gotBytes = false;  // bytes came while the line ran
  // A file assembled from blocks: the bytes the old file gives and the bytes fetched.
  std::optional<BlockReuse> reuse;
};

// A line that starts at done bytes of total (when known); nothing is shown yet. A line of a
// download in an update run counts towards the update's figures.
ProgressLine beginProgress(std::uint64_t done, std::optional<std::uint64_t> total);
// The line begins again at done bytes of total: the reply came, and the rate counts from here.
// What is on screen stays until the next refresh.
void restartProgress(ProgressLine& line, std::uint64_t done, std::optional<std::uint64_t> total);
// Records the bytes done so far and shows them, at most ten times a second, and not before the
// line has run for a fraction of a second.
void advanceProgress(ProgressLine& line, std::uint64_t done);
// Shows the line again when it is due, bytes or not: while none come, it says that it waits.
// Safe to call from another thread than the one that advances the line.
void refreshProgress(ProgressLine& line);
// Shows the final state, what was really done, and ends the line, if it was shown or any bytes
// came.
void endProgress(ProgressLine& line);
// Takes the line off the screen again, for a wait that has no line of its own once it is over.
void clearProgress(ProgressLine& line);

// An update run that fetches this many files of these listed bytes in all (none when a file
// lists no size): until it ends, each download's line shows "file N of M" and the total.
void beginUpdateProgress(int files, std::optional<std::uint64_t> bytes);
// The next file of the update comes; the one before it is complete.
void nextUpdateFile(std::uint64_t listedSize);
void endUpdateProgress();

// What one drawing of a line shows.
struct ProgressView {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::optional<double> bytesPerSecond;    // none until a rate means something
  bool finished = false;                   // the final state: nothing left to wait for
  std::optional<long long> waitedSeconds;  // no byte for this long: the line says it waits
  // The whole update, shown when it has two files or more.
  int file = 0;
  int files = 0;
  std::uint64_t updateDone = 0;
  std::optional<std::uint64_t> updateTotal;
  std::optional<double> updateBytesPerSecond;
  // "reusing 255.9 MiB, fetching 24.0 KiB" for a file assembled from blocks.
  std::optional<BlockReuse> reuse;
};

// The text of the line, at most room characters long, e.g.
//   "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left  total 210.3 MiB of 890.0
//   MiB  4:10 left"
// or, while the shard is silent, "waiting for the shard, 12 s" with the rate and the times left
// unknown. When narrow, the parts go in a fixed order: the update's time left first, then its
// total, the rate, the file's time left, "file N of M", the percentage, then the bytes are cut
// short; the words that say the line waits go last. The final state shows no time left.
std::string progressText(const ProgressView& view, size_t room = SIZE_MAX);

// The text of a line of one file, its rate shown when there is one.
std::string progressText(std::uint64_t done, std::optional<std::uint64_t> total,
                         double bytesPerSecond);

// The check of one file, shown only once it has gone on for a second, and only at a console: a
// message with the shown name, then a progress line below it.
struct CheckProgress {
  std::string path;
  std::string shownName;
  ProgressClock::time_point started;
  std::optional<ProgressLine> line;
};

CheckProgress beginCheckProgress(std::string path, std::string shownName,
                                 ProgressClock::time_point started);
// Records the bytes read so far; shows them once the check has taken a second.
void advanceCheckProgress(CheckProgress& check, std::uint64_t done);
// Shows the final state, the bytes the check read in all, and ends the line, if the check was
// shown at all.
void endCheckProgress(CheckProgress& check, std::uint64_t done);
