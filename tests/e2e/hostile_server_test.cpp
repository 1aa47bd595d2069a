// What a hostile patch service, or anyone on the path of a plain-HTTP launcher, may do to the
// player's machine: no program, no settings file and none of the launcher's own files written
// through a manifest that no signature vouches for.
#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "patch_run.h"
#include "scripted_server.h"

namespace {

// The launcher, the game data and ClassicUO all in one folder, which discovery accepts.
struct OneFolderLauncher : LauncherFolder {
  ScriptedServer service;

  OneFolderLauncher() {
    settings.apiPort = service.port;
    settings.uoPath = launcherPath(folder.path);
    settings.classicUOPath = launcherPath(folder.path);
    writeFile(folder / "hues.mul", "hues");
    writeFile(folder / "ClassicUO.exe", "the player's ClassicUO");
    writeFile(folder / "settings.json", R"({"fps":60})");
  }
};

TEST(HostileManifest, NamesThatRunCodeOrAreTheLaunchersOwnAreNeverWritten) {
  if (secureLauncher()) GTEST_SKIP() << "a launcher with a manifest key is tested on its own";
  OneFolderLauncher launcher;
  launcher.writeConfig();
  launcher.run("5\n");  // places the launcher's copy
  const std::string program = launcherFileName();
  const std::vector<std::string> refused = {"ClassicUO.exe",
                                            "settings.json",
                                            "emberholt.json",
                                            "SUNDERMERE.json",
                                            "emberholt-digests.json",
                                            program,
                                            "Emberholt.EXE",
                                            "evil.dll",
                                            "run.BAT",
                                            "x.ps1",
                                            "link.lnk",
                                            "ClassicUO.exe.config"};
  std::map<std::string, std::string> before;
  for (const std::string& name : refused) {
    if (!fileExists(launcher.folder / name)) writeFile(launcher.folder / name, "before");
    before[name] = readFile(launcher.folder / name);
  }
  std::vector<PatchFile> files;
  for (const std::string& name : refused) files.push_back({name, "from the server: " + name});
  files.push_back({"art.mul", "art"});
  launcher.service.reply(manifestPath, {200, manifestFor(files)});
  for (const PatchFile& file : files) {
    launcher.service.reply("/patch/" + file.name, {200, file.content});
  }
  EXPECT_EQ(updateOutputOf(launcher), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.folder / "art.mul"), "art");
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const std::string now = readFile(launcher.folder / name);
    EXPECT_NE(now, "from the server: " + name);
    // The digest record is the launcher's to renew; the configuration is written back at every
    // start, the same.
    if (name != "emberholt-digests.json") {
      EXPECT_EQ(now, before[name]);
    }
    EXPECT_FALSE(fileExists(launcher.folder / (name + ".orig")));
    EXPECT_FALSE(fileExists(launcher.folder / (name + ".tmp")));
  }
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + manifestPath, "GET /patch/art.mul"}));
}

// ClassicUO's settings are only guarded where they are ClassicUO's: a data folder of its own may
// hold a file of that name like any other.
TEST(HostileManifest, SettingsOfThatNameInADataFolderOfItsOwnAreAGameFile) {
  if (secureLauncher()) GTEST_SKIP() << "a launcher with a manifest key is tested on its own";
  LauncherFolder launcher;
  ScriptedServer service;
  launcher.settings.apiPort = service.port;
  writeFile(launcher.classicUOFolder() + "/settings.json", R"({"fps":60})");
  service.reply(manifestPath, {200, manifestFor({{"settings.json", "data"}})});
  service.reply("/patch/settings.json", {200, "data"});
  EXPECT_EQ(updateOutputOf(launcher), "Downloading settings.json...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.dataFolder() + "/settings.json"), "data");
  EXPECT_EQ(readFile(launcher.classicUOFolder() + "/settings.json"), R"({"fps":60})");
}

}  // namespace
