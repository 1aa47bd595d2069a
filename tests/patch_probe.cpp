// One update run of the patcher, as "3" from the menu runs it, with the HTTP client's time limit
// shortened, so that the tests of time-outs take seconds rather than minutes.
// Arguments: the limit in milliseconds, the service's port, the data folder, and the service's
// host (127.0.0.1 unless given; a name for HTTPS, whose certificate names it).
#include <chrono>
#include <cstdlib>
#include <string>

#include "dialogue/console.h"
#include "local_state/config.h"
#include "patcher/patcher.h"
#include "platform/http.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    writeStdout("usage: patch_probe LIMIT-MS PORT DATA-FOLDER [HOST]\n");
    return 2;
  }
  setHttpTimeout(std::chrono::milliseconds(std::atol(argv[1])));
  cfg.Server = argc == 5 ? argv[4] : "127.0.0.1";
  cfg.APIPort = std::atoi(argv[2]);
  cfg.UOPath = argv[3];
  cfg.English = true;
  if (const Status error = patch(FileCheck::everyFile); !error.ok()) printLine("Error:", *error);
  return 0;
}
