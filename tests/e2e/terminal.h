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
};

struct TerminalResult {
  std::string screen;      // everything the program wrote, escape sequences removed
  bool completed = false;  // every step's text appeared and the program ended in time
  int exitStatus = -1;
};

TerminalResult runInTerminal(const std::vector<std::string>& argv,
                             const std::vector<TerminalStep>& steps, int timeoutSeconds = 60);
