// Win32 implementation of the platform layer: the product's own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <winhttp.h>

// Before zlib.h: a global type Byte declared first would be shadowed by KeyRead::Byte.
#include "platform.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <optional>

#include "../command_line.h"
#include "../url_rules.h"

// Windows path style for shared code that asks which style applies; joinPath below passes the same
// style to joinPathWith directly.
const PathStyle platformPathStyle = PathStyle::Windows;

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, given no buffer, returns the number of
// UTF-16 units needed, and the second fills a string of exactly that size. Empty input is answered
// before the API is called. For example, the two bytes of "é" become one unit.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Converts UTF-16 to UTF-8 in the same two passes as widen: measure with no buffer, then convert
// into a string of the measured byte size.
std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

// The system's own text for an error code, without its closing line break; codes of a library
// such as WinHTTP are looked up in its module first.
std::string errorText(DWORD code, HMODULE module = nullptr) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text itself. That is why the
  // address of the pointer is passed through a cast, and why LocalFree must release it on every
  // path.
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD size =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (size > 0 && text) message = narrow(std::wstring_view(text, size));
  if (text) LocalFree(text);
  // Strips the closing line break, spaces and full stop, so a system text ending in ".\r\n" can be
  // embedded mid-sentence in the launcher's own messages.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // This exact "error N" form is the fallback. winhttpErrorText compares against it to tell that
  // no system text was found, so the two must stay in step.
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

// Builds "operation path: text". For example, ("open", "C:\a.txt", code) gives "open C:\a.txt: "
// followed by the system's text for that code.
std::string systemError(const char* operation, const std::string& path, DWORD code) {
  return std::string(operation) + " " + path + ": " + errorText(code);
}

// GetConsoleMode succeeds only on a console handle, so a redirected file or pipe, a null handle or
// an invalid handle all give false.
bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Console text that a read produced beyond what the caller's buffer took, and whether a Ctrl+Z
// has been seen and must be delivered as the end of input next.
struct ConsoleInput {
  // UTF-8 bytes already converted from a console read but not yet handed to a caller whose buffer
  // was too small.
  std::string pending;
  // The high half of a surrogate pair that ended the previous console read, held until its low
  // half arrives.
  wchar_t highSurrogate = 0;
  // Set when a read contained Ctrl+Z. The End is reported only after every pending byte has been
  // delivered.
  bool endPending = false;
};
// One instance for the process, used only by readConsoleText; hidden reads keep their own separate
// state.
ConsoleInput consoleInput;

// Converts console UTF-16 to UTF-8, keeping a high surrogate that waits for its partner.
std::string fromConsole(const wchar_t* units, size_t count, wchar_t& highSurrogate) {
  // The surrogate held from the last call goes in front of the new units. If a read ends with,
  // say, 0xD83D, that unit waits, and the next call converts it together with its low partner into
  // one four-byte UTF-8 sequence.
  std::wstring text;
  if (highSurrogate) text.push_back(highSurrogate);
  highSurrogate = 0;
  text.append(units, count);
  // Units 0xD800 to 0xDBFF are high surrogates, which cannot be converted without the unit that
  // follows them.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
    highSurrogate = text.back();
    text.pop_back();
  }
  return narrow(text);
}

// Moves at most capacity bytes from the front of pending. For example, 10 pending bytes and a
// capacity of 4 hand out 4 and leave 6 for the next call. A UTF-8 sequence may be split across
// calls.
size_t takePending(std::string& pending, char* buffer, size_t capacity) {
  const size_t size = pending.size() < capacity ? pending.size() : capacity;
  pending.copy(buffer, size);
  pending.erase(0, size);
  return size;
}

// Loops because one console read can leave nothing to deliver: it may hold only a held surrogate,
// or start with Ctrl+Z. Leftover bytes from a previous call are served before the console is read
// again.
InputChunk readConsoleText(HANDLE handle, char* buffer, size_t capacity) {
  while (consoleInput.pending.empty()) {
    if (consoleInput.endPending) {
      consoleInput.endPending = false;
      return {InputRead::End, 0};
    }
    wchar_t units[1024];
    DWORD got = 0;
    // Reads up to 1024 UTF-16 units. The count is in units, not bytes, and one unit may become up
    // to three UTF-8 bytes.
    if (!ReadConsoleW(handle, units, 1024, &got, nullptr)) return {InputRead::Failed, 0};
    if (got == 0) return {InputRead::End, 0};
    // Without a Ctrl+Z every unit read is converted. With one, the units after it in the same read
    // are dropped.
    size_t used = got;
    for (size_t i = 0; i < got; ++i) {
      if (units[i] == 0x1A) {  // Ctrl+Z: what came before it first, then the end of input
        used = i;
        consoleInput.endPending = true;
        break;
      }
    }
    // Appends rather than assigns, although the loop only runs while pending is empty.
    consoleInput.pending += fromConsole(units, used, consoleInput.highSurrogate);
  }
  // The loop ends only with pending non-empty, so a Data result always carries at least one byte.
  return {InputRead::Data, takePending(consoleInput.pending, buffer, capacity)};
}

// State of one hidden read. input is the handle whose mode is changed and later restored, and
// duplicate is the handle actually read from. pending and highSurrogate play the same roles as in
// ConsoleInput but are kept apart from ordinary stdin reads.
struct HiddenState {
  HANDLE input = nullptr;
  HANDLE duplicate = nullptr;
  DWORD savedMode = 0;
  std::string pending;
  wchar_t highSurrogate = 0;
};
// One hidden read at a time. beginHiddenInput overwrites the whole state, so it must be paired
// with endHiddenInput before the next begin.
HiddenState hidden;

}  // namespace

