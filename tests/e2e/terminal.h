// Running a program in a pseudo-terminal, as a player at a console would: under Wine the program
// then gets a real console.
#pragma once

#include <string>
#include <vector>

struct TerminalStep {
  std::string waitFor;  // text that must have appeared on the screen first
  std::string keys;     // bytes typed then
  // A file that must exist as well before the keys are typed: what a program that the one in
  // the terminal started writes, before its console goes.
  std::string fileFirst = "";
  // The window's new width before the keys are typed, as a player resizes it; 0 keeps it. The
  // raw output up to then is what the terminal drew at the old width.
  unsigned short columns = 0;
};

struct TerminalResult {
  std::string screen;             // everything the program wrote, escape sequences removed
  std::string raw;                // everything the program wrote, as it came
  std::vector<size_t> resizedAt;  // the size of raw at each resize of the window
  bool completed = false;         // every step's text appeared and the program ended in time
  int exitStatus = -1;
};

// The size of the terminal's window.
struct TerminalSize {
  unsigned short columns = 100;
  unsigned short rows = 25;
};

TerminalResult runInTerminal(const std::vector<std::string>& argv,
                             const std::vector<TerminalStep>& steps, int timeoutSeconds = 60,
                             TerminalSize size = {});

// The rows that a terminal of this many columns shows after the output, as a terminal draws it:
// text written past the last column wraps onto the next row, a carriage return goes back to the
// row's start, and the cursor moves, erasures and blanks of the escape sequences that the
// launcher and Wine's console write are applied. Trailing blanks are left off. For output that
// stays within the window's rows, so that nothing scrolls.
std::vector<std::string> terminalRows(const std::string& raw, size_t columns);
