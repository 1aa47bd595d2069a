// The launcher's start, language question, configuration file and main menu, end to end.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string defaultHost = EMBERHOLT_DEFAULT_SERVER;
const std::string retiredLanHost = EMBERHOLT_RETIRED_LAN_HOST;

const std::string dataPromptEnglish =
    "Where is Ultima Online Classic installed? (the folder with hues.mul): ";
const std::string dataPromptSwedish =
    "Var ar Ultima Online Classic installerat? (mappen med hues.mul): ";

// Play's own lines, whose texts its own tests check; here only the flow around them counts. The
// stand-in ClassicUO.exe of these folders is an empty file, which does not start.
std::string withoutPlayLines(const std::string& out) {
  return withoutLineTails(withoutLineTails(out, "Could not update the game files:  "),
                          "Could not start ClassicUO:  ");
}

// A clean exit needs all three: no timeout, exit status 0 and nothing on standard error.
void expectCleanExit(const RunResult& result) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST(Start, ValidConfigurationShowsBannerAndMenuAndRewritesTheFile) {
  LauncherFolder launcher;
  // Another layout, an unknown member and keys in other letter case: all rewritten.
  writeFile(launcher.configPath(),
            "{\"SERVER\":\"127.0.0.1\",\"extra\":[1],\"game_port\":2593,\"api_port\":9,"
            "\"uo_path\":" +
                jsonString(launcher.settings.uoPath) + ",\"classicuo_path\":" +
                jsonString(launcher.settings.classicUOPath) + ",\"english\":true}");
  // With empty input the launcher shows the English menu, meets end of input and exits, and the
  // file it saved has the canonical layout and lowercase keys.
  const RunResult result = launcher.run("");
  expectCleanExit(result);
  EXPECT_EQ(result.out, bannerText() + menuText(true));
  EXPECT_EQ(readFile(launcher.configPath()), configFile(launcher.settings));
}

TEST(Start, LanguageQuestionOnFirstStart) {
  const struct {
    const char* input;
    bool english;
  } cases[] = {{"2\n", true},   {" 2 \r\n", true},    {"1\n", false}, {"\n", false},
               {"22\n", false}, {"English\n", false}, {"", false}};
  for (const auto& c : cases) {
    TempFolder folder;
    const RunResult result = runLauncher(folder.path, withInput(c.input));
    expectCleanExit(result);
    // A fresh folder knows no data folder, so the folder question follows the language answer in
    // the chosen language.
    EXPECT_EQ(result.out, bannerText() + "Svenska (1) / English (2): " +
                              (c.english ? dataPromptEnglish : dataPromptSwedish))
        << "answer: " << c.input;
    // Written at once, before the folder check, which here ends at the end of input.
    Settings expected;
    // The defaults a first start saves: the built-in server and API port 2594, with the other
    // fields left as Settings sets them.
    expected.server = defaultHost;
    expected.apiPort = 2594;
    expected.english = c.english;
    EXPECT_EQ(readFile(folder / "emberholt.json"), configFile(expected)) << c.input;
  }
}

TEST(Menu, AnswersAndWhatFollowsThem) {
  const std::string en = menuText(true), sv = menuText(false);
  const std::string closing = "Press Enter to close the launcher.\n";
  const struct {
    const char* input;
    std::string output;
  } cases[] = {
      {"q\n", en},           {"5\nq\n", en},
      {"\n1\n", en},         {"   \n", en},
      {"Q\n\n", en + en},    {"12\n1 2\n0\n\xc3\xa5\n", en + en + en + en + en},
      {"4\n", en + sv},      {"4\n4\n", en + sv + en},
      {"1\n", en + closing}, {"1\nanything\n1\n", en + closing},
  };
  for (const auto& c : cases) {
    LauncherFolder launcher;
    launcher.writeConfig();
    const RunResult result = launcher.run(c.input);
    expectCleanExit(result);
    EXPECT_EQ(withoutPlayLines(result.out), bannerText() + c.output) << "input: " << c.input;
  }
}