// Joins with backslashes, matching platformPathStyle.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  return joinPathWith(PathStyle::Windows, elements);
}

// GetModuleFileNameW truncates a path that does not fit and returns the full buffer size. A result
// equal to the buffer size therefore means "try larger", and the buffer doubles from MAX_PATH (260
// to 520 to 1040 and so on) until the length comes back smaller.
Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Zero means the call failed, not an empty path, so the last error is reported.
    if (size == 0) return failed<std::string>(errorText(GetLastError()));
    if (size < buffer.size()) {
      buffer.resize(size);
      return success(narrow(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The first call returns the size including the terminating null; the second returns the length
// without it. For a 10-character value, size is 11, got is 10, and the string is cut to 10. If the
// variable grew between the calls, got is not below size and the result becomes empty. An unset
// variable also gives empty.
std::string homeFolder() {
  const DWORD size = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"USERPROFILE", value.data(), size);
  value.resize(got < size ? got : 0);
  return narrow(value);
}

// True for any existing file or folder, because only the attribute lookup is tested.
bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Collects every piece into one string. On failure the result carries an empty string together
// with the error.
Result<std::string> readWholeFile(const std::string& path) {
  std::string content;
  const Status read =
      readFileInPieces(path, [&content](std::string_view piece) { content.append(piece); });
  if (read) return Result<std::string>{"", read};
  return success(std::move(content));
}

// Opens with read, write and delete sharing, so other processes may keep using or replace the file
// while it is read. The one 1 MiB buffer is reused for every piece, so each view passed to consume
// is valid only during that call.
Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  HANDLE file = CreateFileW(
      widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure(systemError("open", path, GetLastError()));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return failure(systemError("read", path, code));
    }
    // A synchronous ReadFile reports end of file as success with zero bytes read.
    if (got == 0) break;
    consume(std::string_view(buffer.data(), got));
  }
  CloseHandle(file);
  return std::nullopt;
}

// CREATE_ALWAYS truncates an existing file. Others may read it while it is open but not write to
// it.
Result<OutputFile> createOutputFile(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failed<OutputFile>(systemError("open", path, GetLastError()));
  }
  // The HANDLE is carried in the integer handle field. The other OutputFile functions cast it
  // back, and -1 marks a file that is already closed.
  return success(OutputFile{reinterpret_cast<std::intptr_t>(file), path});
}

// Each WriteFile takes a DWORD count, so writes go in slices of at most 1 GiB. A 3 GiB view, for
// example, takes three or more calls, and a short write simply continues from where it stopped.
Status writeOutputFile(OutputFile& file, std::string_view bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t remaining = bytes.size() - done;
    const DWORD chunk = remaining > (1u << 30) ? (1u << 30) : static_cast<DWORD>(remaining);
    DWORD put = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &put, nullptr)) {
      return failure(systemError("write", file.path, GetLastError()));
    }
    done += put;
  }
  return std::nullopt;
}

// The handle is marked closed before CloseHandle, so a later abandonOutputFile cannot close it a
// second time, even when this close fails.
Status closeOutputFile(OutputFile& file) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  file.handle = -1;
  if (!CloseHandle(handle)) return failure(systemError("close", file.path, GetLastError()));
  return std::nullopt;
}

// FlushFileBuffers pushes cached data to the disk before the close. If the flush fails, the handle
// is still released through abandonOutputFile, so the file is never left open, and the error reads
// "flush path: text".
Status syncAndCloseOutputFile(OutputFile& file) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle))) {
    const DWORD code = GetLastError();
    abandonOutputFile(file);
    return failure(systemError("flush", file.path, code));
  }
  return closeOutputFile(file);
}

// Closes without reporting errors, for cleanup paths. Calling it on an already closed file does
// nothing.
void abandonOutputFile(OutputFile& file) {
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}

// MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target, which is what allows a
// finished temporary file to replace the old one.
Status renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure("rename " + from + " " + to + ": " + errorText(GetLastError()));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    return failure(systemError("remove", path, GetLastError()));
  }
  return std::nullopt;
}

// A console gets UTF-16 through WriteConsoleW, so the text appears correctly whatever the console
// code page. A file or pipe gets the raw UTF-8 bytes. Errors are dropped silently, and a write of
// zero bytes ends the loop so that it cannot spin forever.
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

// A missing standard input counts as an empty one. A console goes through the UTF-16 path;
// anything else is read as raw bytes, capped at 1 GiB per call because ReadFile counts in DWORD.
InputChunk readStdin(char* buffer, size_t capacity) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {InputRead::End, 0};
  if (isConsole(in)) return readConsoleText(in, buffer, capacity);
  DWORD got = 0;
  const DWORD wanted = capacity > (1u << 30) ? (1u << 30) : static_cast<DWORD>(capacity);
  if (!ReadFile(in, buffer, wanted, &got, nullptr)) {
    // A pipe whose writer has gone reports a broken pipe: that is its end.
    return GetLastError() == ERROR_BROKEN_PIPE ? InputChunk{InputRead::End, 0}
                                               : InputChunk{InputRead::Failed, 0};
  }
  // Zero bytes with success is end of file for a file, or a writer that closed its end cleanly for
  // a pipe.
  if (got == 0) return {InputRead::End, 0};
  return {InputRead::Data, got};
}

