// Paths and files over the Win32 API.
#include "files.h"
#include "system_win32.h"

const PathStyle platformPathStyle = PathStyle::Windows;

namespace {

// Every path reaches the system in the form that it takes at any length.
std::wstring systemPath(const std::string& path) {
  return longPathForm(widen(path));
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

bool pathExists(const std::string& path) {
  return GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  HANDLE file =
      CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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
  HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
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
  if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure(systemError("rename", from + " " + to, GetLastError()));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(systemPath(path).c_str())) {
    return failure(systemError("remove", path, GetLastError()));
  }
  return std::nullopt;
}
