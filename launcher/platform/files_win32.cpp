// Paths and files over the Win32 API.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "fault_injection.h"
#include "files.h"
#include "files_backend.h"
#include "read_buffer.h"
#include "system_win32.h"
// After windows.h, which it builds on.
#include <winternl.h>

const PathStyle platformPathStyle = PathStyle::windows;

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
    case InjectedFault::partway:  // a call of one change; the replace has its own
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

// The kind of a system error code, for the callers that act on it.
ErrorKind errorKindOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ErrorKind::notFound;
  if (meansDiskFull(code)) return ErrorKind::noSpace;
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return ErrorKind::inUse;
  return ErrorKind::other;
}

Error fileError(const char* operation, const std::string& path, DWORD code) {
  return failure(systemError(operation, path, code), errorKindOf(code));
}

Status fileFailure(OutputFile& file, const char* operation, DWORD code) {
  return fileError(operation, file.path, code);
}

// Write-through: the call returns once the new name is on the disk, as a folder sync gives POSIX.
Status moveFile(const std::string& from, const std::string& to, DWORD flags) {
  const auto moved = [&] {
    return MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                       flags | MOVEFILE_WRITE_THROUGH);
  };
  if (!checked("rename", to, FALSE, moved)) {
    return fileError("rename", from + " " + to, GetLastError());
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

// A FILETIME or a LARGE_INTEGER time in 100-nanosecond ticks since 1601, as seconds since 1970
// and the nanoseconds within that second.
void setTime(std::uint64_t ticks, std::int64_t& seconds, std::int64_t& nanoseconds) {
  // Whole seconds first: 1970 lies a whole number of seconds after 1601, so a time before 1970
  // still has its nanoseconds counted forward within its second.
  seconds = static_cast<std::int64_t>(ticks / ticksPerSecond) -
            static_cast<std::int64_t>(ticksTo1970 / ticksPerSecond);
  nanoseconds = static_cast<std::int64_t>(ticks % ticksPerSecond) * 100;
}

}  // namespace

namespace {

// The file's index on its volume, as GetFileInformationByHandle gives it in nFileIndexHigh and
// nFileIndexLow.
struct FileInternalInformation {
  LARGE_INTEGER IndexNumber;
};
constexpr auto fileInternalInformationClass = static_cast<FILE_INFORMATION_CLASS>(6);

std::optional<std::uint64_t> fileIndex(HANDLE file) {
  IO_STATUS_BLOCK status{};
  FileInternalInformation internal{};
  if (NtQueryInformationFile(file, &status, &internal, sizeof internal,
                             fileInternalInformationClass) < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
}

std::optional<DWORD> handleVolumeSerial(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return std::nullopt;
  return information.dwVolumeSerialNumber;
}

// The serial of the folder's volume, asked once per folder for the whole run: under Wine that
// query costs ten times what all of a file's other queries do.
std::optional<DWORD> folderVolumeSerial(const std::string& folder) {
  static std::mutex mutex;
  static std::map<std::string, DWORD> known;
  const std::lock_guard<std::mutex> lock(mutex);
  if (const auto found = known.find(folder); found != known.end()) return found->second;
  HANDLE handle = CreateFileW(systemPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<DWORD> serial = handleVolumeSerial(handle);
  CloseHandle(handle);
  if (serial) known.emplace(folder, *serial);
  return serial;
}

// The serial of the volume that holds the open file: its folder's, where the entry at the path is
// no reparse point (only a link can lead from a folder to another volume), else the file's own.
std::optional<DWORD> volumeSerial(HANDLE file, const std::string& path,
                                  const std::wstring& systemName) {
  const DWORD attributes = GetFileAttributesW(systemName.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (const std::optional<DWORD> serial =
            folderVolumeSerial(parentFolder(path, platformPathStyle))) {
      return serial;
    }
  }
  return handleVolumeSerial(file);
}

// The stamp of the file open at the handle, which was opened by that path.
Result<FileStamp> stampOfOpenFile(HANDLE file, const std::string& path,
                                  const std::wstring& systemName) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  const BOOL got = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                   GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
  DWORD code = GetLastError();
  const std::optional<std::uint64_t> index = got ? fileIndex(file) : std::nullopt;
  if (got && !index) code = ERROR_INVALID_FUNCTION;
  // Some file systems, network ones among them, give no index; the file has no identity then.
  const std::optional<DWORD> serial =
      index && *index != 0 ? volumeSerial(file, path, systemName) : std::nullopt;
  if (index && *index != 0 && !serial) code = GetLastError();
  if (!got || !index || (*index != 0 && !serial)) return fileError("stat", path, code);
  if (standard.Directory || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return failure(path + ": not a file");
  }
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>(standard.EndOfFile.QuadPart);
  setTime(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart), stamp.modifiedSeconds,
          stamp.modifiedNanoseconds);
  setTime(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart), stamp.changedSeconds,
          stamp.changedNanoseconds);
  if (*index != 0) {
    stamp.identity = hexDigits(*serial) + ":" + hexDigits(static_cast<DWORD>(*index >> 32)) +
                     hexDigits(static_cast<DWORD>(*index & 0xFFFFFFFFu));
  }
  return stamp;
}

}  // namespace

