#include "patcher/progress.h"

#include <algorithm>
#include <cstdio>

#include "dialogue/console.h"
#include "platform/files.h"

namespace {

constexpr Message ofTotal{"%s of %s", "%s av %s"};
constexpr Message timeLeft{"%s left", "%s kvar"};
constexpr Message checkingMessage{"Checking %s...\n", "Kontrollerar %s...\n"};

constexpr auto refreshInterval = std::chrono::milliseconds(100);
// A check shorter than this shows nothing.
constexpr auto checkShownAfter = std::chrono::seconds(1);

std::string byteCount(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  int unit = 0;
  bytes /= 1024;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string duration(double seconds) {
  const long long whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

double rateOf(const ProgressLine& line) {
  const double seconds = std::chrono::duration<double>(ProgressClock::now() - line.started).count();
  if (seconds <= 0 || line.done <= line.doneAtStart) return 0;
  return static_cast<double>(line.done - line.doneAtStart) / seconds;
}

void show(ProgressLine& line, std::string_view ending) {
  std::string text = progressText(line.done, line.total, rateOf(line));
  const size_t width = text.size();
  // Blanks cover the rest of a longer text shown before.
  if (width < line.shownWidth) text.append(line.shownWidth - width, ' ');
  writeStdout("\r" + text + std::string(ending));
  line.shownWidth = width;
  line.shown = true;
  line.shownAt = ProgressClock::now();
}

}  // namespace

std::string progressText(std::uint64_t done, std::optional<std::uint64_t> total,
                         double bytesPerSecond) {
  std::string text = "  " + byteCount(static_cast<double>(done));
  if (total) {
    text = "  " + formatMessage(::text(ofTotal), {byteCount(static_cast<double>(done)),
                                                  byteCount(static_cast<double>(*total))});
    const std::uint64_t percent =
        *total == 0 ? 100 : std::min<std::uint64_t>(done, *total) * 100 / *total;
    text += "  " + std::to_string(percent) + "%";
  }
  if (bytesPerSecond > 0) text += "  " + byteCount(bytesPerSecond) + "/s";
  if (total && bytesPerSecond > 0) {
    const double left = done >= *total ? 0 : static_cast<double>(*total - done) / bytesPerSecond;
    text += "  " + formatMessage(::text(timeLeft), {duration(left)});
  }
  return text;
}

ProgressLine beginProgress(std::uint64_t done, std::optional<std::uint64_t> total) {
  ProgressLine line;
  line.atConsole = stdoutIsConsole();
  line.done = done;
  line.doneAtStart = done;
  line.total = total;
  line.started = ProgressClock::now();
  return line;
}

void advanceProgress(ProgressLine& line, std::uint64_t done) {
  line.done = done;
  if (!line.atConsole) return;
  if (line.shown && ProgressClock::now() - line.shownAt < refreshInterval) return;
  show(line, "");
}

void endProgress(ProgressLine& line) {
  if (!line.atConsole || !line.shown) return;
  show(line, "\n");
  line.shown = false;
  line.shownWidth = 0;
}

CheckProgress beginCheckProgress(std::string path, std::string shownName,
                                 ProgressClock::time_point started) {
  return CheckProgress{std::move(path), std::move(shownName), started, std::nullopt};
}

void advanceCheckProgress(CheckProgress& check, std::uint64_t done) {
  if (!check.line && ProgressClock::now() - check.started >= checkShownAfter && stdoutIsConsole()) {
    printFormatted(checkingMessage, check.shownName);
    const EntryStatus status = entryStatus(check.path);
    check.line = beginProgress(0, status.kind == EntryKind::regularFile
                                      ? std::optional<std::uint64_t>(status.size)
                                      : std::nullopt);
    check.line->started = check.started;
  }
  if (check.line) advanceProgress(*check.line, done);
}

void endCheckProgress(CheckProgress& check) {
  if (check.line) endProgress(*check.line);
}
