// The form in which the Windows build hands paths to the system: a path beyond the classic limit
// gets the long prefix on its full, cleaned form, and nothing else changes. Under Wine the file
// functions take long paths without the prefix as well, so only this shows a missing one.
#include <gtest/gtest.h>

#include <string>

#include "platform/system_win32.h"

namespace {

// Three folder names of 100 characters: any path holding them is beyond the classic limit.
const std::wstring deep =
    std::wstring(100, L'a') + L"\\" + std::wstring(100, L'b') + L"\\" + std::wstring(100, L'c');

std::wstring currentFolder() {
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  return folder;
}

TEST(LongPaths, OnlyPathsBeyondTheClassicLimitGetTheLongForm) {
  const std::wstring forwardDeep = std::wstring(100, L'a') + L"/" + std::wstring(100, L'b') +
                                   L"/x/../" + std::wstring(100, L'c');
  const struct {
    const char* name;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {"short absolute", L"C:\\Games\\UO\\hues.mul", L"C:\\Games\\UO\\hues.mul"},
      {"short relative", L"uo\\hues.mul", L"uo\\hues.mul"},
      {"short share", L"\\\\host\\share\\hues.mul", L"\\\\host\\share\\hues.mul"},
      {"long absolute", L"C:\\" + deep + L"\\hues.mul", L"\\\\?\\C:\\" + deep + L"\\hues.mul"},
      // The prefix turns the system's own cleaning off: it is done before.
      {"long with slashes and a parent step", L"C:/" + forwardDeep, L"\\\\?\\C:\\" + deep},
      {"long share", L"\\\\host\\share\\" + deep, L"\\\\?\\UNC\\host\\share\\" + deep},
      {"long relative", deep, L"\\\\?\\" + currentFolder() + L"\\" + deep},
      {"already long", L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
      {"short in the long form", L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {"device", L"\\\\.\\pipe\\" + deep, L"\\\\.\\pipe\\" + deep},
      {"empty", L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(longPathForm(c.path), c.expected) << c.name;
}

TEST(LongPaths, PrefixComesOffForThePathRules) {
  const struct {
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {L"\\\\?\\C:\\" + deep, L"C:\\" + deep},
      {L"\\\\?\\UNC\\host\\share\\x", L"\\\\host\\share\\x"},
      {L"C:\\Games", L"C:\\Games"},
      {L"\\\\host\\share", L"\\\\host\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutLongPrefix(c.path), c.expected);
}

}  // namespace