Result<FileStamp> fileStamp(const std::string& path) {
  // Opened for its attributes only and sharing everything, so that no other program is kept
  // from anything; a folder does not open this way.
  const std::wstring systemName = systemPath(path);
  HANDLE file = CreateFileW(systemName.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  Result<FileStamp> stamp = stampOfOpenFile(file, path, systemName);
  CloseHandle(file);
  return stamp;
}

void forEachFileStampIn(
    const std::string& folder, const std::vector<std::string>& names, std::size_t first,
    std::size_t end,
    const std::function<void(std::size_t index, const Result<FileStamp>& stamp)>& found) {
  for (std::size_t index = first; index < std::min(end, names.size()); ++index) {
    if (!names[index].empty()) found(index, fileStamp(joinPath({folder, names[index]})));
  }
}

unsigned fileStampThreadsThatPay() {
  return 2;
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

namespace {

HANDLE openForReading(const std::string& path, const std::wstring& systemName) {
  return checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemName.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  });
}

// Reads the open file to its end, or until consume returns false, and closes it.
Status readOpenFile(HANDLE file, const std::string& path,
                    const std::function<bool(std::string_view piece)>& consume) {
  const ReadBuffer buffer;
  for (;;) {
    DWORD got = 0;
    const auto read = [&] {
      return ReadFile(file, buffer.data(), static_cast<DWORD>(ReadBuffer::size), &got, nullptr);
    };
    if (!checked("read", path, FALSE, read)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return fileError("read", path, code);
    }
    if (got == 0 || !consume(std::string_view(buffer.data(), got))) break;
  }
  CloseHandle(file);
  return std::nullopt;
}

}  // namespace

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  HANDLE file = openForReading(path, systemPath(path));
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  return readOpenFile(file, path, [&consume](std::string_view piece) {
    consume(piece);
    return true;
  });
}

Status readFileInPiecesWithStamp(const std::string& path,
                                 const std::function<bool(const Result<FileStamp>& stamp)>& opened,
                                 const std::function<bool(std::string_view piece)>& consume) {
  const std::wstring systemName = systemPath(path);
  HANDLE file = openForReading(path, systemName);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  if (!opened(stampOfOpenFile(file, path, systemName))) {
    CloseHandle(file);
    return std::nullopt;
  }
  return readOpenFile(file, path, consume);
}

Result<FileContent> readWholeFileAtOnce(const std::string& path, std::size_t limit) {
  HANDLE file = openForReading(path, systemPath(path));
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  LARGE_INTEGER size{};
  const std::uint64_t expected =
      GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  FileContent content;
  if (Status refused = reserveContentFor(content, expected, limit, path); !refused.ok()) {
    CloseHandle(file);
    return refused;
  }
  const Status read =
      readRestInto(content, limit, path, [&](char* into, std::size_t most) -> Result<std::size_t> {
        DWORD got = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(most, 1u << 30));
        const auto once = [&] { return ReadFile(file, into, asked, &got, nullptr); };
        if (!checked("read", path, FALSE, once)) return fileError("read", path, GetLastError());
        return static_cast<std::size_t>(got);
      });
  CloseHandle(file);
  if (!read.ok()) return read;
  return content;
}

namespace {

HANDLE openForPart(const std::string& path) {
  return checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
}

// Up to `wanted` bytes at offset into `into`: how many came, or the error of a read that failed
// or found the file's end (the file is closed then).
Result<DWORD> readAt(HANDLE file, const std::string& path, std::uint64_t offset, char* into,
                     DWORD wanted) {
  DWORD got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const auto read = [&] { return ReadFile(file, into, wanted, &got, &at); };
  const BOOL done = checked("read", path, FALSE, read);
  // A file shorter than the part asked for fails as a read past its end does.
  if (!done || got == 0) {
    const DWORD code = done ? ERROR_HANDLE_EOF : GetLastError();
    CloseHandle(file);
    return fileError("read", path, code);
  }
  return got;
}

}  // namespace

