// What the Win32 backends share: text conversion, error texts, the environment and full paths.
// Only they include this.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "environment.h"

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's own text for an error code, without its closing line break; codes of a library
// such as WinHTTP are looked up in its module first.
std::string errorText(DWORD code, HMODULE module = nullptr);

// "operation path: the system's text for the code".
std::string systemError(const char* operation, const std::string& path, DWORD code);

// The variable's value; empty when it is unset.
std::wstring environmentText(const wchar_t* name);

// The full path of a relative or absolute one, completed against the current folder; empty when
// the system cannot complete it.
std::wstring fullPath(const std::wstring& path);

// The form in which the file functions take a path of any length. One whose full path is too long
// for the classic limit becomes that full path behind "\\?\" ("\\?\UNC\" for a share): the
// system has completed and cleaned it then as it would a shorter one, since the prefix turns off
// its own cleaning. Any other path goes as it is.
std::wstring longPathForm(const std::wstring& path);

// The path without the prefix of the long form, as the launcher's path rules expect it.
std::wstring withoutLongPrefix(const std::wstring& path);
