// "3) Update game files" from the menu of a launcher in its folder, as the patch tests run it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

inline const std::string manifestPath = "/patch/manifest.json";

// The output of one "3" from the menu: between the first menu and the next one.
inline std::string updateOutputOf(const LauncherFolder& launcher,
                                  const std::string& answer = "3\n") {
  launcher.writeConfig();
  RunOptions options = trustingTheTestAuthority(withInput(answer));
  options.timeoutSeconds = 240;  // long enough for the slowest download test
  const RunResult result = launcher.run(options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  const std::string menu = menuText(launcher.settings.english);
  const std::string start = bannerText() + menu;
  if (result.out.rfind(start, 0) != 0 || result.out.size() < start.size() + menu.size() ||
      result.out.compare(result.out.size() - menu.size(), menu.size(), menu) != 0) {
    ADD_FAILURE() << "unexpected output: " << result.out;
    return result.out;
  }
  return result.out.substr(start.size(), result.out.size() - start.size() - menu.size());
}

// One update run of the launcher's patcher (EMBERHOLT_PATCH_PROBE) with the HTTP client's time
// limit shortened to the milliseconds given, against the service and data folder that the
// launcher's settings name: its whole output.
inline std::string probeUpdateOutput(const LauncherFolder& launcher, int limitMs) {
  const char* probe = std::getenv("EMBERHOLT_PATCH_PROBE");
  if (!probe) {
    ADD_FAILURE() << "EMBERHOLT_PATCH_PROBE is not set";
    return "";
  }
  std::vector<std::string> argv = {probe, std::to_string(limitMs),
                                   std::to_string(launcher.settings.apiPort),
                                   launcherPath(launcher.dataFolder()), launcher.settings.server};
  if (underWine()) argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  RunOptions options = trustingTheTestAuthority(RunOptions{});
  options.timeoutSeconds = 180;
  const RunResult result = runProgram(argv, options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}
