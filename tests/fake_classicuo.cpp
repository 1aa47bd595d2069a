// Stand-in for ClassicUO in the Windows build's tests: records the folder it runs in and its
// argument list as the C runtime split its command line, one per line, UTF-8, in
// "launch-record.txt" in that folder, and the title of the console it shares with the launcher,
// when there is one, in "console-title.txt". Each file is written under another name first and
// then renamed, so that a reader sees all of it or nothing.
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

std::wstring consoleTitle() {
  std::wstring title(1024, L'\0');
  title.resize(GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size())));
  return title;
}

// Writes "<name>.tmp", then renames it to "<name>.txt".
bool writeAtOnce(const std::wstring& name, const std::string& content) {
  const std::wstring staged = name + L".tmp";
  HANDLE file = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const BOOL written =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
  CloseHandle(file);
  return written && put == content.size() &&
         MoveFileExW(staged.c_str(), (name + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring title = consoleTitle();
  if (!title.empty() && !writeAtOnce(L"console-title", utf8(title))) return 1;
  std::string record = utf8(currentFolder()) + "\n";
  for (int i = 0; i < argc; ++i) record += utf8(argv[i]) + "\n";
  return writeAtOnce(L"launch-record", record) ? 0 : 1;
}
