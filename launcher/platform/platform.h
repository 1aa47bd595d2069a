// The thin layer over the operating system. One implementation per platform is chosen by the
// build: platform_win32.cpp (Win32 API) or platform_posix.cpp (POSIX). Texts are UTF-8 throughout.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "../error.h"
#include "../path_rules.h"

// ---- Paths and files ----

// The path rules of this platform: "\" with drive letters on Windows, "/" on POSIX.
extern const PathStyle platformPathStyle;

// Joins the non-empty elements with the platform's separator and cleans the result lexically.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Full path of the running executable.
Result<std::string> executablePath();

// USERPROFILE on Windows, HOME on POSIX; empty when unset.
std::string homeFolder();

// True when a file-status query on the path succeeds, whatever kind of entry it names.
bool pathExists(const std::string& path);

Result<std::string> readWholeFile(const std::string& path);

// Creates or truncates the file (mode 0644 where the platform has modes) and writes all bytes.
Status writeWholeFile(const std::string& path, std::string_view bytes);

// ---- Console ----

// Writes the bytes to standard output at once; a console gets them converted from UTF-8.
// A failed write is ignored.
void writeStdout(std::string_view utf8);

enum class InputRead { Data, End, Failed };

struct InputChunk {
  InputRead outcome = InputRead::End;
  size_t size = 0;
};

// One read of standard input into the buffer: console text arrives as UTF-8, redirected input
// byte for byte. At a console Ctrl+Z (Ctrl+D on a POSIX terminal) ends the input after the text
// typed before it on that line has been delivered.
InputChunk readStdin(char* buffer, size_t capacity);

// True when standard input is a console whose input mode can be queried.
bool stdinIsConsole();

// The hidden read: starts by switching the console to unechoed, unbuffered input with
// interrupts still processed, reading through a duplicate of the standard-input handle.
// On failure nothing is left changed.
bool beginHiddenInput();

enum class KeyRead { Byte, Nothing, End, Failed };

// One byte of hidden input, as the Windows console delivers it: Enter is 13, backspace 8.
KeyRead readHiddenByte(char& byte);

// Restores the console mode saved by beginHiddenInput and closes the duplicate handle.
void endHiddenInput();

// The console input mode in a printable form, for checking that a hidden read restores it.
std::string describeConsoleInputMode();
