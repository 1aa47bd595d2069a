// Running other programs: one for its output, or one that goes on by itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "../base/error.h"

// The full path of the program found through PATH (and PATHEXT on Windows). Folders of PATH that
// name the current folder are passed over, so that a program planted where the launcher was
// started from is never run in place of the system's own.
Result<std::string> findProgram(const std::string& name);

// What a program run for its output is allowed.
struct OutputRunLimits {
  size_t keptOutput;          // bytes of its output kept; the rest is read and dropped
  std::chrono::seconds time;  // until it has ended and its output is closed
};

// Runs the program and waits for it to end: standard input from the null device, standard output
// captured up to the limit, standard error discarded. An exit code other than 0 is the error
// "exit status N". A program that has not ended, or whose output is still open, when its time is
// up is ended (on POSIX with the programs it started), and the run fails with
// unfinishedRunText.
Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments,
                                 const OutputRunLimits& limits);

inline std::string unfinishedRunText(std::chrono::seconds time) {
  return "did not finish within " + std::to_string(time.count()) + " s";
}

// Starts the program with the arguments after its own path (which becomes the first element of
// its argument list), in the working folder, with the launcher's environment and its standard
// input, output and error on the null device. Does not wait for it: the program runs on after the
// launcher ends, and nothing of it is left for the launcher to collect. An error means it did
// not start (missing or unrunnable program, missing working folder); its text is the system's.
Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder);

// Runs the program with no arguments in the launcher's own console, with the launcher's standard
// input, output and error and its environment, and waits for it to end: its exit code. An error
// means it did not start; its text is the system's.
Result<int> runInThisConsole(const std::string& program);

// Lets the file at the path be started as a program: on POSIX its execute bits; nothing to do on
// Windows, where the name says it.
Status markRunnable(const std::string& path);
