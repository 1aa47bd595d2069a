// Running programs over the Win32 API: CreateProcessW with the full program path as the
// application name, so that its own search never looks in the current folder.
#include <algorithm>
#include <chrono>
#include <cwctype>

#include "../base/command_line.h"
#include "process.h"
#include "system_win32.h"

// ---- Paths as CreateProcessW takes them ----

namespace {

// The short 8.3 form of an existing entry's path; empty where the system has none for it.
std::wstring shortPathForm(const std::wstring& path) {
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return L"";
  std::wstring shortForm(size, L'\0');
  const DWORD got = GetShortPathNameW(path.c_str(), shortForm.data(), size);
  shortForm.resize(got < size ? got : 0);
  return shortForm;
}

// A relative path is completed against the launcher's current folder, as CreateProcessW itself
// would do for the program; the working folder must be a full path. One that the system cannot
// complete goes as it is.
std::wstring completedPath(const std::string& path) {
  const std::wstring wide = widen(path);
  const std::wstring full = fullPath(wide);
  return full.empty() ? wide : full;
}

// The program in the form that CreateProcessW takes at any length on Windows (Wine 8 starts none
// beyond the classic length in any form).
std::wstring startableProgram(const std::string& path) {
  return longPathForm(completedPath(path));
}

// CreateProcessW refuses a working folder beyond the classic length in every form, so such a
// folder goes by its short 8.3 form where the volume keeps those names.
std::wstring startableFolder(const std::string& path) {
  const std::wstring full = completedPath(path);
  const std::wstring longForm = longPathForm(full);
  if (longForm == full) return full;
  const std::wstring shortForm = withoutLongPrefix(shortPathForm(longForm));
  return shortForm.empty() ? full : shortForm;
}

}  // namespace

// ---- Running a program for its output ----

namespace {

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(L';', start);
    std::wstring item = list.substr(start, end == std::wstring::npos ? end : end - start);
    // A folder of PATH may stand in quotation marks.
    item.erase(std::remove(item.begin(), item.end(), L'"'), item.end());
    items.push_back(item);
    if (end == std::wstring::npos) return items;
    start = end + 1;
  }
}

// The folder's full path, without a closing backslash and in lower case, for comparing folders.
std::wstring comparableFolder(const std::wstring& folder) {
  std::wstring full = fullPath(folder);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towlower(c));
  return full;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(longPathForm(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An inheritable handle on the null device, for a child's standard input or error.
HANDLE openedNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

using Clock = std::chrono::steady_clock;

DWORD millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// A pipe for a child's output whose reading end can wait with a time-out, which an anonymous
// pipe cannot: a named pipe of this process's own, read overlapped. The write end is
// inheritable.
bool createOutputPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  static unsigned made = 0;
  const std::wstring name = L"\\\\.\\pipe\\emberholt-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
  readEnd = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writeEnd != INVALID_HANDLE_VALUE) return true;
  CloseHandle(readEnd);
  return false;
}

// Reads the pipe until every writer has closed it, keeping the first bytes up to the limit; false
// when the deadline comes first.
bool drainPipe(HANDLE pipe, size_t kept, Clock::time_point deadline, std::string& content) {
  OVERLAPPED reading{};
  reading.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!reading.hEvent) return true;
  char buffer[65536];
  bool ended = false;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &reading) &&
        GetLastError() != ERROR_IO_PENDING) {
      ended = true;  // every writer is gone
      break;
    }
    if (WaitForSingleObject(reading.hEvent, millisecondsUntil(deadline)) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &reading, &got, TRUE);
      break;
    }
    if (!GetOverlappedResult(pipe, &reading, &got, FALSE)) {
      ended = true;
      break;
    }
    content.append(buffer, std::min(static_cast<size_t>(got), kept - content.size()));
  }
  CloseHandle(reading.hEvent);
  return ended;
}

