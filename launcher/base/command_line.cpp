#include "base/command_line.h"

namespace {

bool needsQuotes(const std::string& argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

void appendQuoted(std::string& line, const std::string& argument) {
  line.push_back('"');
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a double quote.
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Doubled so that the closing quote is not taken as escaped.
  line.append(backslashes * 2, '\\');
  line.push_back('"');
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  bool first = true;
  for (const std::string& argument : argv) {
    if (!first) line.push_back(' ');
    first = false;
    if (needsQuotes(argument)) {
      appendQuoted(line, argument);
    } else {
      line += argument;
    }
  }
  return line;
}
