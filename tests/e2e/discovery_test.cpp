// Finding the two game folders at start: remembered, searched in the usual places, or asked for.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "harness.h"

namespace {

// Indexed by the english flag: element [false] is the other language's text and [true] the English
// one, so dataPrompt[english] is the prompt that a run with that setting prints.
const std::string dataPrompt[] = {
    "Var ar Ultima Online Classic installerat? (mappen med hues.mul): ",
    "Where is Ultima Online Classic installed? (the folder with hues.mul): "};
const std::string dataMissing[] = {"Hittar ingen hues.mul dar.\n", "No hues.mul there.\n"};
const std::string classicUOPrompt[] = {
    "Var ligger ClassicUO? (mappen med ClassicUO-programmet): ",
    "Where is ClassicUO? (the folder with the ClassicUO program): "};
const std::string classicUOMissing[] = {"Hittar inte ClassicUO dar.\n",
                                        "ClassicUO not found there.\n"};

// Builds the expected settings file through the harness's Settings overload. The same text is
// written as the remembered configuration and compared against what the launcher saved.
std::string configFile(const std::string& uoPath, const std::string& classicUOPath, bool english) {
  Settings settings;
  settings.uoPath = uoPath;
  settings.classicUOPath = classicUOPath;
  settings.english = english;
  return configFile(settings);
}

// An empty file is enough, because the tests only need something with the marker's name at that
// place. The folder and its parents are made first.
void placeMarker(const std::string& folder, const std::string& marker) {
  makeFolders(folder);
  writeFile(folder + "/" + marker, "");
}

// The user's home folder as the launcher sees it, and where it lies on this machine: Wine
// always gives its own profile folder inside the prefix.
struct Home {
  std::string linux;
  std::string seen;
};

Home homeFor(const TempFolder& scratch) {
  if (!underWine()) return {scratch / "home", scratch / "home"};
  const std::string user = getpwuid(getuid())->pw_name;  // Wine names the profile after it
  return {std::string(std::getenv("WINEPREFIX")) + "/drive_c/users/" + user, "C:\\users\\" + user};
}

std::string seenJoin(const std::string& base, const std::string& relative) {
  std::string path = base + "/" + relative;
  if (!underWine()) return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

struct Layout {
  TempFolder launcher;
  TempFolder scratch;
  // Relies on declaration order: scratch is constructed before home, so homeFor gets a folder that
  // already exists. Moving home above scratch would read an unconstructed member.
  Home home = homeFor(scratch);
  std::vector<std::string> madeInHome;

  std::string inLauncher(const std::string& relative) const { return launcher / relative; }
  std::string seenInLauncher(const std::string& relative) const {
    return seenJoin(launcherPath(launcher.path), relative);
  }
  std::string seenInHome(const std::string& relative) const {
    return seenJoin(home.seen, relative);
  }
  // Records the whole Games folder for removal, whatever the relative path is. Both home places
  // used here start with "Games/", so one entry covers them, and a duplicate entry only removes
  // nothing the second time.
  void markInHome(const std::string& relative, const std::string& marker) {
    placeMarker(home.linux + "/" + relative, marker);
    madeInHome.push_back(home.linux + "/Games");
  }
  RunResult run(const std::string& input) const {
    RunOptions options = withInput(input);
    // HOME is overridden only natively. Under Wine the profile folder stands for the home and
    // cannot be moved this way.
    if (!underWine()) options.environment["HOME"] = home.linux;
    return runLauncher(launcher.path, options);
  }
  // Under Wine the home lies in the shared prefix, not in a TempFolder, so anything placed there
  // must be deleted. Otherwise it would be found by later cases and tests.
  ~Layout() {
    for (const std::string& made : madeInHome) std::filesystem::remove_all(made);
  }
};

// A null expectation means the case does not make the launcher search for that folder. The test
// then expects the remembered value back unchanged.
struct SearchCase {
  const char* name;
  std::function<void(Layout&)> setUp;
  std::function<std::string(const Layout&)> expectedUO;
  std::function<std::string(const Layout&)> expectedClassicUO;
};

TEST(Discovery, SearchesTheUsualPlacesInOrderWithoutAsking) {
  const std::string dataFolder = "Ultima Online Classic";
  const std::string homeData = "Games/Electronic Arts/Ultima Online Classic";
  const std::string homeClassicUO = "Games/Sundermere/launcher/ClassicUO";
  const SearchCase cases[] = {
      {"beside the executable",
       [&](Layout& l) { placeMarker(l.inLauncher(dataFolder), "hues.mul"); },
       [&](const Layout& l) { return l.seenInLauncher(dataFolder); }, nullptr},
      {"the home folder before the executable's",
       [&](Layout& l) {
         placeMarker(l.inLauncher(dataFolder), "hues.mul");
         l.markInHome(homeData, "hues.mul");
       },
       [&](const Layout& l) { return l.seenInHome(homeData); }, nullptr},
      {"a folder named like the marker counts",
       [&](Layout& l) { makeFolders(l.inLauncher(dataFolder + "/hues.mul")); },
       [&](const Layout& l) { return l.seenInLauncher(dataFolder); }, nullptr},
      {"ClassicUO subfolder before the executable's own folder",
       [&](Layout& l) {
         placeMarker(l.inLauncher("ClassicUO"), "ClassicUO.exe");
         placeMarker(l.launcher.path, "ClassicUO.exe");
       },
       nullptr, [&](const Layout& l) { return l.seenInLauncher("ClassicUO"); }},
      {"ClassicUO in the executable's own folder",
       [&](Layout& l) { placeMarker(l.launcher.path, "ClassicUO.exe"); }, nullptr,
       [&](const Layout& l) { return launcherPath(l.launcher.path); }},
      {"ClassicUO in the home folder",
       [&](Layout& l) { l.markInHome(homeClassicUO, "ClassicUO.exe"); }, nullptr,
       [&](const Layout& l) { return l.seenInHome(homeClassicUO); }},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    // What a case does not search for stays remembered and valid.
    placeMarker(layout.scratch / "uo", "hues.mul");
    placeMarker(layout.scratch / "cuo", "ClassicUO.exe");
    // A searched-for folder is remembered as the missing "gone" folder, so the launcher has to
    // look for it. The other folder is remembered as one that holds its marker and must be kept.
    const std::string rememberedUO =
        c.expectedUO ? launcherPath(layout.scratch / "gone") : launcherPath(layout.scratch / "uo");
    // For ClassicUO an empty remembered path is what makes the launcher search.
    const std::string rememberedClassicUO =
        c.expectedClassicUO ? "" : launcherPath(layout.scratch / "cuo");
    writeFile(layout.launcher / "emberholt.json",
              configFile(rememberedUO, rememberedClassicUO, true));
    c.setUp(layout);
    // No input is given, so a question would meet end of input. Output of only the banner and the
    // menu shows that nothing was asked.
    const RunResult result = layout.run("");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, bannerText() + menuText(true));
    // The saved file must hold the found folder in the form the launcher sees it, and the
    // remembered one for the other folder.
    const std::string uoPath = c.expectedUO ? c.expectedUO(layout) : rememberedUO;
    const std::string classicUOPath =
        c.expectedClassicUO ? c.expectedClassicUO(layout) : rememberedClassicUO;
    EXPECT_EQ(readFile(layout.launcher / "emberholt.json"),
              configFile(uoPath, classicUOPath, true));
  }
}

TEST(Discovery, AsksUntilTheAnswerHoldsTheMarker) {
  for (const bool english : {true, false}) {
    Layout layout;
    placeMarker(layout.scratch / "data dir", "hues.mul");
    placeMarker(layout.launcher / "cuo", "ClassicUO.exe");
    writeFile(layout.launcher / "emberholt.json", configFile("", "", english));
    const std::string typedData =
        launcherPath(layout.scratch / "data dir") + (underWine() ? "\\" : "/");
    // Traced: the first two data answers fail and the third is accepted. For ClassicUO, "nowhere"
    // fails and "cuo" is accepted. That gives three data prompts with two misses, then two
    // ClassicUO prompts with one miss.
    const std::string input = launcherPath(layout.scratch.path) + "\n" +  // no marker
                              "\"" + launcherPath(layout.scratch / "data dir") + "\"\n" +  // quoted
                              "  " + typedData + " \n" +  // accepted
                              "nowhere\n" + "cuo\n";  // relative to the folder the launcher runs in
    const RunResult result = layout.run(input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, bannerText() + dataPrompt[english] + dataMissing[english] +
                              dataPrompt[english] + dataMissing[english] + dataPrompt[english] +
                              classicUOPrompt[english] + classicUOMissing[english] +
                              classicUOPrompt[english] + menuText(english));
    // Stored as typed: trimmed, but with its trailing separator and still relative.
    EXPECT_EQ(readFile(layout.launcher / "emberholt.json"), configFile(typedData, "cuo", english));
  }
}

TEST(Discovery, EmptyAnswerEndsTheLauncherWithoutSaving) {
  const struct {
    const char* name;
    std::string input;
    bool dataFolderKnown;
    std::string output;
  } cases[] = {
      {"end of input at the data folder question", "", false, dataPrompt[1]},
      {"blanks at the data folder question", "   \nignored\n", false, dataPrompt[1]},
      {"empty ClassicUO answer after a found data folder", "\n", true, classicUOPrompt[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    // With the marker beside the executable the data question is skipped, so the first prompt is
    // the ClassicUO one, and an empty answer there ends the run.
    if (c.dataFolderKnown) placeMarker(layout.inLauncher("Ultima Online Classic"), "hues.mul");
    // Carries a key the other tests do not write. The byte-for-byte comparison below shows the
    // file was not rewritten at all.
    const std::string original = "{\"english\":true,\"server\":\"127.0.0.1\"}";
    writeFile(layout.launcher / "emberholt.json", original);
    const RunResult result = layout.run(c.input);
    EXPECT_EQ(result.exitStatus, 0);
    // The output stops right after the prompt: neither the menu nor a "not found" line follows.
    EXPECT_EQ(result.out, bannerText() + c.output);
    EXPECT_EQ(readFile(layout.launcher / "emberholt.json"), original);
  }
}

TEST(Discovery, UnsetHomeMakesTheHomePlacesRelative) {
  if (underWine()) GTEST_SKIP() << "Wine always sets its own profile folder";
  Layout layout;
  placeMarker(layout.scratch / "Games/Electronic Arts/Ultima Online Classic", "hues.mul");
  placeMarker(layout.launcher / "ClassicUO", "ClassicUO.exe");
  writeFile(layout.launcher / "emberholt.json", configFile("", "", true));
  RunOptions options = withInput("");
  options.environment["HOME"] = "<unset>";
  // With HOME unset, the home places resolve against the working folder. The marker under scratch
  // is found there, and the path is stored still relative.
  options.workingFolder = layout.scratch.path;
  const RunResult result = runLauncher(layout.launcher.path, options);
  EXPECT_EQ(result.out, bannerText() + menuText(true));
  EXPECT_EQ(readFile(layout.launcher / "emberholt.json"),
            configFile("Games/Electronic Arts/Ultima Online Classic", layout.launcher / "ClassicUO",
                       true));
}

TEST(Discovery, WindowsInstallPlacesAreFound) {
  if (!underWine()) GTEST_SKIP() << "the C: places exist only on Windows";
  const std::string drive = std::string(std::getenv("WINEPREFIX")) + "/drive_c";
  const struct {
    std::string dataPlace;
    std::string seen;
  } cases[] = {
      {"Program Files (x86)/Electronic Arts/Ultima Online Classic",
       "C:\\Program Files (x86)\\Electronic Arts\\Ultima Online Classic"},
      {"Program Files/Electronic Arts/Ultima Online Classic",
       "C:\\Program Files\\Electronic Arts\\Ultima Online Classic"},
      {"Program Files (x86)/EA Games/Ultima Online Classic",
       "C:\\Program Files (x86)\\EA Games\\Ultima Online Classic"},
  };
  for (const auto& c : cases) {
    Layout layout;
    placeMarker(drive + "/" + c.dataPlace, "hues.mul");
    // Places the ClassicUO marker at C:\ClassicUO, which is expected to be found without asking.
    placeMarker(drive + "/ClassicUO", "ClassicUO.exe");
    // A later place holds a marker too; the earlier one wins.
    placeMarker(layout.inLauncher("Ultima Online Classic"), "hues.mul");
    writeFile(layout.launcher / "emberholt.json", configFile("", "", true));
    const RunResult result = layout.run("");
    // These folders lie in the prefix, outside any TempFolder, so they are removed by hand before
    // the checks. A leftover marker would still be present for the cases that follow.
    std::filesystem::remove(drive + "/" + c.dataPlace + "/hues.mul");
    std::filesystem::remove_all(drive + "/ClassicUO");
    EXPECT_EQ(result.out, bannerText() + menuText(true));
    // The Windows places are stored in the launcher's C: form, not as the prefix paths they were
    // made at.
    EXPECT_EQ(readFile(layout.launcher / "emberholt.json"),
              configFile(c.seen, "C:\\ClassicUO", true));
  }
}

}  // namespace
