/*
 * Runs a program in a pseudo-terminal, types scripted keys once the text each step waits for has
 * appeared, and turns the recorded output into plain text or into the rows a terminal of a given
 * width would show. runInTerminal forks with forkpty and loops until a deadline. On each pass it
 * either types the current step's keys, once that step's text shows in plainText of all output
 * read so far, or it waits up to 50 ms for more output. The loop ends when the child is reaped,
 * after the leftover output is drained, or when the deadline passes and the child is killed.
 * terminalRows replays raw output onto a grid, using parameters to split the numbers of each CSI
 * sequence.
 */
#include "terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace {

// Drops terminal control sequences (CSI, OSC and two-byte escapes) and carriage returns; a
// cursor-forward sequence, which Wine's console writes for blanks, becomes those blanks.
std::string plainText(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A lone ESC as the very last byte matches no sequence and is kept as an ordinary character.
    if (c == '\x1b' && i + 1 < raw.size()) {
      const char kind = raw[++i];
      if (kind == '[') {
        const size_t start = i + 1;
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
        ++i;
        if (i < raw.size() && raw[i] == 'C') {
          // The count is the text between '[' and 'C': "\x1b[12C" gives 12 blanks, and "\x1b[C"
          // with no number gives 1.
          const std::string count = raw.substr(start, i - start);
          out.append(count.empty() ? 1 : std::stoul(count), ' ');
        }
      } else if (kind == ']') {
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') ++i;
        // An OSC sequence runs up to BEL or ESC; when ESC ends it, the backslash after it is
        // skipped as well.
        ++i;
        if (i < raw.size() && raw[i] == '\x1b') ++i;  // the "ESC \" terminator
      }
      // Any other two-byte escape is dropped, since its second byte was already consumed with the
      // ESC.
      continue;
    }
    // Only carriage returns are removed, so "abc\r\n" reads as "abc\n"; other control bytes stay.
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// The numbers of a CSI sequence's parameters ("12;5"), with the default for each one left out.
std::vector<size_t> parameters(const std::string& text, size_t fallback) {
  std::vector<size_t> numbers;
  size_t at = 0;
  do {
    // find gives npos once no ';' is left, and the min clamps it so the last field runs to the end
    // of the text.
    const size_t end = std::min(text.find(';', at), text.size());
    const std::string digits = text.substr(at, end - at);
    // An empty or non-numeric field takes the fallback: with fallback 1, "12;;5" gives {12, 1, 5}
    // and "" gives {1}.
    numbers.push_back(!digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0]))
                          ? std::stoul(digits)
                          : fallback);
    at = end + 1;
  } while (at <= text.size());
  return numbers;
}

}  // namespace

std::vector<std::string> terminalRows(const std::string& raw, size_t columns) {
  // The cursor starts at row 0, column 0 on a single empty row.
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t column = 0;
  // Grows the rows up to the cursor's row and pads that row with blanks to the full width, so that
  // indexes 0..columns-1 are valid; the reference stays valid only until rows is resized again.
  const auto cell = [&]() -> std::string& {
    if (rows.size() <= row) rows.resize(row + 1);
    std::string& line = rows[row];
    if (line.size() < columns) line.resize(columns, ' ');
    return line;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t end = i + 2;
      while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7e)) ++end;
      // An unterminated CSI at the end of the output stops the replay.
      if (end == raw.size()) break;
      const std::string inner = raw.substr(i + 2, end - i - 2);
      const char kind = raw[end];
      i = end;
      if (!inner.empty() && inner[0] == '?') continue;  // modes: the cursor shown or hidden
      const size_t count = parameters(inner, 1)[0];
      switch (kind) {
        case 'C':
          // The column is clamped to the last one, so a long cursor-forward never wraps.
          column = std::min(column + count, columns - 1);
          break;
        case 'D':
          column = column >= count ? column - count : 0;
          break;
        case 'A':
          row = row >= count ? row - count : 0;
          break;
        case 'B':
          // No lower bound is applied here; cell adds the rows when something is next written
          // there.
          row += count;
          break;
        case 'G':
          // Columns are 1-based: "\x1b[5G" puts the cursor at index 4.
          column = std::min(count, columns) - 1;
          break;
        case 'H':
        case 'f': {
          const std::vector<size_t> at = parameters(inner, 1);
          // "\x1b[3;10H" moves to row 2, column 9; a missing column parameter counts as 1, which
          // is index 0.
          row = at[0] - 1;
          column = std::min(at.size() > 1 ? at[1] : 1, columns) - 1;
          break;
        }
        case 'K': {
          std::string& line = cell();
          const size_t how = parameters(inner, 0)[0];
          // Mode 0 erases from the cursor to the end of the line, mode 1 from the start through
          // the cursor, and mode 2 the whole line.
          const size_t from = how == 0 ? column : 0;
          const size_t to = how == 1 ? column + 1 : columns;
          for (size_t k = from; k < to && k < columns; ++k) line[k] = ' ';
          break;
        }
        case 'J': {
          const size_t how = parameters(inner, 0)[0];
          if (how == 2) {
            // The row count and the cursor are kept; only the contents go. J modes other than 0
            // and 2 change nothing.
            rows.assign(rows.size(), std::string());
          } else if (how == 0) {
            std::string& line = cell();
            for (size_t k = column; k < columns; ++k) line[k] = ' ';
            for (size_t r = row + 1; r < rows.size(); ++r) rows[r].clear();
          }
          break;
        }
        default:
          break;  // colours and the like
      }
      continue;
    }
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
      while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') ++i;
      ++i;
      if (i < raw.size() && raw[i] == '\x1b') ++i;
      continue;
    }
    // Each carriage return, line feed or backspace only moves the cursor and never erases.
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      ++row;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // The wrap is deferred. With 100 columns, the 100th character lands at index 99 and leaves
      // column at 100; a carriage return at that point goes back to column 0 of the same row
      // without adding a row.
      if (column == columns) {  // the text reached the last column before: it wraps
        column = 0;
        ++row;
      }
      cell()[column++] = c;
    }
  }
  for (std::string& line : rows) {
    // A row that is all blanks becomes empty, because npos + 1 wraps around to 0.
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return rows;
}

