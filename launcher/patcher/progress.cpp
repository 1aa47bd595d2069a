#include "patcher/progress.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "dialogue/console.h"
#include "platform/files.h"

namespace {

constexpr Message ofTotal{"%s of %s", "%s av %s"};
constexpr Message timeLeft{"%s left", "%s kvar"};
constexpr Message checkingMessage{"Checking %s...\n", "Kontrollerar %s...\n"};
constexpr Message fileOfFiles{"file %d of %d", "fil %d av %d"};
constexpr Message updateTotal{"total %s", "totalt %s"};
constexpr Message waitingMessage{"waiting for the shard, %d s", "vantar pa servern, %d s"};
constexpr Message rateUnknown{"rate unknown", "hastighet okand"};
constexpr Message timeLeftUnknown{"time left unknown", "tid kvar okand"};
constexpr Message reuseMessage{"reusing %s, fetching %s", "ateranvander %s, hamtar %s"};

constexpr auto refreshInterval = std::chrono::milliseconds(100);
// A line that is over sooner shows only its final state.
constexpr auto firstShownAfter = std::chrono::milliseconds(500);
// A rate, and the time left from it, only from this long and this many bytes on: before that it
// is a guess from the first pieces.
constexpr auto rateShownAfter = std::chrono::milliseconds(500);
constexpr std::uint64_t rateShownFrom = 16u << 10;
// No byte from the shard for this long is a wait worth saying.
constexpr auto waitShownAfter = std::chrono::seconds(3);
// A check shorter than this shows nothing.
constexpr auto checkShownAfter = std::chrono::seconds(1);
// Where the console tells no width.
constexpr size_t assumedWidth = 80;

// The update run under way, if any: what its downloads' lines show of it.
struct UpdateProgress {
  int files = 0;  // 0 while no update runs
  int file = 0;   // the one now fetched, from 1
  std::optional<std::uint64_t> total;
  std::uint64_t finished = 0;     // of the files before the current one
  std::uint64_t current = 0;      // of the current file, as far as it has come
  std::uint64_t currentSize = 0;  // as listed; 0 when not
  std::uint64_t came = 0;         // over the network since the update began
  ProgressClock::time_point started;
};
UpdateProgress update;

// The lines are advanced on the thread that reads, and refreshed also from the HTTP client's
// own thread where it has one; they share the console and the update's figures.
std::mutex drawing;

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

std::string amount(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return byteCount(static_cast<double>(done));
  return formatMessage(text(ofTotal), {byteCount(static_cast<double>(done)),
                                       byteCount(static_cast<double>(*total))});
}

std::string timeLeftPart(std::uint64_t done, std::uint64_t total, double bytesPerSecond) {
  const double left = done >= total ? 0 : static_cast<double>(total - done) / bytesPerSecond;
  return formatMessage(text(timeLeft), {duration(left)});
}

// One part of the line; the higher its rank, the sooner it goes when the line is too wide.
struct Part {
  std::string text;
  int rank = 0;
};

std::string joined(const std::vector<Part>& parts) {
  std::string line;
  for (const Part& part : parts) line += "  " + part.text;
  return line;
}

std::string fitted(std::vector<Part> parts, size_t room) {
  std::string line = joined(parts);
  while (line.size() > room && parts.size() > 1) {
    parts.erase(std::max_element(parts.begin(), parts.end(),
                                 [](const Part& a, const Part& b) { return a.rank < b.rank; }));
    line = joined(parts);
  }
  if (line.size() > room) line.resize(room);
  return line;
}

double secondsSince(ProgressClock::time_point start, ProgressClock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

// A rate over the bytes and the time given, when they are enough for it to mean something.
std::optional<double> meaningfulRate(std::uint64_t bytes, ProgressClock::duration time) {
  if (time < rateShownAfter || bytes < rateShownFrom) return std::nullopt;
  return static_cast<double>(bytes) / std::chrono::duration<double>(time).count();
}

ProgressView viewOf(const ProgressLine& line, bool finished, ProgressClock::time_point now) {
  ProgressView view;
  view.done = line.done;
  view.total = line.total;
  view.finished = finished;
  view.reuse = line.reuse;
  const bool waiting = !finished && line.fromShard && now - line.lastByteAt >= waitShownAfter;
  if (waiting) {
    view.waitedSeconds = static_cast<long long>(secondsSince(line.lastByteAt, now));
  } else {
    const std::uint64_t came = line.done > line.doneAtStart ? line.done - line.doneAtStart : 0;
    view.bytesPerSecond = meaningfulRate(came, now - line.started);
  }
  if (line.ofUpdate && update.files >= 2) {
    view.file = update.file;
    view.files = update.files;
    view.updateDone = update.finished + line.done;
    view.updateTotal = update.total;
    if (!waiting) view.updateBytesPerSecond = meaningfulRate(update.came, now - update.started);
  }
  return view;
}

// Under the drawing lock.
void draw(ProgressLine& line, bool finished, ProgressClock::time_point now) {
  const size_t width = consoleWidth();
  // Shorter than the console is wide: a line that reaches the last column makes the console
  // wrap, and the next redraw would begin a row further down.
  const size_t room = (width > 0 ? width : assumedWidth) - 1;
  redrawConsoleLine(progressText(viewOf(line, finished, now), room));
  line.shown = true;
  line.shownAt = now;
}

// Under the drawing lock.
void drawWhenDue(ProgressLine& line) {
  if (!line.atConsole) return;
  const ProgressClock::time_point now = ProgressClock::now();
  if (line.shown && now - line.shownAt < refreshInterval) return;
  const bool waiting = line.fromShard && now - line.lastByteAt >= waitShownAfter;
  if (!line.shown && now - line.started < firstShownAfter && !waiting) return;
  draw(line, false, now);
}

}  // namespace

std::string progressText(const ProgressView& view, size_t room) {
  const bool waiting = view.waitedSeconds.has_value();
  const bool ofUpdate = view.files >= 2;
  // A wait for a reply before any byte of it says only that.
  const bool bytesShown = view.done > 0 || view.total || !waiting;
  std::vector<Part> parts;
  if (view.reuse) {
    parts.push_back(
        {formatMessage(text(reuseMessage), {byteCount(static_cast<double>(view.reuse->reused)),
                                            byteCount(static_cast<double>(view.reuse->fetched))}),
         2});
  }
  if (ofUpdate)
    parts.push_back(
        {formatMessage(text(fileOfFiles), {std::to_string(view.file), std::to_string(view.files)}),
         3});
  if (bytesShown) parts.push_back({amount(view.done, view.total), 1});
  if (view.total) {
    const std::uint64_t percent =
        *view.total == 0 ? 100 : std::min(view.done, *view.total) * 100 / *view.total;
    parts.push_back({std::to_string(percent) + "%", 2});
  }
  if (waiting) {
    parts.push_back(
        {formatMessage(text(waitingMessage), {std::to_string(*view.waitedSeconds)}), 0});
  }
  if (view.bytesPerSecond) {
    parts.push_back({byteCount(*view.bytesPerSecond) + "/s", 5});
  } else if (waiting && bytesShown) {
    parts.push_back({std::string(text(rateUnknown)), 5});
  }
  if (view.total && !view.finished) {
    if (view.bytesPerSecond) {
      parts.push_back({timeLeftPart(view.done, *view.total, *view.bytesPerSecond), 4});
    } else if (waiting) {
      parts.push_back({std::string(text(timeLeftUnknown)), 4});
    }
  }
  if (ofUpdate) {
    parts.push_back(
        {formatMessage(text(updateTotal), {amount(view.updateDone, view.updateTotal)}), 6});
    if (view.updateTotal && !view.finished) {
      if (view.updateBytesPerSecond) {
        parts.push_back(
            {timeLeftPart(view.updateDone, *view.updateTotal, *view.updateBytesPerSecond), 7});
      } else if (waiting) {
        parts.push_back({std::string(text(timeLeftUnknown)), 7});
      }
    }
  }
  return fitted(std::move(parts), room);
}

std::string progressText(std::uint64_t done, std::optional<std::uint64_t> total,
                         double bytesPerSecond) {
  ProgressView view;
  view.done = done;
  view.total = total;
  if (bytesPerSecond > 0) view.bytesPerSecond = bytesPerSecond;
  return progressText(view);
}

ProgressLine beginProgress(std::uint64_t done, std::optional<std::uint64_t> total) {
  ProgressLine line;
  line.atConsole = stdoutIsConsole();
  {
    const std::lock_guard<std::mutex> held(drawing);
    line.ofUpdate = update.files > 0;
  }
  restartProgress(line, done, total);
  return line;
}

void restartProgress(ProgressLine& line, std::uint64_t done, std::optional<std::uint64_t> total) {
  const std::lock_guard<std::mutex> held(drawing);
  line.done = done;
  line.doneAtStart = done;
  line.total = total;
  line.started = ProgressClock::now();
  line.lastByteAt = line.started;
  if (line.ofUpdate) update.current = done;
}

void advanceProgress(ProgressLine& line, std::uint64_t done) {
  const std::lock_guard<std::mutex> held(drawing);
  if (done > line.done) {
    line.lastByteAt = ProgressClock::now();
    line.gotBytes = true;
    if (line.ofUpdate) update.came += done - line.done;
  }
  line.done = done;
  if (line.ofUpdate) update.current = done;
  drawWhenDue(line);
}

void refreshProgress(ProgressLine& line) {
  const std::lock_guard<std::mutex> held(drawing);
  drawWhenDue(line);
}

void endProgress(ProgressLine& line) {
  const std::lock_guard<std::mutex> held(drawing);
  if (!line.atConsole || !(line.shown || line.gotBytes)) return;
  draw(line, true, ProgressClock::now());
  writeStdout("\n");
  line.shown = false;
  line.gotBytes = false;
}

void clearProgress(ProgressLine& line) {
  const std::lock_guard<std::mutex> held(drawing);
  if (!line.atConsole || !line.shown) return;
  redrawConsoleLine("");
  line.shown = false;
}

void beginUpdateProgress(int files, std::optional<std::uint64_t> bytes) {
  const std::lock_guard<std::mutex> held(drawing);
  update = UpdateProgress{};
  update.files = files;
  update.total = bytes;
  update.started = ProgressClock::now();
}

void nextUpdateFile(std::uint64_t listedSize) {
  const std::lock_guard<std::mutex> held(drawing);
  if (update.file > 0)
    update.finished += update.currentSize > 0 ? update.currentSize : update.current;
  ++update.file;
  update.current = 0;
  update.currentSize = listedSize;
}

void endUpdateProgress() {
  const std::lock_guard<std::mutex> held(drawing);
  update = UpdateProgress{};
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
    check.line->fromShard = false;
    check.line->ofUpdate = false;
  }
  if (check.line) advanceProgress(*check.line, done);
}

void endCheckProgress(CheckProgress& check, std::uint64_t done) {
  if (!check.line) return;
  advanceProgress(*check.line, done);
  endProgress(*check.line);
}
