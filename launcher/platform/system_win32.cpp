/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into text, reads environment
 * variables and full paths, and moves paths into and out of the long "\\?\" form. Each helper that
 * sizes a buffer calls its API twice: first with no buffer to learn the size, then to fill it.
 * longPathForm builds on fullPath and the prefix constants, and withoutLongPrefix strips the
 * prefixes it adds.
 */
#include "system_win32.h"

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The call without a buffer returns the number of UTF-16 units needed; a failed conversion
  // returns 0 and so yields an empty string.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::string errorText(DWORD code, HMODULE module) {
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD size =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (size > 0 && text) message = narrow(std::wstring_view(text, size));
  if (text) LocalFree(text);
  // System texts end in a period and a line break, which are trimmed so the text fits inside a
  // longer line: "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // A code with no system text still gives something, "error " followed by the code in decimal.
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

std::string systemError(const char* operation, const std::string& path, DWORD code) {
  return std::string(operation) + " " + path + ": " + errorText(code);
}

std::wstring environmentText(const wchar_t* name) {
  // Without a buffer the call returns the size including the closing null, and 0 when the variable
  // is unset.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  // On success the second call returns the length without the null, which is below size; if the
  // value grew in between, the call returns a larger size instead, and the value is dropped as
  // empty.
  value.resize(got < size ? got : 0);
  return value;
}

std::string environmentVariable(const char* name) {
  return narrow(environmentText(widen(name).c_str()));
}

std::wstring fullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return L"";
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // As in environmentText: a result that no longer fits is dropped as empty.
  full.resize(got < size ? got : 0);
  return full;
}

namespace {

constexpr std::wstring_view longPrefix = L"\\\\?\\";
constexpr std::wstring_view longSharePrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view devicePrefix = L"\\\\.\\";
constexpr std::wstring_view sharePrefix = L"\\\\";
// MAX_PATH less room for an 8.3 name, the limit of CreateDirectoryW, so that one rule serves all.
constexpr size_t classicPathLimit = MAX_PATH - 12;

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  // substr clamps to the text's length, so text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::wstring longPathForm(const std::wstring& path) {
  if (startsWith(path, longPrefix) || startsWith(path, devicePrefix)) return path;
  const std::wstring full = fullPath(path);
  // A full path that cannot be completed is empty, so the path goes on as given; a short path also
  // goes as given, not as its full form.
  if (full.size() < classicPathLimit) return path;
  if (startsWith(full, longPrefix) || startsWith(full, devicePrefix)) return full;
  // "\\server\share\x" becomes "\\?\UNC\server\share\x": the two leading backslashes are replaced,
  // not kept.
  if (startsWith(full, sharePrefix)) {
    return std::wstring(longSharePrefix) + full.substr(sharePrefix.size());
  }
  return std::wstring(longPrefix) + full;
}

std::wstring withoutLongPrefix(const std::wstring& path) {
  // The share form is tested first, since it also begins with the plain long prefix.
  if (startsWith(path, longSharePrefix)) {
    return std::wstring(sharePrefix) + path.substr(longSharePrefix.size());
  }
  if (startsWith(path, longPrefix)) return path.substr(longPrefix.size());
  return path;
}
