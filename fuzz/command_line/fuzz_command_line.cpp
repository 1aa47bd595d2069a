// Windows command-line quoting: the line splits back into the very arguments it was made from,
// by the Microsoft C runtime's rules. The input is cut at NUL bytes into the arguments.
#include <algorithm>

#include "base/command_line.h"
#include "fuzz_support.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The program name: up to the first blank outside double quotes, the quotes dropped; a
// backslash escapes nothing here.
std::string programName(const std::string& line, size_t& at) {
  std::string name;
  bool quoted = false;
  for (; at < line.size() && (quoted || !isBlank(line[at])); ++at) {
    if (line[at] == '"') {
      quoted = !quoted;
    } else {
      name.push_back(line[at]);
    }
  }
  return name;
}

// One argument: 2n backslashes before a double quote give n and the quote opens or closes a
// quoted part, 2n+1 give n and a literal quote, other backslashes stand for themselves; inside
// a quoted part two double quotes give one.
std::string argument(const std::string& line, size_t& at) {
  std::string value;
  bool quoted = false;
  while (at < line.size() && (quoted || !isBlank(line[at]))) {
    size_t backslashes = 0;
    while (at < line.size() && line[at] == '\\') {
      ++backslashes;
      ++at;
    }
    if (at < line.size() && line[at] == '"') {
      value.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        value.push_back('"');
      } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
        value.push_back('"');
        ++at;
      } else {
        quoted = !quoted;
      }
      ++at;
      continue;
    }
    value.append(backslashes, '\\');
    if (at < line.size() && (quoted || !isBlank(line[at]))) value.push_back(line[at++]);
  }
  return value;
}

std::vector<std::string> splitLikeTheCRuntime(const std::string& line) {
  size_t at = 0;
  std::vector<std::string> argv{programName(line, at)};
  while (true) {
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return argv;
    argv.push_back(argument(line, at));
  }
}

std::string listed(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& argument : argv) text += "[" + argument + "]";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv = nulSeparatedParts(inputText(data, size));
  // A Windows program path holds no double quote and does not end in a backslash.
  std::string& program = argv[0];
  program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
  while (!program.empty() && program.back() == '\\') program.pop_back();
  const std::string line = windowsCommandLine(argv);
  require(splitLikeTheCRuntime(line) == argv, "the command line splits into its arguments",
          line + "\n" + listed(argv));
  return 0;
}