Status readFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length,
                    const std::function<void(std::string_view piece)>& consume) {
  HANDLE file = openForPart(path);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  const ReadBuffer buffer;
  while (length > 0) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(length, ReadBuffer::size));
    const Result<DWORD> got = readAt(file, path, offset, buffer.data(), wanted);
    if (!got.ok()) return got.error;
    consume(std::string_view(buffer.data(), got.value));
    offset += got.value;
    length -= got.value;
  }
  CloseHandle(file);
  return std::nullopt;
}

Status readFilePartInto(const std::string& path, std::uint64_t offset, char* into,
                        std::size_t length) {
  HANDLE file = openForPart(path);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  constexpr std::size_t mostPerRead = 1u << 30;  // what one ReadFile's DWORD count holds well
  while (length > 0) {
    const auto wanted = static_cast<DWORD>(std::min(length, mostPerRead));
    const Result<DWORD> got = readAt(file, path, offset, into, wanted);
    if (!got.ok()) return got.error;
    into += got.value;
    offset += got.value;
    length -= got.value;
  }
  CloseHandle(file);
  return std::nullopt;
}

namespace {

// The path by which the system knows what the handle is open on, links and junctions resolved.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFinalPathNameByHandleW(
        handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (size == 0) return L"";
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(size + 1);
  }
}

// True when the handle is open on the entry at the path itself rather than on what a link there
// names: Wine follows a symbolic link whatever a call asks, and shows it as a plain file.
bool handleNamesEntry(HANDLE handle, const std::string& path) {
  const std::string folder = parentFolder(path, platformPathStyle);
  HANDLE folderHandle = CreateFileW(systemPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folderHandle == INVALID_HANDLE_VALUE) return false;
  const std::wstring folderPath = finalPath(folderHandle);
  CloseHandle(folderHandle);
  const std::wstring entryPath = finalPath(handle);
  if (folderPath.empty() || entryPath.empty()) return false;
  const std::string name = path.substr(path.find_last_of("\\/") + 1);
  return upperCaseFileName(narrow(entryPath)) ==
         upperCaseFileName(narrow(folderPath) + "\\" + name);
}

// True for a regular file with this one name, no reparse point, and the handle open on it itself.
bool isOwnPlainFile(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION information{};
  const DWORD notPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileInformationByHandle(handle, &information) &&
         !(information.dwFileAttributes & notPlain) && information.nNumberOfLinks == 1 &&
         handleNamesEntry(handle, path);
}

