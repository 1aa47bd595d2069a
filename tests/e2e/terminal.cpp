#include "terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// Drops terminal control sequences (CSI, OSC and two-byte escapes) and carriage returns; a
// cursor-forward sequence, which Wine's console writes for blanks, becomes those blanks.
std::string plainText(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size()) {
      const char kind = raw[++i];
      if (kind == '[') {
        const size_t start = i + 1;
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
        ++i;
        if (i < raw.size() && raw[i] == 'C') {
          const std::string count = raw.substr(start, i - start);
          out.append(count.empty() ? 1 : std::stoul(count), ' ');
        }
      } else if (kind == ']') {
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') ++i;
        ++i;
        if (i < raw.size() && raw[i] == '\x1b') ++i;  // the "ESC \" terminator
      }
      continue;
    }
    if (c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

TerminalResult runInTerminal(const std::vector<std::string>& argv,
                             const std::vector<TerminalStep>& steps, int timeoutSeconds) {
  TerminalResult result;
  int master = -1;
  winsize size{25, 100, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return result;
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
      const std::string screen = plainText(raw);
      const size_t found = screen.find(steps[step].waitFor, searchFrom);
      const std::string& file = steps[step].fileFirst;
      if (found != std::string::npos && (file.empty() || access(file.c_str(), F_OK) == 0)) {
        searchFrom = found + steps[step].waitFor.size();
        // A pause first: the program needs a moment after its prompt to switch the console, and
        // Wine echoes keys typed ahead of a read. Then one key at a time, as a person types.
        usleep(300000);
        for (char key : steps[step].keys) {
          if (write(master, &key, 1) != 1) break;
          usleep(30000);
        }
        ++step;
        continue;
      }
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) raw.append(buffer, static_cast<size_t>(got));
      if (got <= 0 && errno != EINTR && errno != EAGAIN) {
        // The terminal closed: the program has ended.
        waitpid(child, &status, 0);
        exited = true;
        break;
      }
    }
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      // Collect what is still buffered in the terminal.
      for (;;) {
        pollfd last{master, POLLIN, 0};
        char buffer[4096];
        if (poll(&last, 1, 100) <= 0) break;
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        raw.append(buffer, static_cast<size_t>(got));
      }
      break;
    }
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(master);
  result.screen = plainText(raw);
  result.completed = exited && step == steps.size();
  if (exited && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}
