// Standard input and output over the Win32 API, and the hidden read at a console.
#include <cstdio>

#include "console_io.h"
#include "system_win32.h"

namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Console text that a read produced beyond what the caller's buffer took, and whether a Ctrl+Z
// has been seen and must be delivered as the end of input next.
struct ConsoleInput {
  std::string pending;
  wchar_t highSurrogate = 0;
  bool endPending = false;
};
ConsoleInput consoleInput;

// Converts console UTF-16 to UTF-8, keeping a high surrogate that waits for its partner.
std::string fromConsole(const wchar_t* units, size_t count, wchar_t& highSurrogate) {
  std::wstring text;
  if (highSurrogate) text.push_back(highSurrogate);
  highSurrogate = 0;
  text.append(units, count);
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
    highSurrogate = text.back();
    text.pop_back();
  }
  return narrow(text);
}

size_t takePending(std::string& pending, char* buffer, size_t capacity) {
  const size_t size = pending.size() < capacity ? pending.size() : capacity;
  pending.copy(buffer, size);
  pending.erase(0, size);
  return size;
}

InputChunk readConsoleText(HANDLE handle, char* buffer, size_t capacity) {
  while (consoleInput.pending.empty()) {
    if (consoleInput.endPending) {
      consoleInput.endPending = false;
      return {InputRead::end, 0};
    }
    wchar_t units[1024];
    DWORD got = 0;
    if (!ReadConsoleW(handle, units, 1024, &got, nullptr)) return {InputRead::failed, 0};
    if (got == 0) return {InputRead::end, 0};
    size_t used = got;
    for (size_t i = 0; i < got; ++i) {
      if (units[i] == 0x1A) {  // Ctrl+Z: what came before it first, then the end of input
        used = i;
        consoleInput.endPending = true;
        break;
      }
    }
    consoleInput.pending += fromConsole(units, used, consoleInput.highSurrogate);
  }
  return {InputRead::data, takePending(consoleInput.pending, buffer, capacity)};
}

struct HiddenState {
  HANDLE input = nullptr;
  HANDLE duplicate = nullptr;
  DWORD savedMode = 0;
  std::string pending;
  wchar_t highSurrogate = 0;
};
HiddenState hidden;

}  // namespace

void writeStdout(std::string_view utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || utf8.empty()) return;
  if (isConsole(out)) {
    const std::wstring wide = widen(utf8);
    DWORD put = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
    return;
  }
  size_t done = 0;
  while (done < utf8.size()) {
    DWORD put = 0;
    if (!WriteFile(out, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &put,
                   nullptr) ||
        put == 0) {
      return;
    }
    done += put;
  }
}

InputChunk readStdin(char* buffer, size_t capacity) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {InputRead::end, 0};
  if (isConsole(in)) return readConsoleText(in, buffer, capacity);
  DWORD got = 0;
  const DWORD wanted = capacity > (1u << 30) ? (1u << 30) : static_cast<DWORD>(capacity);
  if (!ReadFile(in, buffer, wanted, &got, nullptr)) {
    // A pipe whose writer has gone reports a broken pipe: that is its end.
    return GetLastError() == ERROR_BROKEN_PIPE ? InputChunk{InputRead::end, 0}
                                               : InputChunk{InputRead::failed, 0};
  }
  if (got == 0) return {InputRead::end, 0};
  return {InputRead::data, got};
}

void setConsoleTitle(std::string_view utf8) {
  SetConsoleTitleW(widen(utf8).c_str());  // without a console there is no title to set
}

bool stdinIsConsole() {
  return isConsole(GetStdHandle(STD_INPUT_HANDLE));
}

bool stdoutIsConsole() {
  return isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

size_t consoleWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // The console wraps at the buffer's width; the player sees the window's, which may be narrower.
  const SHORT window = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
  const SHORT columns = window < info.dwSize.X ? window : info.dwSize.X;
  return columns > 0 ? static_cast<size_t>(columns) : 0;
}

void redrawConsoleLine(std::string_view utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  writeStdout("\r" + std::string(utf8));
  // Blanks from the cursor to the end of the row, written into the buffer without moving the
  // cursor: a console does not need to understand escape sequences for that.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info) || info.dwCursorPosition.X >= info.dwSize.X) return;
  DWORD written = 0;
  FillConsoleOutputCharacterW(out, L' ',
                              static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X),
                              info.dwCursorPosition, &written);
}

bool beginHiddenInput() {
  hidden = HiddenState{};
  hidden.input = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(hidden.input, &hidden.savedMode)) return false;
  const DWORD quiet =
      (hidden.savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) |
      ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(hidden.input, quiet)) return false;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, hidden.input, self, &hidden.duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    SetConsoleMode(hidden.input, hidden.savedMode);
    return false;
  }
  return true;
}

KeyRead readHiddenByte(char& byte) {
  while (hidden.pending.empty()) {
    wchar_t unit = 0;
    DWORD got = 0;
    if (!ReadConsoleW(hidden.duplicate, &unit, 1, &got, nullptr)) return KeyRead::failed;
    if (got == 0) return KeyRead::nothing;
    if (unit == 0x1A) return KeyRead::end;  // Ctrl+Z
    hidden.pending = fromConsole(&unit, 1, hidden.highSurrogate);
  }
  byte = hidden.pending.front();
  hidden.pending.erase(0, 1);
  return KeyRead::byte;
}

void endHiddenInput() {
  SetConsoleMode(hidden.input, hidden.savedMode);
  if (hidden.duplicate) CloseHandle(hidden.duplicate);
  hidden.duplicate = nullptr;
  hidden.pending.clear();
}

std::string describeConsoleInputMode() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "mode=%lx", static_cast<unsigned long>(mode));
  return text;
}
