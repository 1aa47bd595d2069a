// Paths and files over the Win32 API.
#include <cstdio>

#include "files.h"
#include "system_win32.h"

const PathStyle platformPathStyle = PathStyle::Windows;

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return failure(errorText(GetLastError()));
    if (size < buffer.size()) {
      buffer.resize(size);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string homeFolder() {
  return environmentVariable("USERPROFILE");
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// 100-nanosecond ticks between 1601, where FILETIME counts from, and 1970.
constexpr std::uint64_t ticksTo1970 = 116444736000000000u;
constexpr std::uint64_t ticksPerSecond = 10000000u;

std::string hexDigits(DWORD value) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(value));
  return digits;
}

}  // namespace

Result<FileStamp> fileStamp(const std::string& path) {
  // Opened for its attributes only and sharing everything, so that no other program is kept
  // from anything; a folder does not open this way.
  HANDLE file = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure(systemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION information{};
  const BOOL got = GetFileInformationByHandle(file, &information);
  const DWORD code = GetLastError();
  CloseHandle(file);
  if (!got) return failure(systemError("stat", path, code));
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return failure(path + ": not a file");
  }
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime;
  // Whole seconds first: 1970 lies a whole number of seconds after 1601, so a time before 1970
  // still has its nanoseconds counted forward within its second.
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks / ticksPerSecond) -
                                  static_cast<std::int64_t>(ticksTo1970 / ticksPerSecond);
  stamp.modifiedSeconds = sinceEpoch;
  stamp.modifiedNanoseconds = static_cast<std::int64_t>(ticks % ticksPerSecond) * 100;
  // Some file systems, network ones among them, give no index; the file has no identity then.
  if (information.nFileIndexHigh != 0 || information.nFileIndexLow != 0) {
    stamp.identity = hexDigits(information.dwVolumeSerialNumber) + ":" +
                     hexDigits(information.nFileIndexHigh) + hexDigits(information.nFileIndexLow);
  }
  return stamp;
}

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
    if (got == 0) break;
    consume(std::string_view(buffer.data(), got));
  }
  CloseHandle(file);
  return std::nullopt;
}

Result<OutputFile> createOutputFile(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failure(systemError("open", path, GetLastError()));
  }
  return OutputFile{reinterpret_cast<std::intptr_t>(file), path};
}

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

Status closeOutputFile(OutputFile& file) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  file.handle = -1;
  if (!CloseHandle(handle)) return failure(systemError("close", file.path, GetLastError()));
  return std::nullopt;
}

Status syncAndCloseOutputFile(OutputFile& file) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle))) {
    const DWORD code = GetLastError();
    abandonOutputFile(file);
    return failure(systemError("flush", file.path, code));
  }
  return closeOutputFile(file);
}

void abandonOutputFile(OutputFile& file) {
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure(systemError("rename", from + " " + to, GetLastError()));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    return failure(systemError("remove", path, GetLastError()));
  }
  return std::nullopt;
}