// A plain file of the launcher's own at the path, opened for writing and emptied; none for any
// other entry. Such a file may be held open by a program that lets others write but not delete
// (virus scanners do): it is emptied in place then, as nothing else may be done with it.
HANDLE emptiedOwnFile(const std::string& path) {
  HANDLE file =
      CreateFileW(systemPath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!isOwnPlainFile(file, path) || !SetEndOfFile(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

HANDLE openEntry(const std::string& path, DWORD access) {
  return CreateFileW(systemPath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Deletes the entry at the path itself, a link and not what it names, when a handle on it can be
// had; false otherwise, and for a folder.
bool deleteEntryItself(const std::string& path) {
  HANDLE entry = openEntry(path, DELETE | FILE_READ_ATTRIBUTES);
  if (entry == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  bool deleted = false;
  const bool folder = !GetFileInformationByHandle(entry, &information) ||
                      ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       !(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
  if (!folder && handleNamesEntry(entry, path)) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    deleted = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                         sizeof disposition) != 0;
  }
  CloseHandle(entry);
  return deleted;
}

// A new empty file at the path, only where nothing stands.
HANDLE createNew(const std::string& path, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool standsThere(DWORD code) {
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

// A new file of its own at the path, whatever entry stood there: a plain file of its own is
// emptied; another entry is deleted itself where a handle on it names it; otherwise (a link that
// the system followed) a new file beside it is renamed over it, which replaces the entry and
// leaves what it named alone.
HANDLE createAnew(const std::string& path) {
  HANDLE file = createNew(path);
  if (file != INVALID_HANDLE_VALUE || !standsThere(GetLastError())) return file;
  file = emptiedOwnFile(path);
  if (file != INVALID_HANDLE_VALUE) return file;
  if (deleteEntryItself(path)) return createNew(path);
  // Shared for deleting, so that it can be renamed while it is open.
  const std::string beside = path + ".tmp";
  constexpr DWORD renamable = FILE_SHARE_READ | FILE_SHARE_DELETE;
  file = createNew(beside, renamable);
  if (file == INVALID_HANDLE_VALUE && standsThere(GetLastError()) && deleteEntryItself(beside)) {
    file = createNew(beside, renamable);
  }
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!MoveFileExW(systemPath(beside).c_str(), systemPath(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(systemPath(beside).c_str());
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

Result<OutputFile> createOutputFile(const std::string& path) {
  HANDLE file = checked("create", path, INVALID_HANDLE_VALUE, [&] { return createAnew(path); });
  if (file == INVALID_HANDLE_VALUE) {
    return fileError("open", path, GetLastError());
  }
  return OutputFile{reinterpret_cast<std::intptr_t>(file), path};
}

Result<OutputFile> appendToOutputFile(const std::string& path) {
  HANDLE file = checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) {
    return fileError("open", path, GetLastError());
  }
  if (!isOwnPlainFile(file, path)) {
    CloseHandle(file);
    return failure(path + ": " + notOwnFileText);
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

Status syncOutputFile(const OutputFile& file) {
  const auto flushed = [&] { return FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle)); };
  if (!checked("sync", file.path, FALSE, flushed))
    return fileError("flush", file.path, GetLastError());
  return std::nullopt;
}

Status syncFile(const std::string& path) {
  // Shared every way, so that a scanner or an indexer that holds the file keeps it.
  HANDLE file = checked("open", path, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(systemPath(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  OutputFile opened{reinterpret_cast<std::intptr_t>(file), path};
  return syncAndCloseOutputFile(opened);
}

// Windows syncs a volume as a whole only for its administrators: each file is flushed on its own.
Status syncFiles(const std::vector<std::string>& paths, size_t& synced) {
  for (synced = 0; synced < paths.size(); ++synced) {
    if (Status error = syncFile(paths[synced]); !error.ok()) return error;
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
    return fileError("link", existing + " " + newName, GetLastError());
  }
  return std::nullopt;
}

namespace {

// ReplaceFileW, or in the test copy a fault in its place. A partway fault stops where the system
// says that the call may stop with ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the target's file under the
// backup's name, the replacement under its own.
BOOL replaceFile(const std::string& replacement, const std::string& target,
                 const std::string& backup) {
  switch (injectedFault("replace", target)) {
    case InjectedFault::none:
      return ReplaceFileW(
          systemPath(target).c_str(), systemPath(replacement).c_str(), systemPath(backup).c_str(),
          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    case InjectedFault::partway:
      if (MoveFileExW(systemPath(target).c_str(), systemPath(backup).c_str(),
                      MOVEFILE_WRITE_THROUGH)) {
        SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
      }
      return FALSE;
    case InjectedFault::ioError:
      SetLastError(ERROR_IO_DEVICE);
      return FALSE;
    case InjectedFault::diskFull:
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
  }
  return FALSE;
}

}  // namespace

// ReplaceFileW takes the name of a running program, which MoveFileExW cannot replace. It has no
// write-through: the file under the target's name is flushed afterwards instead.
Status replaceKeepingOld(const std::string& replacement, const std::string& target,
                         const std::string& backup) {
  if (replaceFile(replacement, target, backup)) {
    ignoreError(syncFile(target));  // the names are changed; only their way to the disk is left
    return std::nullopt;
  }
  const DWORD code = GetLastError();
  Error error = fileError("replace", replacement + " " + target, code);
  // A file held open stays held for the two renames as well: the caller may wait and try again.
  if (error.kind == ErrorKind::inUse) return error;
  // These two may come after the call moved the target's file to the backup's name: it goes back.
  // Every other error leaves the names as they were.
  if ((code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) &&
      pathMissing(target)) {
    if (Status back = moveFile(backup, target, 0); !back.ok()) {
      error.message += "; " + back->message;
      return error;
    }
  }
  // Refused, with nothing changed (ERROR_UNABLE_TO_REMOVE_REPLACED among others).
  return replaceInTwoSteps(replacement, target, backup);
}

Status removeFile(const std::string& path) {
  if (!checked("remove", path, FALSE, [&] { return DeleteFileW(systemPath(path).c_str()); })) {
    return fileError("remove", path, GetLastError());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> availableSpace(const std::string& path) {
  // The folder with its separator at the end, as the call wants it.
  std::wstring folder = systemPath(parentFolder(path, platformPathStyle));
  if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
  ULARGE_INTEGER forCaller{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &forCaller, nullptr, nullptr)) return std::nullopt;
  return forCaller.QuadPart;
}

Error diskFullError(const std::string& path) {
  return fileError("write", path, ERROR_DISK_FULL);
}