bool stdinIsConsole() {
  return isConsole(GetStdHandle(STD_INPUT_HANDLE));
}

// The whole state is reset first, so bytes left pending from an earlier hidden read are not handed
// out again. Echo and line input are turned off so each key arrives at once, and processed input
// stays on so Ctrl+C still interrupts.
bool beginHiddenInput() {
  hidden = HiddenState{};
  hidden.input = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(hidden.input, &hidden.savedMode)) return false;
  const DWORD quiet =
      (hidden.savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) |
      ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(hidden.input, quiet)) return false;
  HANDLE self = GetCurrentProcess();
  // Reads go through a duplicate of the input handle; endHiddenInput closes only this duplicate,
  // never the standard handle itself.
  if (!DuplicateHandle(self, hidden.input, self, &hidden.duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    // If the duplicate cannot be made, the saved mode is put back, so a failed begin leaves the
    // console as it found it.
    SetConsoleMode(hidden.input, hidden.savedMode);
    return false;
  }
  return true;
}

// Reads one UTF-16 unit per call. A converted unit can yield up to three bytes, which are handed
// out one per call. A lone high surrogate converts to nothing and held, so the loop reads the next
// unit.
KeyRead readHiddenByte(char& byte) {
  while (hidden.pending.empty()) {
    wchar_t unit = 0;
    DWORD got = 0;
    if (!ReadConsoleW(hidden.duplicate, &unit, 1, &got, nullptr)) return KeyRead::Failed;
    // A successful read of zero units gives Nothing, which lets the caller simply ask again.
    if (got == 0) return KeyRead::Nothing;
    if (unit == 0x1A) return KeyRead::End;  // Ctrl+Z
    hidden.pending = fromConsole(&unit, 1, hidden.highSurrogate);
  }
  // Bytes go out in order from the front, so a multi-byte character reaches the caller as
  // consecutive Byte results.
  byte = hidden.pending.front();
  hidden.pending.erase(0, 1);
  return KeyRead::Byte;
}

// Restores the console mode saved at the start, then closes the duplicate and drops unread bytes
// so the next hidden read starts clean.
void endHiddenInput() {
  SetConsoleMode(hidden.input, hidden.savedMode);
  if (hidden.duplicate) CloseHandle(hidden.duplicate);
  hidden.duplicate = nullptr;
  hidden.pending.clear();
}

// Reports the raw console mode flags in hexadecimal, or "none" when standard input is not a
// console.
std::string describeConsoleInputMode() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "mode=%lx", static_cast<unsigned long>(mode));
  return text;
}

// ---- Running a program for its output ----

namespace {

// Same two-call size pattern as homeFolder. An unset variable, or one that grew between the calls,
// gives an empty string.
std::wstring environmentText(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got < size ? got : 0);
  return value;
}

// Splits at each semicolon and strips quotation marks. L"a;\"b c\";" gives "a", "b c" and a final
// empty item; empty items are kept, and the callers skip them.
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(L';', start);
    // With no further semicolon, substr with npos takes the rest of the list.
    std::wstring item = list.substr(start, end == std::wstring::npos ? end : end - start);
    // A folder of PATH may stand in quotation marks.
    item.erase(std::remove(item.begin(), item.end(), L'"'), item.end());
    items.push_back(item);
    if (end == std::wstring::npos) return items;
    start = end + 1;
  }
}

// Resolves against the launcher's current folder, so "." becomes the full current path. Failure
// gives an empty string, which no candidate path ever matches.
std::wstring fullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return L"";
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(got < size ? got : 0);
  return full;
}

// The folder's full path, without a closing backslash and in lower case, for comparing folders.
std::wstring comparableFolder(const std::wstring& folder) {
  std::wstring full = fullPath(folder);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towlower(c));
  return full;
}

// True only for an existing entry that is not a folder; whether it can actually run is not
// checked.
bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An inheritable handle on the null device, for a child's standard input or error.
HANDLE openedNullDevice(DWORD access) {
  // bInheritHandle is TRUE, so the handle passes to a child started with handle inheritance on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Any ReadFile failure, including the broken pipe reported once every write end has closed, or a
// zero-byte read, ends the collection with what has arrived so far.
std::string drainPipe(HANDLE pipe) {
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

// Skips null and invalid handles, so handles that may never have been opened can be listed
// together.
void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE handle : handles) {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
}

}  // namespace

// Each folder of PATH is tried with every suffix before moving to the next folder. A name without
// a dot, such as "git", tries git.COM, git.EXE and so on in each folder. A name with a dot first
// tries itself unchanged, then itself with each extension.
Result<std::string> findProgram(const std::string& name) {
  const std::wstring wideName = widen(name);
  std::wstring extensions = environmentText(L"PATHEXT");
  // Used only when PATHEXT is unset or empty.
  if (extensions.empty()) extensions = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> suffixes;
  if (wideName.find(L'.') != std::wstring::npos) suffixes.push_back(L"");
  for (const std::wstring& extension : splitList(extensions)) {
    if (!extension.empty()) suffixes.push_back(extension);
  }
  // Folders that are, or resolve to, the current folder are skipped, so a program lying in the
  // current folder is never found through PATH.
  const std::wstring current = comparableFolder(L".");
  for (const std::wstring& folder : splitList(environmentText(L"PATH"))) {
    if (folder.empty() || folder == L"." || comparableFolder(folder) == current) continue;
    for (const std::wstring& suffix : suffixes) {
      // The candidate is made a full path, so the result is absolute even when a PATH entry is
      // relative.
      const std::wstring candidate = fullPath(folder + L"\\" + wideName + suffix);
      if (!candidate.empty() && isFile(candidate)) return success(narrow(candidate));
    }
  }
  return failed<std::string>("\"" + name + "\": executable file not found in %PATH%");
}

