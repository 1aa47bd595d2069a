// "1) Play" end to end: ClassicUO's settings file, the start of a stand-in ClassicUO that records
// what it received, and the closing pause. No shard answers here: the server is 127.0.0.1 with an
// API port where nothing listens, so the update of the game files fails with a connection error.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "shard_service.h"

namespace {

namespace fs = std::filesystem;

const std::string updateFailedEnglish = "Could not update the game files:  ";
const std::string updateFailedSwedish = "Kunde inte uppdatera spelfilerna:  ";
const std::string goodLuckEnglish =
    "The game is starting - good luck in " + expectedShardName() + "!\n";
const std::string goodLuckSwedish = "Spelet startar - lycka till i " + expectedShardName() + "!\n";
const std::string closingEnglish = "Press Enter to close the launcher.\n";
const std::string closingSwedish = "Tryck Enter for att stanga launchern.\n";

struct Player {
  bool english = true;
  long long gamePort = 2593;
  std::string account;
};

// A launcher folder with a data folder of the given name, configured as typed with the trailing
// text after it, which is how ClassicUO must get it.
struct PlayFolder : LauncherFolder {
  explicit PlayFolder(const std::string& dataFolderName, const std::string& trailing = "")
      : LauncherFolder(dataFolderName) {
    settings.uoPath += trailing;
  }
  std::string settingsPath() const { return classicUOFolder() + "/settings.json"; }
  std::string recordPath() const { return classicUOFolder() + "/launch-record.txt"; }

  void installStandIn() const { installClassicUOStandIn(classicUOFolder()); }

  RunResult play(const Player& player, const std::string& input) {
    settings.english = player.english;
    settings.gamePort = player.gamePort;
    settings.account = player.account;
    writeConfig();
    return run(input);
  }