TEST(Menu, LanguageSwitchIsSavedEachTime) {
  LauncherFolder launcher;
  launcher.writeConfig();
  launcher.run("4\n");
  Settings swedish = launcher.settings;
  swedish.english = false;
  EXPECT_EQ(readFile(launcher.configPath()), configFile(swedish));
  // The next start speaks Swedish and asks no language question.
  const RunResult result = launcher.run("4\n");
  EXPECT_EQ(result.out, bannerText() + menuText(false) + menuText(true));
  EXPECT_EQ(readFile(launcher.configPath()), configFile(launcher.settings));
}

TEST(ConfigFile, OlderFileIsReadButNeverWritten) {
  LauncherFolder launcher;
  launcher.settings.server = "old.shard.test";
  launcher.settings.account = "Aldric";
  const std::string older = configFile(launcher.settings);
  writeFile(launcher.folder / "sundermere.json", older);
  // The question still comes, and its answer replaces the older file's language.
  const RunResult result = launcher.run("1\n");
  expectCleanExit(result);
  EXPECT_EQ(result.out, bannerText() + "Svenska (1) / English (2): " + menuText(false));
  Settings expected = launcher.settings;
  expected.english = false;
  EXPECT_EQ(readFile(launcher.configPath()), configFile(expected));
  EXPECT_EQ(readFile(launcher.folder / "sundermere.json"), older);
}

TEST(ConfigFile, MalformedPrimaryFileGivesDefaultsWithoutTheOlderFile) {
  LauncherFolder launcher;
  writeFile(launcher.configPath(), "{\"english\": true,");
  writeFile(launcher.folder / "sundermere.json", configFile(launcher.settings));
  const RunResult result = launcher.run("");
  expectCleanExit(result);
  // Defaults: Swedish, no folders known, so the data folder question comes.
  EXPECT_EQ(result.out, bannerText() + dataPromptSwedish);
  // The malformed file is not rewritten, because input ends at the folder question before anything
  // is saved.
  EXPECT_EQ(readFile(launcher.configPath()), "{\"english\": true,");
}

TEST(ConfigFile, RetiredHostAndZeroPortsAreReplacedOnTheNextSave) {
  LauncherFolder launcher;
  launcher.settings.server = retiredLanHost;
  launcher.settings.gamePort = 0;
  launcher.settings.apiPort = 0;
  launcher.writeConfig();
  expectCleanExit(launcher.run(""));
  Settings expected = launcher.settings;
  expected.server = defaultHost;
  // On save, a zero port is written as the default port and the retired host is written as the
  // default host.
  expected.gamePort = expectedDefaultGamePort();
  expected.apiPort = expectedDefaultAPIPort();
  EXPECT_EQ(readFile(launcher.configPath()), configFile(expected));
}

TEST(ConfigFile, WrongTypedMemberKeepsItsDefaultWhileOthersApply) {
  LauncherFolder launcher;
  writeFile(launcher.configPath(),
            "{\"server\":\"127.0.0.1\",\"game_port\":\"2600\",\"api_port\":null,"
            "\"uo_path\":" +
                jsonString(launcher.settings.uoPath) +
                ",\"classicuo_path\":" + jsonString(launcher.settings.classicUOPath) +
                ",\"account\":\"a&b<c>\",\"english\":true}");
  expectCleanExit(launcher.run(""));
  Settings expected = launcher.settings;
  // A game_port given as a string and an api_port given as null are ignored, so the game port
  // stays as before and the API port stays at its default of 2594.
  expected.apiPort = 2594;
  expected.account = "a&b<c>";
  std::string file = configFile(expected);
  file.replace(file.find("a&b<c>"), 6, "a\\u0026b\\u003cc\\u003e");
  EXPECT_EQ(readFile(launcher.configPath()), file);
}

}  // namespace
