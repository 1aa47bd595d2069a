// Standard input and output, and the console's hidden read. Texts are UTF-8 throughout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes the bytes to standard output at once; a console gets them converted from UTF-8.
// A failed write is ignored.
void writeStdout(std::string_view utf8);

enum class InputRead { data, end, failed };

struct InputChunk {
  InputRead outcome = InputRead::end;
  size_t size = 0;
};

// One read of standard input into the buffer: console text arrives as UTF-8, redirected input
// byte for byte. At a console Ctrl+Z (Ctrl+D on a POSIX terminal) ends the input after the text
// typed before it on that line has been delivered.
InputChunk readStdin(char* buffer, size_t capacity);

// The title of the console window the launcher runs in; nothing where there is none, and
// nothing on POSIX, whose terminals keep the title their user gave them.
void setConsoleTitle(std::string_view utf8);

// True when standard input is a console whose input mode can be queried.
bool stdinIsConsole();
// True when standard output is a console (a terminal on POSIX) rather than a file or a pipe.
bool stdoutIsConsole();

// The columns of the console window that standard output shows in, as they are now (the window
// may be resized at any time); 0 when standard output is no console or the width is not known.
size_t consoleWidth();

// Writes the text over the console line that the cursor stands on: back to its first column,
// the text, and the rest of the line cleared, the cursor left after the text. The text must be
// shorter than consoleWidth, or the console wraps it onto the next line.
void redrawConsoleLine(std::string_view utf8);

// The hidden read: starts by switching the console to unechoed, unbuffered input with
// interrupts still processed, reading through a duplicate of the standard-input handle.
// On failure nothing is left changed.
bool beginHiddenInput();

enum class KeyRead { byte, nothing, end, failed };

// One byte of hidden input, as the Windows console delivers it: Enter is 13, backspace 8.
KeyRead readHiddenByte(char& byte);

// Restores the console mode saved by beginHiddenInput and closes the duplicate handle.
void endHiddenInput();

// The console input mode in a printable form, for checking that a hidden read restores it.
std::string describeConsoleInputMode();
