// A line that shows how far a long download or check has come, under the message that names
// it. Only a player at a console sees it: redirected output gets none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using ProgressClock = std::chrono::steady_clock;

struct ProgressLine {
  bool atConsole = false;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t doneAtStart = 0;  // the rate counts what came after the line began
  ProgressClock::time_point started;
  ProgressClock::time_point shownAt;
  bool shown = false;
  size_t shownWidth = 0;  // of the text on screen, which a shorter one must cover
};

// A line that starts at done bytes of total (when known); nothing is shown yet.
ProgressLine beginProgress(std::uint64_t done, std::optional<std::uint64_t> total);
// Records the bytes done so far and shows them, at most ten times a second.
void advanceProgress(ProgressLine& line, std::uint64_t done);
// Shows the final state and ends the line, if it was shown at all.
void endProgress(ProgressLine& line);

// The text of the line, e.g. "  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left"; the total,
// the percentage and the time left only when the total is known, the rate once there is one.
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
// Shows the final state and ends the line, if the check was shown at all.
void endCheckProgress(CheckProgress& check);
