// A file held open by another program under Wine, as a running game or a virus scanner holds one.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

// Runs the Windows file holder on path until release() or the end of the test, sharing the file
// with no one or, with "scanner", as scanners do.
struct HeldFile {
  pid_t holder = -1;
  std::string release;

  HeldFile(const std::string& path, const TempFolder& scratch, const std::string& sharing = "")
      : release(scratch / "release") {
    const std::string ready = scratch / "ready";
    std::vector<std::string> argv = {std::getenv("EMBERHOLT_RUNNER"),
                                     std::getenv("EMBERHOLT_FILE_HOLDER"), launcherPath(path),
                                     launcherPath(ready), launcherPath(release)};
    if (!sharing.empty()) argv.push_back(sharing);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&holder, args[0], nullptr, nullptr, args.data(), environ) != 0) holder = -1;
    for (int waited = 0; holder > 0 && waited < 300 && !fileExists(ready); ++waited) {
      usleep(100000);
    }
  }
  void letGo() {
    if (holder <= 0) return;
    writeFile(release, "");
    int status = 0;
    waitpid(holder, &status, 0);
    holder = -1;
  }
  ~HeldFile() { letGo(); }
};
