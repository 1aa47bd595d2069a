// Asks for one secret and one visible answer and reports what it got and the console input mode
// around the secret, for the terminal tests of the hidden read.
#include <string>

#include "dialogue/console.h"
#include "platform/console_io.h"

int main() {
  writeStdout("mode-before " + describeConsoleInputMode() + "\n");
  const std::string secret = askSecret({"Secret: ", "Secret: "});
  writeStdout("answer [" + secret + "]\n");
  writeStdout("mode-after " + describeConsoleInputMode() + "\n");
  const std::string next = ask({"Next: ", "Next: "});
  writeStdout("next [" + next + "]\n");
  return 0;
}
