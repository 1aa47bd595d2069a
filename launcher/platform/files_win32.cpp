// Paths and files over the Win32 API.
#include <cstdio>
#include <utility>

#include "fault_injection.h"
#include "files.h"
#include "read_buffer.h"
#include "system_win32.h"

const PathStyle platformPathStyle = PathStyle::Windows;

namespace {

// Every path reaches the system in the form that it takes at any length.
std::wstring systemPath(const std::string& path) {
  return longPathForm(widen(path));
}

// The system call's result, or its failure value with the last error set when a test build
// injects a fault in its place.
template <typename Call>
auto checked(const char* name, const std::string& path, decltype(std::declval<Call>()()) failed,
             Call call) -> decltype(call()) {
  switch (injectedFault(name, path)) {
    case InjectedFault::none:
      return call();
    case InjectedFault::ioError:
      SetLastError(ERROR_IO_DEVICE);
      return failed;
    case InjectedFault::diskFull:
      SetLastError(ERROR_DISK_FULL);
      return failed;
  }
  return failed;
}

bool meansDiskFull(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

Status fileFailure(OutputFile& file, const char* operation, DWORD code) {
  if (meansDiskFull(code)) file.diskFull = true;
  return failure(systemError(operation, file.path, code));
}

// Write-through: the call returns once the new name is on the disk, as a folder sync gives POSIX.
Status moveFile(const std::string& from, const std::string& to, DWORD flags) {
  const auto moved = [&] {
    return MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                       flags | MOVEFILE_WRITE_THROUGH);
  };
  if (!checked("rename", to, FALSE, moved)) {
    return failure(systemError("rename", from + " " + to, GetLastError()));
  }
  return std::nullopt;
}

DWORD fileAttributes(const std::string& path) {
  return checked("stat", path, INVALID_FILE_ATTRIBUTES,
                 [&] { return GetFileAttributesW(systemPath(path).c_str()); });
}

}  // namespace

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return failure(errorText(GetLastError()));
    if (size < buffer.size()) {
      buffer.resize(size);
      // Started by its long form, the program gets that form back; the path rules want the plain.
      return narrow(withoutLongPrefix(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string homeFolder() {
  return environmentVariable("USERPROFILE");
}

// The invariant mapping is what file systems use: the user's language plays no part in names.
std::string upperCaseFileName(std::string_view name) {
  const std::wstring wide = widen(name);
  if (wide.empty()) return std::string(name);
  const int length = static_cast<int>(wide.size());
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length,
                                 nullptr, 0, nullptr, nullptr, 0);
  std::wstring upper(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length,
                                 upper.data(), size, nullptr, nullptr, 0) != size) {
    return narrow(wide);
  }
  return narrow(upper);
}

bool pathExists(const std::string& path) {
  return fileAttributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool pathMissing(const std::string& path) {
  if (fileAttributes(path) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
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
  HANDLE file = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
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

EntryStatus entryStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const auto queried = [&] {
    return GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data);
  };
  if (!checked("stat", path, FALSE, queried)) return {};
  const DWORD notRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  if (data.dwFileAttributes & notRegular) return {EntryKind::other, 0};
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {EntryKind::regularFile, size};
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  HANDLE file = checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return failure(systemError("open", path, GetLastError()));
  const ReadBuffer buffer;
  for (;;) {
    DWORD got = 0;
    const auto read = [&] {
      return ReadFile(file, buffer.data(), static_cast<DWORD>(ReadBuffer::size), &got, nullptr);
    };
    if (!checked("read", path, FALSE, read)) {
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
  HANDLE file = checked("create", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) {
    return failure(systemError("open", path, GetLastError()));
  }
  return OutputFile{reinterpret_cast<std::intptr_t>(file), path};
}

Result<OutputFile> appendToOutputFile(const std::string& path) {
  HANDLE file = checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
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
    const auto written = [&] {
      return WriteFile(handle, bytes.data() + done, chunk, &put, nullptr);
    };
    if (!checked("write", file.path, FALSE, written)) {
      return fileFailure(file, "write", GetLastError());
    }
    done += put;
  }
  return std::nullopt;
}

Status closeOutputFile(OutputFile& file) {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  file.handle = -1;
  // The handle is gone after CloseHandle whatever it reports, so an injected failure comes after.
  const BOOL closed = CloseHandle(handle);
  if (!checked("close", file.path, FALSE, [&] { return closed; })) {
    return fileFailure(file, "close", GetLastError());
  }
  return std::nullopt;
}

Status syncAndCloseOutputFile(OutputFile& file) {
  const auto flushed = [&] { return FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle)); };
  if (!checked("sync", file.path, FALSE, flushed)) {
    const DWORD code = GetLastError();
    abandonOutputFile(file);
    return fileFailure(file, "flush", code);
  }
  return closeOutputFile(file);
}

// Windows' lazy writer writes a file's cached pages on its own, a few seconds behind the writes.
void startWriteBack(OutputFile&) {}

Status syncFile(const std::string& path) {
  // Shared every way, so that a scanner or an indexer that holds the file keeps it.
  HANDLE file = checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return failure(systemError("open", path, GetLastError()));
  OutputFile opened{reinterpret_cast<std::intptr_t>(file), path};
  return syncAndCloseOutputFile(opened);
}

// Windows syncs a volume as a whole only for its administrators: each file is flushed on its own.
Status syncFiles(const std::vector<std::string>& paths, size_t& synced) {
  for (synced = 0; synced < paths.size(); ++synced) {
    if (Status error = syncFile(paths[synced])) return error;
  }
  return std::nullopt;
}

// Every move is written through as it is made, which is what a folder's sync gives POSIX.
Status syncFolder(const std::string&) {
  return std::nullopt;
}

void abandonOutputFile(OutputFile& file) {
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}

// Windows has no sync of a folder's names to put off: a move is written through at once.
Status renameReplacing(const std::string& from, const std::string& to, FolderSync) {
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

Status renameWithoutReplacing(const std::string& from, const std::string& to, FolderSync) {
  return moveFile(from, to, 0);
}

Status hardLink(const std::string& existing, const std::string& newName, FolderSync) {
  const auto linked = [&] {
    if (!hardLinksDisabled()) {
      return CreateHardLinkW(systemPath(newName).c_str(), systemPath(existing).c_str(), nullptr);
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  };
  if (!checked("link", newName, FALSE, linked)) {
    return failure(systemError("link", existing + " " + newName, GetLastError()));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (!checked("remove", path, FALSE, [&] { return DeleteFileW(systemPath(path).c_str()); })) {
    return failure(systemError("remove", path, GetLastError()));
  }
  return std::nullopt;
}