// The program path becomes the first argument, and windowsCommandLine joins all of them into the
// single command line that CreateProcessW parses.
Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments) {
  const std::wstring application = widen(programPath);
  std::vector<std::string> argv = {programPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::wstring commandLine = widen(windowsCommandLine(argv));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // The pipe handles are created inheritable so that the write end can become the child's standard
  // output.
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    return failed<std::string>("pipe: " + errorText(GetLastError()));
  }
  // Only the child's end is inherited; otherwise the pipe would never report its end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // The child gets the null device for input and for errors, so it neither waits on the launcher's
  // console nor writes to it.
  HANDLE input = openedNullDevice(GENERIC_READ);
  HANDLE errors = openedNullDevice(GENERIC_WRITE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = errors;
  // Handle inheritance is on (TRUE below), which passes the write end and the two null-device
  // handles to the child.
  PROCESS_INFORMATION process{};
  // The application name is given, so that CreateProcess does not search the current folder.
  const BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  // The error code is captured right away, because the CloseHandle calls that follow can change
  // the last error.
  const DWORD startError = GetLastError();
  // The launcher's copies of the child's handles are closed in every case. While the launcher
  // still held writeEnd, drainPipe would never see the pipe end.
  closeAll({writeEnd, input, errors});
  if (!started) {
    closeAll({readEnd});
    return failed<std::string>(systemError("start", programPath, startError));
  }
  // The output is read before waiting for the exit. A child that fills the pipe would block on its
  // write while the launcher blocked on the wait, and neither would ever finish.
  std::string captured = drainPipe(readEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  // If the exit code cannot be read, the error is taken before the handles are closed.
  const BOOL known = GetExitCodeProcess(process.hProcess, &exitCode);
  const DWORD waitError = known ? 0 : GetLastError();
  closeAll({readEnd, process.hThread, process.hProcess});
  if (!known) return failed<std::string>("wait: " + errorText(waitError));
  // Any nonzero exit fails the run and discards the captured output; exit code 1, for example,
  // gives "exit status 1".
  if (exitCode != 0) return failed<std::string>("exit status " + std::to_string(exitCode));
  return success(std::move(captured));
}

// ---- HTTP over WinHTTP ----

// WinHTTP keeps its connections per session. A proxy is a setting of the session, because a
// proxy set on a single request is not honoured everywhere (Wine ignores it); so requests through
// a proxy have a session of their own, opened again when the proxy in the environment changes.
struct HttpSession {
  // Session without a proxy, for hosts that go direct; opened on first use and then kept.
  HINTERNET direct = nullptr;
  // Session through the proxy named by proxiedThrough; reopened when that proxy changes.
  HINTERNET proxied = nullptr;
  // The proxy server text the proxied session was opened with, compared on each request.
  std::string proxiedThrough;
};

// Holds the lazily created session and the overall timeout that httpSend turns into a deadline.
HttpClient httpClient;

namespace {

// Sent as the User-Agent by both sessions, direct and proxied.
constexpr wchar_t userAgent[] = L"Emberholt-Launcher/" EMBERHOLT_VERSION;
// Up to 9 redirects are followed; the tenth redirect reply fails the request.
constexpr int maxRedirects = 9;
// The text names the same limit as maxRedirects, so the two must change together.
constexpr char tooManyRedirects[] = "Maximum (9) redirects followed";
// Put in bodyError when the sink refuses a piece of the body.
constexpr char stoppedByReceiver[] = "transfer stopped by the receiver";

using Clock = std::chrono::steady_clock;

// Used as the unique_ptr deleter, so connection and request handles close on every return path of
// exchange and httpSend.
struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// Where FormatMessage knows no text for a WinHTTP code (Wine's module carries none), the text that
// Windows gives for it.
std::string winhttpErrorText(DWORD code) {
  // Consulted only when the WinHTTP module and the system give no text for a code, that is, when
  // errorText falls back to "error N".
  static const struct {
    DWORD code;
    const char* text;
  } known[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
  };
  // Looks in winhttp.dll's own messages first, then the system's; any text other than the fallback
  // form wins.
  const std::string text = errorText(code, GetModuleHandleW(L"winhttp.dll"));
  if (text != "error " + std::to_string(code)) return text;
  for (const auto& entry : known) {
    if (entry.code == code) return entry.text;
  }
  return text;
}

// Must be called straight after the failing WinHTTP call, before anything else can change the last
// error.
std::string lastWinhttpError() {
  const DWORD code = GetLastError();
  // Wine hands on the socket's own code where Windows gives WinHTTP's.
  return winhttpErrorText(code == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : code);
}

// Same two-call size pattern as environmentText, returned as UTF-8.
std::string environmentValue(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got < size ? got : 0);
  return narrow(value);
}

// The session object is created on first use and kept for the rest of the run.
HttpSession& keptSession() {
  if (!httpClient.session) httpClient.session = new HttpSession;
  return *httpClient.session;
}

// The session for a request to host: through the proxy of the environment (whose variable names
// do not depend on letter case here), unless the host goes direct.
Result<HINTERNET> sessionFor(std::string_view host) {
  HttpSession& kept = keptSession();
  // An empty proxy text means no proxy, and then every host goes direct; the same happens for a
  // host that the NO_PROXY rules exempt.
  const std::string proxy = proxyServer(environmentValue(L"HTTP_PROXY"));
  if (proxy.empty() || goesDirect(host, directHosts(environmentValue(L"NO_PROXY")))) {
    if (!kept.direct) {
      kept.direct = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!kept.direct) return failed<HINTERNET>(lastWinhttpError());
    return success(kept.direct);
  }
  // When the proxy in the environment has changed, the old session and every connection it kept
  // are closed before a new one is opened.
  if (kept.proxied && kept.proxiedThrough != proxy) {
    WinHttpCloseHandle(kept.proxied);
    kept.proxied = nullptr;
  }
  if (!kept.proxied) {
    kept.proxied = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, widen(proxy).c_str(),
                               WINHTTP_NO_PROXY_BYPASS, 0);
    // Recorded even when WinHttpOpen fails. The session is then still null, so the next request
    // tries to open it again.
    kept.proxiedThrough = proxy;
  }
  if (!kept.proxied) return failed<HINTERNET>(lastWinhttpError());
  return success(kept.proxied);
}

// WinHTTP knows only time-outs per step, so the overall one is a deadline: each step may wait
// for what is left of it, and a step begun after it has passed fails at once.
struct Deadline {
  // Fixed once at the start of httpSend and shared by every step of every hop.
  Clock::time_point end;
};

// Turns what is left of the deadline into WinHTTP's per-step timeouts. With a 30 s timeout and
// 12.3 s already gone, each step may wait 17700 ms. Less than one whole millisecond left truncates
// to 0 and fails at once.
Status applyDeadline(HINTERNET request, const Deadline& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.end - Clock::now()).count();
  if (left <= 0) return failure(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
  // 0 would mean no limit at all.
  const int wait = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), INT_MAX));
  // The four waits are name resolution, connect, send and receive, all set to the same remaining
  // time.
  if (!WinHttpSetTimeouts(request, wait, wait, wait, wait)) return failure(lastWinhttpError());
  DWORD headWait = static_cast<DWORD>(wait);
  // The wait for the reply head is a separate option and gets the same limit.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
  return std::nullopt;
}