TerminalResult runInTerminal(const std::vector<std::string>& argv,
                             const std::vector<TerminalStep>& steps, int timeoutSeconds,
                             TerminalSize windowSize) {
  TerminalResult result;
  int master = -1;
  winsize size{windowSize.rows, windowSize.columns, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  // When forkpty fails, the default result is returned: completed is false and exitStatus is -1.
  if (child < 0) return result;
  // In the child, standard input, output and error are the terminal. If exec fails, the exit code
  // 127 comes back as exitStatus.
  if (child == 0) {
    setenv("TERM", "xterm", 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  std::string raw;
  size_t step = 0;
  size_t searchFrom = 0;  // each step waits for text after what the previous step saw
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step < steps.size()) {
      // The whole output is stripped again on each pass, so searchFrom is an index into the plain
      // text, not into raw.
      const std::string screen = plainText(raw);
      const size_t found = screen.find(steps[step].waitFor, searchFrom);
      const std::string& file = steps[step].fileFirst;
      if (found != std::string::npos && (file.empty() || access(file.c_str(), F_OK) == 0)) {
        // If "> " is found at 40, the next step searches from 42, so a prompt it waits for must
        // appear anew.
        searchFrom = found + steps[step].waitFor.size();
        // A pause first: the program needs a moment after its prompt to switch the console, and
        // Wine echoes keys typed ahead of a read. Then one key at a time, as a person types.
        usleep(300000);
        if (steps[step].columns > 0) {
          // The kernel tells the terminal's foreground programs with SIGWINCH.
          const winsize resized{windowSize.rows, steps[step].columns, 0, 0};
          ioctl(master, TIOCSWINSZ, &resized);
          // This lets a caller pass the prefix raw.substr(0, resizedAt[k]) to terminalRows at the
          // old width.
          result.resizedAt.push_back(raw.size());
        }
        for (char key : steps[step].keys) {
          // A failed write stops the typing, but the step still counts as done.
          if (write(master, &key, 1) != 1) break;
          usleep(30000);
        }
        ++step;
        // Goes straight to the next step without polling, once the deadline has been checked
        // again.
        continue;
      }
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) raw.append(buffer, static_cast<size_t>(got));
      // A read of zero bytes, or any error other than an interruption or try-again, is taken to
      // mean the terminal was closed.
      if (got <= 0 && errno != EINTR && errno != EAGAIN) {
        // The terminal closed: the program has ended.
        waitpid(child, &status, 0);
        exited = true;
        break;
      }
    }
    // Checked on every pass, so an exit is noticed even while the terminal is still open.
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      // Collect what is still buffered in the terminal.
      for (;;) {
        pollfd last{master, POLLIN, 0};
        char buffer[4096];
        // Output is drained until 100 ms pass without any more.
        if (poll(&last, 1, 100) <= 0) break;
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        raw.append(buffer, static_cast<size_t>(got));
      }
      break;
    }
  }
  if (!exited) {
    // After a timeout the child is killed and reaped, so none is left behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(master);
  result.screen = plainText(raw);
  result.raw = raw;
  // A program that exits before all of its steps have been typed counts as not completed.
  result.completed = exited && step == steps.size();
  // On a timeout or a death by signal, exitStatus stays -1.
  if (exited && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}
