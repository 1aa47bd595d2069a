// The launcher in a folder of its own beside a game data folder and a ClassicUO folder, its
// configuration pointing at a stand-in for the shard's service on 127.0.0.1, run for "3" from
// the menu.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

inline const std::string manifestPath = "/patch/manifest.json";

struct PatchFolders {
  TempFolder folder;
  bool english = true;

  PatchFolders() {
    makeFolders(folder / "uo");
    makeFolders(folder / "cuo");
    writeFile(folder / "uo/hues.mul", "hues");
    writeFile(folder / "cuo/ClassicUO.exe", "");
  }
  std::string data(const std::string& name) const { return folder / ("uo/" + name); }
  void writeConfig(int port) const {
    writeFile(folder / "emberholt.json",
              "{\"server\":\"127.0.0.1\",\"api_port\":" + std::to_string(port) +
                  ",\"uo_path\":" + jsonString(launcherPath(folder / "uo")) +
                  ",\"classicuo_path\":" + jsonString(launcherPath(folder / "cuo")) +
                  ",\"english\":" + (english ? "true" : "false") + "}");
  }
  // The output of one "3" from the menu: between the first menu and the next one.
  std::string updateOutput(int port, const std::string& answer = "3\n") {
    writeConfig(port);
    RunOptions options = withInput(answer);
    options.timeoutSeconds = 240;
    const RunResult result = runLauncher(folder.path, options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const std::string menu = menuText(english);
    const std::string start = bannerText() + menu;
    if (result.out.rfind(start, 0) != 0 || result.out.size() < start.size() + menu.size() ||
        result.out.compare(result.out.size() - menu.size(), menu.size(), menu) != 0) {
      ADD_FAILURE() << "unexpected output: " << result.out;
      return result.out;
    }
    return result.out.substr(start.size(), result.out.size() - start.size() - menu.size());
  }
};