// The parts of a URL that WinHttpConnect and WinHttpOpenRequest need.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query
};

Result<Target> crackURL(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  // An empty URL is refused as invalid before WinHTTP sees it.
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return failed<Target>(
        winhttpErrorText(wide.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError()));
  }
  // Only http and https pass; any other scheme is refused even when it parses.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failed<Target>(winhttpErrorText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment is never sent to the server; with no '#', the erase starts at the end and removes
  // nothing.
  target.object.erase(std::min(target.object.find(L'#'), target.object.size()));
  if (target.object.empty()) target.object = L"/";
  return success(std::move(target));
}

// The first query, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER and reports the size in
// bytes. Any other outcome, such as a header that is absent, gives nullopt.
std::optional<std::string> headerValue(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  // One unit more than the byte size gives room for the terminating null.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // After the second query, size holds the value's byte length without the null, so the string is
  // cut to exactly the value.
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

// One request and response of a redirect chain.
struct Hop {
  // Method, URL and body change from hop to hop as redirects are followed.
  std::string method;
  std::string url;
  std::string body;
};

// Members are destroyed in reverse order, so the request handle closes before the connection it
// was opened on.
struct Exchange {
  InternetHandle connection;
  InternetHandle request;
  DWORD status = 0;
};

// The caller's headers and the offer of gzip, which this client undoes itself.
std::wstring headerBlock(const std::vector<HttpHeader>& headers) {
  // Each line ends in CRLF, and the block goes to WinHttpSendRequest with length -1, meaning it is
  // read up to its null.
  std::wstring block = L"Accept-Encoding: gzip\r\n";
  for (const HttpHeader& header : headers) {
    block += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }
  return block;
}

// Sends one hop and waits for its reply head.
Result<Exchange> exchange(Hop& hop, const std::vector<HttpHeader>& headers,
                          const Deadline& deadline) {
  // Each hop parses its own URL and picks its session, so a redirect to a host that goes direct,
  // or one that needs the proxy, uses the matching session.
  const Result<Target> target = crackURL(hop.url);
  if (!target.ok()) return Result<Exchange>{Exchange{}, target.error};
  const Result<HINTERNET> session = sessionFor(narrow(target.value.host));
  if (!session.ok()) return Result<Exchange>{Exchange{}, session.error};
  Exchange sent;
  sent.connection.reset(
      WinHttpConnect(session.value, target.value.host.c_str(), target.value.port, 0));
  if (!sent.connection) return failed<Exchange>(lastWinhttpError());
  sent.request.reset(WinHttpOpenRequest(sent.connection.get(), widen(hop.method).c_str(),
                                        target.value.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.value.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!sent.request) return failed<Exchange>(lastWinhttpError());
  // Redirects are followed here, where the limit and the method rules are the same on every
  // Windows; cookies are never kept.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  // Automatic redirects are turned off so that httpSend can apply its own limit and the POST
  // rules.
  if (!WinHttpSetOption(sent.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                        sizeof features)) {
    return failed<Exchange>(lastWinhttpError());
  }
  const std::wstring block = headerBlock(headers);
  // The whole body goes in the send call, so the same size is given both as the optional data
  // length and as the total length.
  const DWORD size = static_cast<DWORD>(hop.body.size());
  // The deadline is applied before the send and again before the receive, so each of the two waits
  // is bounded by the time then left.
  if (Status late = applyDeadline(sent.request.get(), deadline)) {
    return Result<Exchange>{Exchange{}, late};
  }
  if (!WinHttpSendRequest(sent.request.get(), block.c_str(), static_cast<DWORD>(-1),
                          size ? static_cast<LPVOID>(hop.body.data()) : WINHTTP_NO_REQUEST_DATA,
                          size, size, 0)) {
    return failed<Exchange>(lastWinhttpError());
  }
  if (Status late = applyDeadline(sent.request.get(), deadline)) {
    return Result<Exchange>{Exchange{}, late};
  }
  if (!WinHttpReceiveResponse(sent.request.get(), nullptr)) {
    return failed<Exchange>(lastWinhttpError());
  }
  // The status code is asked for as a number, straight into the DWORD.
  DWORD statusSize = sizeof sent.status;
  if (!WinHttpQueryHeaders(
          sent.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &sent.status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return failed<Exchange>(lastWinhttpError());
  }
  return success(std::move(sent));
}

// Reads a reply body to its end, each wait bounded by what is left of the deadline.
template <typename Take>
Status readBody(HINTERNET request, const Deadline& deadline, Take&& take) {
  // Reads in slices of at most 64 KiB. The deadline is refreshed before every wait, and a status
  // returned by take ends the read with that status.
  std::vector<char> buffer(65536);
  for (;;) {
    if (Status late = applyDeadline(request, deadline)) return late;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return failure(lastWinhttpError());
    // Zero bytes available means the body has ended.
    if (available == 0) return std::nullopt;
    DWORD got = 0;
    // Never asks for more than is available or than the buffer holds.
    const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!WinHttpReadData(request, buffer.data(), wanted, &got)) return failure(lastWinhttpError());
    if (got == 0) return std::nullopt;
    if (Status stop = take(std::string_view(buffer.data(), got))) return stop;
  }
}

// Hands body bytes to the sink, undoing gzip when the reply came compressed. WinHTTP's own
// decompression is missing on older Windows and in Wine.
struct BodyReceiver {
  // The caller's sink; returning false from it stops the transfer.
  const BodySink* sink = nullptr;
  // Wine ends a body quietly when the connection closes before the announced length.
  std::optional<unsigned long long> announcedSize;
  // Counts body bytes as they arrive from WinHTTP (compressed bytes for a gzip reply), for
  // comparison with announcedSize.
  unsigned long long receivedSize = 0;
  // Set from the Content-Encoding header; when true, every piece is inflated before it reaches the
  // sink.
  bool gzip = false;
  // Lets an empty gzip body pass finishBody, while a gzip body cut off partway fails.
  bool anyInput = false;
  // True after a gzip member has ended, so that more input starts a new member instead of being an
  // error.
  bool memberEnded = false;
  // zlib's state, set up by inflateInit2 in receiveFinal and freed by inflateEnd there.
  z_stream stream{};
};

// Empty pieces are not passed on; a sink that returns false yields the stoppedByReceiver failure.
Status handOn(const BodyReceiver& receiver, std::string_view piece) {
  if (piece.empty() || (*receiver.sink)(piece)) return std::nullopt;
  return failure(stoppedByReceiver);
}

Status inflatePiece(BodyReceiver& receiver, std::string_view piece) {
  z_stream& stream = receiver.stream;
  // zlib's next_in is not const, but inflate only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  unsigned char out[65536];
  do {
    // Input left over after a member has ended means another gzip member follows. For example, two
    // gzip files sent back to back inflate into both contents, one after the other.
    if (receiver.memberEnded) {
      if (stream.avail_in == 0) break;
      inflateReset(&stream);  // another gzip member follows
      receiver.memberEnded = false;
    }
    stream.next_out = out;
    stream.avail_out = sizeof out;
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible right now; it is not a fault.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      return failure(std::string("gzip: ") + (stream.msg ? stream.msg : zError(result)));
    }
    const std::string_view produced(reinterpret_cast<const char*>(out),
                                    sizeof out - stream.avail_out);
    if (Status stop = handOn(receiver, produced)) return stop;
    if (result == Z_STREAM_END) receiver.memberEnded = true;
    if (result == Z_BUF_ERROR) break;  // all input taken, nothing more to give out yet
  } while (stream.avail_in > 0 || stream.avail_out == 0);
  return std::nullopt;
}

// The count is taken before inflating, so it measures bytes as received.
Status receivePiece(BodyReceiver& receiver, std::string_view piece) {
  receiver.receivedSize += piece.size();
  if (!receiver.gzip) return handOn(receiver, piece);
  receiver.anyInput = true;
  return inflatePiece(receiver, piece);
}

// A Content-Length of 1000 with only 600 bytes received fails as a broken connection. A gzip body
// that has begun but whose member never ended fails as truncated.
Status finishBody(const BodyReceiver& receiver) {
  if (receiver.announcedSize && receiver.receivedSize < *receiver.announcedSize) {
    return failure(winhttpErrorText(ERROR_WINHTTP_CONNECTION_ERROR));
  }
  if (receiver.gzip && receiver.anyInput && !receiver.memberEnded) {
    return failure("gzip: unexpected end of compressed data");
  }
  return std::nullopt;
}

// The comparison ignores letter case, so "GZIP" counts. A list such as "gzip, br" does not count
// and passes through undecoded.
bool isGzip(const std::optional<std::string>& encoding) {
  if (!encoding) return false;
  std::string lower = *encoding;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "gzip" || lower == "x-gzip";
}

// The Content-Length of a reply that carries a body sent whole rather than in chunks.
std::optional<unsigned long long> announcedSize(const Exchange& sent, const std::string& method) {
  // HEAD, 204 and 304 replies carry no body, and a reply with any Transfer-Encoding has no
  // meaningful length, so none of these announces a size.
  if (method == "HEAD" || sent.status == 204 || sent.status == 304) return std::nullopt;
  if (headerValue(sent.request.get(), WINHTTP_QUERY_TRANSFER_ENCODING)) return std::nullopt;
  const std::optional<std::string> length =
      headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length || length->empty()) return std::nullopt;
  char* end = nullptr;
  // Only an all-digit value counts; "12x" is rejected because the parse stops before the end of
  // the string.
  const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return size;
}

