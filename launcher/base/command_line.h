// Building a Windows command line from an argument list.
#pragma once

#include <string>
#include <vector>

// The arguments joined by blanks, each quoted so that the C runtime's parser (and
// CommandLineToArgvW) splits the line back into exactly these arguments: an argument that is
// empty or holds a blank, a tab, a line feed, a vertical tab or a double quote is put in double
// quotes; inside them a double quote gets a backslash, and backslashes are doubled where they
// stand before a double quote, the closing one included. Other arguments stay as they are.
// The first element, the program, follows the same rule; a Windows path holds no double quote and
// does not end in a backslash, so the runtime's simpler reading of the program name agrees.
std::string windowsCommandLine(const std::vector<std::string>& argv);
