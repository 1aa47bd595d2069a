// Stand-in for ClassicUO in the Windows build's tests: records the folder it runs in and its
// argument list as the C runtime split its command line, one per line, UTF-8, in
// "launch-record.txt" in that folder. The record is written under another name first and then
// renamed, so that a reader sees all of it or nothing.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring currentFolder() {
  std::wstring folder(32768, L'\0');
  const DWORD size = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  folder.resize(size < folder.size() ? size : 0);
  return folder;
}

bool writeRecord(const std::string& record) {
  HANDLE file = CreateFileW(L"launch-record.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const BOOL written =
      WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &put, nullptr);
  CloseHandle(file);
  return written && put == record.size() &&
         MoveFileExW(L"launch-record.tmp", L"launch-record.txt", MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string record = utf8(currentFolder()) + "\n";
  for (int i = 0; i < argc; ++i) record += utf8(argv[i]) + "\n";
  return writeRecord(record) ? 0 : 1;
}