// The status comes from the exchange. Body failures go into bodyError, so the caller still
// receives the status together with the reason the body ended early.
HttpReply receiveFinal(const Exchange& sent, const std::string& method, const BodySink& sink,
                       const Deadline& deadline) {
  HttpReply reply;
  reply.status = static_cast<long>(sent.status);
  BodyReceiver receiver;
  receiver.sink = &sink;
  receiver.announcedSize = announcedSize(sent, method);
  receiver.gzip = isGzip(headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_ENCODING));
  // 16 + MAX_WBITS tells zlib to expect the gzip wrapper rather than raw deflate.
  if (receiver.gzip && inflateInit2(&receiver.stream, 16 + MAX_WBITS) != Z_OK) {
    reply.bodyError = failure("gzip: cannot start decompression");
    return reply;
  }
  reply.bodyError = readBody(sent.request.get(), deadline, [&receiver](std::string_view piece) {
    return receivePiece(receiver, piece);
  });
  // The length and gzip checks run only after a body read that succeeded, so an earlier error is
  // not overwritten.
  if (!reply.bodyError) reply.bodyError = finishBody(receiver);
  // Frees the zlib state; only a stream started by inflateInit2 reaches this call.
  if (receiver.gzip) inflateEnd(&receiver.stream);
  return reply;
}