  // The stand-in's record: its working folder, then its argument list. The launcher does not
  // wait for the game, so the record may come after the launcher has ended.
  std::vector<std::string> awaitRecord() const {
    awaitFile(recordPath());
    std::vector<std::string> lines;
    const std::string record = readFile(recordPath());
    size_t start = 0;
    for (size_t end; (end = record.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(record.substr(start, end - start));
    }
    return lines;
  }

  std::vector<std::string> expectedRecord(const Player& player) const {
    const std::string classicUOPath = settings.classicUOPath;
    const std::string workingFolder =
        underWine() ? classicUOPath : fs::canonical(classicUOFolder()).string();
    const std::string program = classicUOPath + (underWine() ? "\\" : "/") + "ClassicUO.exe";
    // clang-format off
    return {workingFolder, program,
            "-ip",            "127.0.0.1",
            "-port",          std::to_string(player.gamePort),
            "-uopath",        settings.uoPath,
            "-clientversion", "7.0.118.46",
            "-encryption",    "0"};
    // clang-format on
  }
};

// What follows the menu: the update's failure line, when there is one, is checked by its
// beginning (its error text is the HTTP client's), and the rest must match exactly.
std::string afterUpdate(const RunResult& result, bool english) {
  const std::string head = bannerText() + menuText(english);
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  std::string rest = result.out.substr(std::min(head.size(), result.out.size()));
  const std::string& updateFailed = english ? updateFailedEnglish : updateFailedSwedish;
  if (rest.compare(0, updateFailed.size(), updateFailed) == 0) {
    EXPECT_GT(rest.find('\n'), updateFailed.size()) << rest;
    rest.erase(0, rest.find('\n') + 1);
  }
  return rest;
}

// A line that begins with the prefix and goes on with an error's text, then the rest.
void expectErrorLineThen(const std::string& text, const std::string& prefix,
                         const std::string& following) {
  const size_t lineEnd = text.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(lineEnd, prefix.size()) << text;
  EXPECT_EQ(text.substr(lineEnd + 1), following) << text;
}

void expectCleanExit(const RunResult& result) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

// ClassicUO's own file before the play: keys of its own, a nested object, a "username" of its
// own and a "port" written as a string.
const std::string classicUOsOwnSettings =
    R"({"window":{"y":2,"x":1},"username":"keep","port":"2593","ip":"old.host"})";

std::string mergedSettings(const PlayFolder& launcher, const Player& player) {
  return "{\n"
         "  \"clientversion\": \"7.0.118.46\",\n"
         "  \"encryption\": 0,\n"
         "  \"ignore_relay_ip\": true,\n"
         "  \"ip\": \"127.0.0.1\",\n"
         "  \"last_server_name\": " +
         jsonString(expectedShardName()) +
         ",\n"
         "  \"port\": " +
         std::to_string(player.gamePort) +
         ",\n"
         "  \"ultimaonlinedirectory\": " +
         jsonString(launcher.settings.uoPath) +
         ",\n"
         "  \"username\": " +
         jsonString(player.account.empty() ? "keep" : player.account) +
         ",\n"
         "  \"window\": {\n"
         "    \"x\": 1,\n"
         "    \"y\": 2\n"
         "  }\n"
         "}";
}

TEST(Play, StartsClassicUOWithItsTenArgumentsInItsFolder) {
  const std::string separator = underWine() ? "\\" : "/";
  const struct {
    std::string dataFolder;
    std::string trailing;
    Player player;
    std::string input;
  } cases[] = {
      {"Ultima Online Classic", "", {true, 2593, "Aldric"}, "1\n\n"},
      {"uo data", separator, {false, 2600, ""}, "1\n"},
      // A double quote cannot stand in a Windows path: under Wine the quoting of one is left to
      // the start test of the Windows build's own tests.
      {"uo \"quoted\" data", "", {true, 2593, ""}, "1\nanything\n"},
  };
  for (const auto& c : cases) {
    if (underWine() && c.dataFolder.find('"') != std::string::npos) continue;
    SCOPED_TRACE(c.dataFolder + c.trailing);
    PlayFolder launcher(c.dataFolder, c.trailing);
    launcher.installStandIn();
    writeFile(launcher.settingsPath(), classicUOsOwnSettings);
    const RunResult result = launcher.play(c.player, c.input);
    expectCleanExit(result);
    const bool english = c.player.english;
    EXPECT_EQ(afterUpdate(result, english),
              english ? goodLuckEnglish + closingEnglish : goodLuckSwedish + closingSwedish);
    EXPECT_EQ(launcher.awaitRecord(), launcher.expectedRecord(c.player));
    EXPECT_EQ(readFile(launcher.settingsPath()), mergedSettings(launcher, c.player));
  }
}

// A second Play finds both settings files holding what it would write: it leaves them as they
// are, the same files (each has a second name, a hard link, that a rewrite would part from), and
// says and starts as the first did.
TEST(Play, SettingsThatHoldTheirNewBytesAlreadyAreLeftAsTheyAre) {
  PlayFolder launcher("uo data");
  launcher.installStandIn();
  writeFile(launcher.settingsPath(), classicUOsOwnSettings);
  const Player player{true, 2593, "Aldric"};
  const RunResult first = launcher.play(player, "1\n\n");
  expectCleanExit(first);
  EXPECT_EQ(afterUpdate(first, true), goodLuckEnglish + closingEnglish);
  EXPECT_EQ(launcher.awaitRecord(), launcher.expectedRecord(player));
  const std::string settings = readFile(launcher.settingsPath());
  const std::string config = readFile(launcher.configPath());
  EXPECT_EQ(settings, mergedSettings(launcher, player));
  for (const std::string& path : {launcher.settingsPath(), launcher.configPath()}) {
    fs::create_hard_link(path, path + ".witness");
  }
  fs::remove(launcher.recordPath());
  const RunResult second = launcher.run("1\n\n");
  expectCleanExit(second);
  EXPECT_EQ(afterUpdate(second, true), goodLuckEnglish + closingEnglish);
  EXPECT_EQ(launcher.awaitRecord(), launcher.expectedRecord(player));
  EXPECT_EQ(readFile(launcher.settingsPath()), settings);
  EXPECT_EQ(readFile(launcher.configPath()), config);
  for (const std::string& path : {launcher.settingsPath(), launcher.configPath()}) {
    EXPECT_EQ(fs::hard_link_count(path), 2u) << path;
  }
}

TEST(Play, ProgramThatDoesNotStartGivesItsMessageAndNoGoodLuck) {
  for (const bool english : {true, false}) {
    PlayFolder launcher("uo data");
    // The folder check takes any entry of that name; this one is no program.
    writeFile(launcher.classicUOFolder() + "/ClassicUO.exe", "");
    const RunResult result = launcher.play({english, 2593, ""}, "1\n");
    expectCleanExit(result);
    expectErrorLineThen(afterUpdate(result, english),
                        english ? "Could not start ClassicUO:  " : "Kunde inte starta ClassicUO:  ",
                        english ? closingEnglish : closingSwedish);
    // The settings were written all the same, from nothing.
    EXPECT_NE(readFile(launcher.settingsPath()).find("\"ip\": \"127.0.0.1\""), std::string::npos);
  }
}

TEST(Play, FailedSettingsWriteStillStartsTheGame) {
  PlayFolder launcher("uo data");
  launcher.installStandIn();
  makeFolders(launcher.settingsPath());  // a folder where the file should be
  const Player player{true, 2593, ""};
  const RunResult result = launcher.play(player, "1\n\n");
  expectCleanExit(result);
  expectErrorLineThen(afterUpdate(result, true),
                      "settings.json: ", goodLuckEnglish + closingEnglish);
  EXPECT_EQ(launcher.awaitRecord(), launcher.expectedRecord(player));
}

// A data folder deeper than the classic Windows path limit of 260 characters: found by its
// marker file, patched from the shard service with a backup and a staging file, and named so in
// ClassicUO's settings and on its command line. (ClassicUO's own folder stays short: Wine 8
// starts no program beyond that limit.)
TEST(Play, DataFolderBeyondTheClassicPathLimitServesThroughout) {
  const std::string deep =
      std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
  const std::string dataFolder = deep + "/Ultima Online Classic";
  PlayFolder launcher(dataFolder);
  ASSERT_GT(launcher.settings.uoPath.size(), 300u);
  launcher.installStandIn();
  writeFile(launcher.settingsPath(), classicUOsOwnSettings);
  const std::string data = launcher.dataFolder();
  writeFile(data + "/art.mul", "old art");
  ShardService shard;
  ASSERT_GT(shard.port, 0);
  writeFile(shard.root / "hues.mul", "hues");
  writeFile(shard.root / "art.mul", "new art");
  writeFile(shard.root / "map0.mul", "map");
  launcher.settings.apiPort = shard.port;
  Settings unsettled = launcher.settings;  // no folders yet: the player names them
  unsettled.uoPath = unsettled.classicUOPath = "";
  writeFile(launcher.configPath(), configFile(unsettled));

  // A deep folder without the marker first: the check must look there, not just pass.
  const std::string answers = launcherPath(launcher.folder / deep) + "\n" +
                              launcher.settings.uoPath + "\n" + launcher.settings.classicUOPath +
                              "\n3\n1\n\n";
  const RunResult result = launcher.run(answers);
  expectCleanExit(result);
  const std::string dataPrompt =
      "Where is Ultima Online Classic installed? (the folder with hues.mul): ";
  EXPECT_EQ(result.out,
            bannerText() + dataPrompt + "No hues.mul there.\n" + dataPrompt +
                "Where is ClassicUO? (the folder with the ClassicUO program): " + menuText(true) +
                "Downloading art.mul...\nDownloading map0.mul...\n"
                "2 game file(s) updated.\n" +
                menuText(true) + "Game files are up to date.\n" + goodLuckEnglish + closingEnglish);

  EXPECT_EQ(readFile(launcher.configPath()), configFile(launcher.settings));
  EXPECT_EQ(readFile(data + "/art.mul"), "new art");
  EXPECT_EQ(readFile(data + "/art.mul.orig"), "old art");
  EXPECT_EQ(readFile(data + "/map0.mul"), "map");
  for (const char* absent : {"/map0.mul.orig", "/art.mul.tmp", "/map0.mul.tmp"}) {
    EXPECT_FALSE(fileExists(data + absent)) << absent;
  }
  const Player player{true, 2593, ""};
  EXPECT_EQ(readFile(launcher.settingsPath()), mergedSettings(launcher, player));
  EXPECT_EQ(launcher.awaitRecord(), launcher.expectedRecord(player));
}

}  // namespace
