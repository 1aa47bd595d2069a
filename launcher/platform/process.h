// Running other programs: one for its output, or one that goes on by itself.
#pragma once

#include <string>
#include <vector>

#include "../error.h"

// The full path of the program found through PATH (and PATHEXT on Windows). Folders of PATH that
// name the current folder are passed over, so that a program planted where the launcher was
// started from is never run in place of the system's own.
Result<std::string> findProgram(const std::string& name);

// Runs the program and waits for it to end: standard input from the null device, standard output
// captured whole, standard error discarded. An exit code other than 0 is the error
// "exit status N".
Result<std::string> runForOutput(const std::string& programPath,
                                 const std::vector<std::string>& arguments);

// Starts the program with the arguments after its own path (which becomes the first element of
// its argument list), in the working folder, with the launcher's environment and its standard
// input, output and error on the null device. Does not wait for it: the program runs on after the
// launcher ends, and nothing of it is left for the launcher to collect. An error means it did
// not start (missing or unrunnable program, missing working folder); its text is the system's.
Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& workingFolder);