void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE handle : handles) {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
}

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  const std::wstring wideName = widen(name);
  std::wstring extensions = environmentText(L"PATHEXT");
  if (extensions.empty()) extensions = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> suffixes;
  if (wideName.find(L'.') != std::wstring::npos) suffixes.push_back(L"");
  for (const std::wstring& extension : splitList(extensions)) {
    if (!extension.empty()) suffixes.push_back(extension);
  }
  const std::wstring current = comparableFolder(L".");
  for (const std::wstring& folder : splitList(environmentText(L"PATH"))) {
    if (folder.empty() || folder == L"." || comparableFolder(folder) == current) continue;
    for (const std::wstring& suffix : suffixes) {
      const std::wstring candidate = fullPath(folder + L"\\" + wideName + suffix);
      if (!candidate.empty() && isFile(candidate)) return narrow(candidate);
    }
  }
  return failure("\"" + name + "\": executable file not found in %PATH%");
}

Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments,
                                 const OutputRunLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.time;
  const std::wstring application = startableProgram(programPath);
  std::vector<std::string> argv = {programPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::wstring commandLine = widen(windowsCommandLine(argv));

  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Only the child's end is inherited; otherwise the pipe would never report its end.
  if (!createOutputPipe(readEnd, writeEnd)) return failure("pipe: " + errorText(GetLastError()));
  HANDLE input = openedNullDevice(GENERIC_READ);
  HANDLE errors = openedNullDevice(GENERIC_WRITE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  // The application name is given, so that CreateProcess does not search the current folder.
  const BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD startError = GetLastError();
  closeAll({writeEnd, input, errors});
  if (!started) {
    closeAll({readEnd});
    return failure(systemError("start", programPath, startError));
  }
  std::string captured;
  const bool drained = drainPipe(readEnd, limits.keptOutput, deadline, captured);
  const bool ended = drained && WaitForSingleObject(process.hProcess,
                                                    millisecondsUntil(deadline)) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    closeAll({readEnd, process.hThread, process.hProcess});
    return failure(unfinishedRunText(limits.time));
  }
  DWORD exitCode = 0;
  const BOOL known = GetExitCodeProcess(process.hProcess, &exitCode);
  const DWORD waitError = known ? 0 : GetLastError();
  closeAll({readEnd, process.hThread, process.hProcess});
  if (!known) return failure("wait: " + errorText(waitError));
  if (exitCode != 0) return failure("exit status " + std::to_string(exitCode));
  return captured;
}

// ---- Detached start ----

namespace {

// The null device, inheritable, to serve as the child's standard input, output and error.
// Limits what the child inherits to the one handle: without the list it would also get every
// other inheritable handle of the launcher, such as a pipe its own parent gave it, and keep that
// pipe open as long as the game runs.
struct InheritList {
  std::vector<char> buffer;
  HANDLE handle = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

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
  ~InheritList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
};

// Some of the system's texts name the program by an insert ("Bad EXE format for %1").
std::string startErrorText(const std::string& program, DWORD code) {
  std::string text = errorText(code);
  const size_t insert = text.find("%1");
  if (insert != std::string::npos) text.replace(insert, 2, program);
  return "CreateProcess " + program + ": " + text;
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring commandLine = widen(windowsCommandLine(argv));
  const std::wstring application = startableProgram(program);
  const std::wstring folder = startableFolder(workingFolder);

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
  const DWORD flags = inherit.list ? EXTENDED_STARTUPINFO_PRESENT : 0;
  if (!inherit.list) startup.StartupInfo.cb = sizeof startup.StartupInfo;

  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                     nullptr, folder.c_str(), &startup.StartupInfo, &process);
  const DWORD code = GetLastError();
  CloseHandle(nullDevice);
  if (!started) return failure(startErrorText(program, code));
  // Not watched: the handles are let go at once, and the game lives on by itself.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}

// ---- Running a program in this console ----

Result<int> runInThisConsole(const std::string& program) {
  std::wstring commandLine = widen(windowsCommandLine({program}));
  const std::wstring application = startableProgram(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The same standard handles, made inheritable: the child writes where this process writes.
  HANDLE* const handles[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    *handles[i] = GetStdHandle(which[i]);
    if (*handles[i] && *handles[i] != INVALID_HANDLE_VALUE) {
      SetHandleInformation(*handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  // No flags: the child shares this console rather than getting one of its own.
  const BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process);
  if (!started) return failure(startErrorText(program, GetLastError()));
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (!known) return failure(systemError("GetExitCodeProcess", program, GetLastError()));
  return static_cast<int>(code);
}

Status markRunnable(const std::string&) {
  return std::nullopt;
}