// The five statuses that httpSend follows when they carry a Location header.
bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A POST goes on as a GET without a body after 301, 302 and 303, and is repeated after 307
// and 308.
void followLocation(Hop& hop, DWORD status, const std::string& location) {
  // A relative Location is resolved against the URL of the hop that returned it.
  hop.url = resolveReference(hop.url, location);
  // Only redirects reach this function, so status <= 303 means 301, 302 or 303. A method other
  // than POST, such as PUT, keeps its method and body through every redirect.
  if (status <= 303 && hop.method == "POST") {
    hop.method = "GET";
    hop.body.clear();
  }
}

}  // namespace

// One deadline covers every hop and the final body. Each turn of the loop sends one hop, then
// either delivers the final reply or follows its Location.
Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink) {
  const Deadline deadline{Clock::now() + httpClient.timeout};
  Hop hop{request.method, request.url, request.body};
  // followed counts the redirects already followed. A redirect reply arriving when followed is
  // already 9 fails instead of being followed.
  for (int followed = 0;; ++followed) {
    const Result<Exchange> sent = exchange(hop, request.headers, deadline);
    if (!sent.ok()) return Result<HttpReply>{HttpReply{}, sent.error};
    // A redirect status without a Location header is treated as the final reply, and its body goes
    // to the sink.
    const std::optional<std::string> location =
        isRedirect(sent.value.status)
            ? headerValue(sent.value.request.get(), WINHTTP_QUERY_LOCATION)
            : std::nullopt;
    // Only the final reply's body reaches the sink; redirect bodies are drained and discarded.
    if (!location) return success(receiveFinal(sent.value, hop.method, sink, deadline));
    if (followed == maxRedirects) return failed<HttpReply>(tooManyRedirects);
    // A redirect's body read to its end leaves the connection fit for the next hop; a failure
    // here shows up there, as the deadline or the connection.
    readBody(sent.value.request.get(), deadline, [](std::string_view) { return Status(); });
    // Rewrites hop in place, so the next turn sends the new URL with the method and body those
    // rules leave.
    followLocation(hop, sent.value.status, *location);
  }
}

// ---- SHA-256 over BCrypt ----

struct Sha256 {
  // Handle of the running hash; BCrypt keeps its state inside object.
  BCRYPT_HASH_HANDLE handle = nullptr;
  // Memory for BCrypt's hash object. It must outlive the handle, which is why the deleter destroys
  // the handle before delete frees this vector.
  std::vector<UCHAR> object;
};

namespace {

// Opened once and kept for the whole run.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A function-local static, so the provider is opened exactly once, on first use, and never
  // closed.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return provider;
}

}  // namespace

