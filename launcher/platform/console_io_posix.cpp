// Standard input and output over POSIX, and the hidden read at a terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console_io.h"

namespace {

// Saved while a hidden read runs; the launcher has one thread and one hidden read at a time.
struct HiddenState {
  termios savedMode{};
  int duplicate = -1;
};
HiddenState hidden;

}  // namespace

void writeStdout(std::string_view utf8) {
  size_t done = 0;
  while (done < utf8.size()) {
    const ssize_t put = write(STDOUT_FILENO, utf8.data() + done, utf8.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

InputChunk readStdin(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {InputRead::failed, 0};
    if (got == 0) return {InputRead::end, 0};
    return {InputRead::data, static_cast<size_t>(got)};
  }
}

void setConsoleTitle(std::string_view) {}

bool stdinIsConsole() {
  termios mode{};
  return tcgetattr(STDIN_FILENO, &mode) == 0;
}

bool stdoutIsConsole() {
  return isatty(STDOUT_FILENO) == 1;
}

size_t consoleWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void redrawConsoleLine(std::string_view utf8) {
  // Carriage return, the text, and "erase to the end of the line", which every terminal knows.
  writeStdout("\r" + std::string(utf8) + "\x1b[K");
}

bool beginHiddenInput() {
  if (tcgetattr(STDIN_FILENO, &hidden.savedMode) != 0) return false;
  termios quiet = hidden.savedMode;
  // Echo and line editing off; signals stay on so that Ctrl+C still interrupts. Enter must arrive
  // as a carriage return, as it does at a Windows console.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_lflag |= ISIG;
  quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return false;
  hidden.duplicate = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (hidden.duplicate < 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &hidden.savedMode);
    return false;
  }
  return true;
}

KeyRead readHiddenByte(char& byte) {
  unsigned char c = 0;
  const ssize_t got = read(hidden.duplicate, &c, 1);
  if (got < 0 && errno == EINTR) return KeyRead::nothing;
  if (got < 0) return KeyRead::failed;
  if (got == 0) return KeyRead::end;
  // The terminal's own erase and end-of-file keys take the roles of backspace and Ctrl+Z.
  if (c == hidden.savedMode.c_cc[VEOF]) return KeyRead::end;
  if (c == hidden.savedMode.c_cc[VERASE]) c = 8;
  byte = static_cast<char>(c);
  return KeyRead::byte;
}

void endHiddenInput() {
  tcsetattr(STDIN_FILENO, TCSANOW, &hidden.savedMode);
  if (hidden.duplicate >= 0) close(hidden.duplicate);
  hidden.duplicate = -1;
}

std::string describeConsoleInputMode() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "iflag=%x lflag=%x", static_cast<unsigned>(mode.c_iflag),
                static_cast<unsigned>(mode.c_lflag));
  return text;
}
