// Asks for one secret and one visible answer and reports what it got and the console input mode
// around the secret, for the terminal tests of the hidden read. With the argument "width" it
// reports the console's width instead, as it is and after each of the keys typed, and redraws a
// line in place.
#include <string>

#include "dialogue/console.h"
#include "platform/console_io.h"

namespace {

int reportWidths() {
  writeStdout("width " + std::to_string(consoleWidth()) + "\n");
  redrawConsoleLine("a longer line drawn first");
  redrawConsoleLine("redrawn");
  writeStdout("\n");
  // Each line typed asks for the width again: a test resizes the window in between.
  while (!ask({"Width? ", "Width? "}).empty()) {
    writeStdout("width " + std::to_string(consoleWidth()) + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "width") return reportWidths();
  writeStdout("mode-before " + describeConsoleInputMode() + "\n");
  const std::string secret = askSecret({"Secret: ", "Secret: "});
  writeStdout("answer [" + secret + "]\n");
  writeStdout("mode-after " + describeConsoleInputMode() + "\n");
  const std::string next = ask({"Next: ", "Next: "});
  writeStdout("next [" + next + "]\n");
  return 0;
}