// Destroys the hash handle only if it was created, then frees the object memory along with the
// struct.
void Sha256Deleter::operator()(Sha256* hash) const {
  if (hash->handle) BCryptDestroyHash(hash->handle);
  delete hash;
}

// Asks the provider how much memory a hash object needs, then creates the hash inside a buffer of
// that size owned by the Sha256.
Sha256Hash sha256Begin() {
  Sha256Hash hash(new Sha256);
  DWORD objectSize = 0;
  ULONG got = 0;
  BCryptGetProperty(sha256Provider(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                    sizeof objectSize, &got, 0);
  hash->object.resize(objectSize);
  BCryptCreateHash(sha256Provider(), &hash->handle, hash->object.data(), objectSize, nullptr, 0, 0);
  return hash;
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  // BCryptHashData counts in ULONG: a larger input goes in parts.
  while (!bytes.empty()) {
    // BCryptHashData takes its length as a ULONG, so input is fed in slices of at most 1 GiB; a 3
    // GiB view takes three calls.
    const ULONG part = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    BCryptHashData(hash.handle, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0);
    bytes.remove_prefix(part);
  }
}

// Finishes the hash into the 32-byte SHA-256 digest.
std::array<unsigned char, 32> sha256Finish(Sha256& hash) {
  std::array<unsigned char, 32> digest{};
  BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

// ---- Processes ----

namespace {

// A relative path is completed against the launcher's current folder, as CreateProcessW itself
// would do for the program; the working folder must be a full path.
std::wstring fullPath(const std::string& path) {
  // Unlike the wide fullPath above, a failure here returns the input unchanged rather than an
  // empty string.
  const std::wstring wide = widen(path);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  // got >= size means the buffer was too small for the result, which is handled like a failure.
  if (got == 0 || got >= size) return wide;
  full.resize(got);
  return full;
}

// The null device, inheritable, to serve as the child's standard input, output and error.
// Limits what the child inherits to the one handle: without the list it would also get every
// other inheritable handle of the launcher, such as a pipe its own parent gave it, and keep that
// pipe open as long as the game runs.
struct InheritList {
  // Storage for the attribute list, sized by the first InitializeProcThreadAttributeList call.
  std::vector<char> buffer;
  // The single handle the child may inherit. UpdateProcThreadAttribute is given its address, so
  // the member must stay alive as long as the list does.
  HANDLE handle = nullptr;
  // Null unless every step succeeded; startDetached reads this to decide whether to use the list.
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

  // The first call, made with no list, fails by design and only reports the size needed. Any later
  // failure leaves list null, and the caller then starts the child without the list.
  explicit InheritList(HANDLE only) : handle(only) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle,
                                   sizeof handle, nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attributes);
      return;
    }
    list = attributes;
  }
  // The list is deleted only if it was fully set up.
  ~InheritList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
  // Copying is deleted because list points into this object's own buffer and the list refers to
  // its own handle member.
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
};

// Some of the system's texts name the program by an insert ("Bad EXE format for %1").
std::string startErrorText(const std::string& program, DWORD code) {
  // Replaces the first "%1" in the system text with the program; the message is then prefixed
  // "CreateProcess program: ".
  std::string text = errorText(code);
  const size_t insert = text.find("%1");
  if (insert != std::string::npos) text.replace(insert, 2, program);
  return "CreateProcess " + program + ": " + text;
}

}  // namespace

// Starts the program with every standard stream on the null device and does not wait for it; only
// a failure to start is reported.
Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring commandLine = widen(windowsCommandLine(argv));
  // The program is made a full path against the launcher's current folder before the working
  // folder applies, so a relative program path does not depend on the working folder.
  const std::wstring application = fullPath(program);
  // CreateProcessW needs a full path for the working folder.
  const std::wstring folder = fullPath(workingFolder);

  // One handle, opened for both reading and writing, serves as the child's input, output and error
  // alike.
  HANDLE nullDevice = openedNullDevice(GENERIC_READ | GENERIC_WRITE);
  if (nullDevice == INVALID_HANDLE_VALUE)
    return failure(systemError("open", "NUL", GetLastError()));
  InheritList inherit(nullDevice);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullDevice;
  startup.StartupInfo.hStdOutput = nullDevice;
  startup.StartupInfo.hStdError = nullDevice;
  startup.lpAttributeList = inherit.list;
  // Without a list, the extended flag stays off and cb shrinks to a plain STARTUPINFOW, so
  // CreateProcessW reads only the basic structure. The child then inherits every inheritable
  // handle of the launcher.
  const DWORD flags = inherit.list ? EXTENDED_STARTUPINFO_PRESENT : 0;
  if (!inherit.list) startup.StartupInfo.cb = sizeof startup.StartupInfo;

  PROCESS_INFORMATION process{};
  // The application name is given as a full path, so CreateProcessW does not search for the
  // program.
  const BOOL started =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                     nullptr, folder.c_str(), &startup.StartupInfo, &process);
  // Captured before CloseHandle can change the last error.
  const DWORD code = GetLastError();
  // The launcher's copy of the null device is closed in every case; a started child holds its own.
  CloseHandle(nullDevice);
  if (!started) return failure(startErrorText(program, code));
  // Not watched: the handles are let go at once, and the game lives on by itself.
  CloseHandle(process.hThread);
  // With both handles closed, the launcher keeps nothing of the child, which runs on by itself.
  CloseHandle(process.hProcess);
  return std::nullopt;
}
