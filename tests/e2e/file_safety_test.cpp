// What failures, crashes and a hostile disk leave of the player's files. The crash matrix runs the
// test copy of the launcher (EMBERHOLT_FAULTY_LAUNCHER), which fails or ends the process at the
// Nth file-system call of a run, for every N of a whole "Play", and checks after each stop that
// every file is its old or its new content and that a normal second run repairs everything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "scripted_server.h"
#include "small_disk.h"

namespace {

namespace fs = std::filesystem;

// Every file below the folder by its path relative to it, the launcher programs left out.
using Snapshot = std::map<std::string, std::string>;

bool isLauncherProgram(const fs::path& path) {
  static const std::set<std::string> names = {"emberholt", "emberholt.exe", "emberholt-faults",
                                              "emberholt-faults.exe"};
  return names.count(path.filename().string()) > 0;
}

// Everything but the launcher's programs removed, then a data folder with only the file by which
// the launcher knows it, and an empty client folder.
void clearToBareFolders(const LauncherFolder& scene) {
  for (const auto& entry : fs::directory_iterator(scene.folder.path)) {
    if (!isLauncherProgram(entry.path())) fs::remove_all(entry.path());
  }
  makeFolders(scene.dataFolder());
  makeFolders(scene.classicUOFolder());
  writeFile(scene.dataFolder() + "/hues.mul", "hues");
}

// The digest record is left out: it holds times and file identities that differ from run to run,
// and a record that is lost or damaged only costs the next check its speed.
Snapshot snapshotOf(const std::string& folder) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || isLauncherProgram(entry.path())) continue;
    if (entry.path().filename() == "emberholt-digests.json") continue;
    files[fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path().string());
  }
  return files;
}

std::optional<std::string> fileIn(const Snapshot& files, const std::string& path) {
  const auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string describe(const Snapshot& files) {
  std::string text;
  for (const auto& [path, content] : files) text += "  " + path + ": " + content + "\n";
  return text;
}

// A "Play" that updates every kind of game file: one changed without a backup, one changed with a
// backup from an earlier run, a new one, an unchanged one; and writes the launcher's and
// ClassicUO's settings.
struct PlayScene : LauncherFolder {
  ScriptedServer service;

  PlayScene() {
    settings.apiPort = service.port;
    // Swedish, the answer "1" gives where a failed status query on the configuration file makes
    // the launcher ask the first-start language question: the file stays the same then.
    settings.english = false;
    service.reply("/patch/manifest.json", {200, manifestFor({{"hues.mul", "hues"},
                                                             {"art.mul", "new art"},
                                                             {"map0.mul", "new map"},
                                                             {"gump.mul", "new gump"}})});
    service.reply("/patch/art.mul", {200, "new art"});
    service.reply("/patch/map0.mul", {200, "new map"});
    service.reply("/patch/gump.mul", {200, "new gump"});
  }

  // The folder as it was before the update, whatever a run left in it.
  void reset() const {
    for (const auto& entry : fs::directory_iterator(folder.path)) {
      if (!isLauncherProgram(entry.path())) fs::remove_all(entry.path());
    }
    populate();
  }
  void populate() const {
    makeFolders(dataFolder());
    makeFolders(classicUOFolder());
    writeFile(dataFolder() + "/hues.mul", "hues");
    writeFile(dataFolder() + "/art.mul", "old art");
    writeFile(dataFolder() + "/map0.mul", "old map");
    writeFile(dataFolder() + "/map0.mul.orig", "first map");
    writeFile(classicUOFolder() + "/ClassicUO.exe", "");
    writeFile(classicUOFolder() + "/settings.json", R"({"fps":60})");
    // As the launcher writes it, so that its own save gives the same bytes.
    writeConfig();
  }
  RunResult play(RunOptions options = {}) const {
    options.input = "1\n";
    return run(options);
  }
};

// The update has not run (before) or has run (after) for each file on its own, and a game file is
// never replaced without its first backup beside it. Beyond those, only temporary files stand.
void expectOldOrNew(const Snapshot& now, const Snapshot& before, const Snapshot& after,
                    const std::string& context) {
  std::set<std::string> paths;
  for (const Snapshot* files : {&now, &before, &after}) {
    for (const auto& [path, content] : *files) paths.insert(path);
  }
  for (const std::string& path : paths) {
    const std::optional<std::string> state = fileIn(now, path);
    const bool known = state == fileIn(before, path) || state == fileIn(after, path);
    if (!known && !endsWith(path, ".tmp")) {
      ADD_FAILURE() << context << ": " << path << " is neither old nor new\n" << describe(now);
    }
    const bool replacedGameFile = path.rfind("uo/", 0) == 0 && fileIn(before, path) &&
                                  state == fileIn(after, path) && state != fileIn(before, path);
    if (replacedGameFile && fileIn(now, path + ".orig") != fileIn(after, path + ".orig")) {
      ADD_FAILURE() << context << ": " << path << " was replaced without its backup\n"
                    << describe(now);
    }
  }
}

std::string faultyLauncher() {
  const char* path = std::getenv("EMBERHOLT_FAULTY_LAUNCHER");
  return path && fileExists(path) ? path : "";
}

// Walks the fault over every file-system call of a "Play" until a run passes its last call.
void walkEveryCall(const std::string& fault, const std::string& links) {
  const std::string faulty = faultyLauncher();
  if (faulty.empty()) GTEST_SKIP() << "no test copy of the launcher (EMBERHOLT_FAULT_INJECTION)";
  PlayScene scene;
  scene.reset();
  const Snapshot before = snapshotOf(scene.folder.path);
  ASSERT_EQ(scene.play().exitStatus, 0);
  const Snapshot after = snapshotOf(scene.folder.path);
  ASSERT_EQ(fileIn(after, "uo/gump.mul"), "new gump") << describe(after);

  std::set<Snapshot> repaired;
  int call = 1;
  for (;; ++call) {
    scene.reset();
    RunOptions options;
    options.executable = faulty;
    options.environment = {{"EMBERHOLT_FAULT_AT", std::to_string(call)},
                           {"EMBERHOLT_FAULT", fault},
                           {"EMBERHOLT_FAULT_LINKS", links}};
    const RunResult stopped = scene.play(options);
    const size_t marker = stopped.err.find("fault " + fault + " at call ");
    if (marker == std::string::npos) break;
    const std::string context = stopped.err.substr(marker, stopped.err.find('\n', marker) - marker);
    const Snapshot now = snapshotOf(scene.folder.path);
    expectOldOrNew(now, before, after, context);
    if (fault == "full") {
      // A write that found the disk full took its file away at once, to give the space back.
      for (const auto& [path, content] : now) {
        const std::string named = " " + launcherPath(scene.folder / path);
        const bool written = context.find(": write ") != std::string::npos ||
                             context.find(": sync ") != std::string::npos ||
                             context.find(": close ") != std::string::npos;
        if (written && endsWith(context, named)) {
          ADD_FAILURE() << context << ": the file stayed";
        }
      }
    }
    if (!repaired.insert(now).second) continue;  // this state was repaired already
    // The next start on the same file system, with nothing injected.
    RunOptions normal;
    if (links == "off") {
      normal.executable = faulty;
      normal.environment = {{"EMBERHOLT_FAULT_LINKS", links}};
    }
    const RunResult repair = scene.play(normal);
    EXPECT_EQ(repair.out.find("Kunde inte uppdatera"), std::string::npos) << context << repair.out;
    EXPECT_EQ(snapshotOf(scene.folder.path), after) << context << " then a normal run\n"
                                                    << describe(snapshotOf(scene.folder.path));
  }
  // The walk went past the update's every step.
  EXPECT_GT(call, 40);
}

// Twelve game files, half of them to be replaced, for "Update game files": the check hashes every
// file, two at a time where it can, while the update goes on.
struct UpdateScene : LauncherFolder {
  ScriptedServer service;

  UpdateScene() {
    settings.apiPort = service.port;
    std::vector<PatchFile> listed = {{"hues.mul", "hues"}};
    for (int i = 1; i <= 11; ++i) {
      const std::string name = "f" + std::to_string(i) + ".mul";
      const std::string content = (i % 2 ? "new " : "same ") + name;
      listed.push_back({name, content});
      if (i % 2) service.reply("/patch/" + name, {200, content});
    }
    service.reply("/patch/manifest.json", {200, manifestFor(listed)});
  }

  void reset() const {
    clearToBareFolders(*this);
    for (int i = 1; i <= 11; ++i) {
      const std::string name = "f" + std::to_string(i) + ".mul";
      writeFile(dataFolder() + "/" + name, (i % 2 ? "old " : "same ") + name);
    }
    writeFile(classicUOFolder() + "/ClassicUO.exe", "");
    writeConfig();
  }

  // Every file-system call of one run from the start, numbered as the test copy numbers them.
  std::vector<std::string> callsOfOneRun(const std::string& faulty,
                                         std::map<std::string, std::string> environment) const {
    reset();
    RunOptions options;
    options.input = "3\n";
    options.executable = faulty;
    options.environment = std::move(environment);
    const RunResult result = run(options);
    std::vector<std::string> calls;
    size_t start = 0;
    for (size_t end; (end = result.err.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = result.err.substr(start, end - start);
      if (line.rfind("call ", 0) == 0) calls.push_back(line);
    }
    return calls;
  }
};

// The matrix proves something only when the Nth call of one run is the Nth call of every other.
TEST(CrashMatrix, TwoRunsNumberTheSameCallsAlike) {
  const std::string faulty = faultyLauncher();
  if (faulty.empty()) GTEST_SKIP() << "no test copy of the launcher (EMBERHOLT_FAULT_INJECTION)";
  UpdateScene scene;
  const std::vector<std::string> first =
      scene.callsOfOneRun(faulty, {{"EMBERHOLT_FAULT_TRACE", "on"}});
  ASSERT_GT(first.size(), 60u);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(scene.callsOfOneRun(faulty, {{"EMBERHOLT_FAULT_TRACE", "on"}}), first);
  }
  // A fault lands on the call that the numbering names.
  for (const size_t call : {size_t{1}, first.size() / 2, first.size()}) {
    const std::vector<std::string> stopped =
        scene.callsOfOneRun(faulty, {{"EMBERHOLT_FAULT_TRACE", "on"},
                                     {"EMBERHOLT_FAULT_AT", std::to_string(call)},
                                     {"EMBERHOLT_FAULT", "crash"}});
    ASSERT_EQ(stopped.size(), call);
    EXPECT_EQ(stopped.back(), first[call - 1]);
  }
}

TEST(CrashMatrix, CrashAtEveryCall) {
  walkEveryCall("crash", "on");
}

TEST(CrashMatrix, FailureAtEveryCall) {
  walkEveryCall("io", "on");
}

TEST(CrashMatrix, FullDiskAtEveryCall) {
  // Under Wine each start takes half a second, and a full disk takes the steps of any other
  // failure there but for the staging file's removal, which the small disk shows.
  if (underWine()) GTEST_SKIP() << "FailureAtEveryCall and the full small disk cover it";
  walkEveryCall("full", "on");
}

TEST(CrashMatrix, CrashAtEveryCallWithoutHardLinks) {
  walkEveryCall("crash", "off");
}

TEST(CrashMatrix, FailureAtEveryCallWithoutHardLinks) {
  if (underWine())
    GTEST_SKIP() << "FailureAtEveryCall and CrashAtEveryCallWithoutHardLinks cover it";
  walkEveryCall("io", "off");
}

// A file of the given size, downloaded whole: from its first MiB on, its hash is read back from
// its staging file behind the writes, and past 64 MiB its written part is synced while it comes.
struct BigFileScene : LauncherFolder {
  ScriptedServer service;
  std::string content;

  explicit BigFileScene(size_t size) : content(size, '\0') {
    std::uint64_t word = 88172645463325252u;
    for (char& byte : content) {
      word ^= word << 13, word ^= word >> 7, word ^= word << 17;
      byte = static_cast<char>(word);
    }
    settings.apiPort = service.port;
    service.reply("/patch/manifest.json",
                  {200, manifestFor({{"hues.mul", "hues"}, {"big.mul", content}})});
    service.reply("/patch/big.mul", {200, content});
  }
  void reset() const {
    clearToBareFolders(*this);
    writeFile(dataFolder() + "/big.mul", "old big");
    writeFile(classicUOFolder() + "/ClassicUO.exe", "");
    writeConfig();
  }
  RunResult update(RunOptions options = {}) const {
    options.input = "3\n";
    return run(options);
  }
};

// A read or a sync of the staging file behind the download that fails, or a crash there, leaves
// the game file as it was, and a failing or full disk takes the staging file away; the next run
// puts the whole file in place with its backup. The calls are named rather than numbered: how
// many writes come before them depends on how the network cut the body into pieces.
TEST(CrashMatrix, FaultsBehindTheWritesOfABigFileLeaveItOld) {
  const std::string faulty = faultyLauncher();
  if (faulty.empty()) GTEST_SKIP() << "no test copy of the launcher (EMBERHOLT_FAULT_INJECTION)";
  constexpr size_t MiB = 1u << 20;
  const std::vector<std::string> everyFault = {"io", "full", "crash"};
  const struct {
    size_t size;
    const char* call;
    std::vector<std::string> faults;
  } cases[] = {
      {2 * MiB + 12345, "read big.mul.tmp 1", everyFault},
      // Under Wine a run of this size takes seconds; the other faults take the same steps.
      {65 * MiB + 12345, "sync big.mul.tmp 1",
       underWine() ? std::vector<std::string>{"io"} : everyFault},
  };
  for (const auto& c : cases) {
    BigFileScene scene(c.size);
    const std::string staging = scene.dataFolder() + "/big.mul.tmp";
    for (const std::string& fault : c.faults) {
      const std::string context = fault + " at " + c.call;
      scene.reset();
      RunOptions options;
      options.executable = faulty;
      options.environment = {{"EMBERHOLT_FAULT_ON", c.call}, {"EMBERHOLT_FAULT", fault}};
      const RunResult stopped = scene.update(options);
      ASSERT_NE(stopped.err.find("fault " + fault + " at call"), std::string::npos) << context;
      EXPECT_TRUE(readFile(scene.dataFolder() + "/big.mul") == "old big") << context;
      EXPECT_FALSE(fileExists(scene.dataFolder() + "/big.mul.orig")) << context;
      if (fault == "crash") {
        // The fault came while the file still came.
        EXPECT_LT(fs::file_size(staging), scene.content.size()) << context;
      } else {
        EXPECT_NE(stopped.exitStatus, 70) << context;
        EXPECT_FALSE(fileExists(staging)) << context;
      }
      const RunResult repair = scene.update();
      EXPECT_EQ(repair.exitStatus, 0) << context << repair.out;
      EXPECT_TRUE(readFile(scene.dataFolder() + "/big.mul") == scene.content) << context;
      EXPECT_EQ(readFile(scene.dataFolder() + "/big.mul.orig"), "old big") << context;
      EXPECT_FALSE(fileExists(staging)) << context;
    }
  }
}

TEST(DiskTrouble, FullDiskLosesNothingAndTheNextPlayRepairs) {
  PlayScene scene;
  // Room for the launcher's copy, whose size depends on the build (a sanitized one is large),
  // and for the game files besides.
  const auto launcherSize = static_cast<size_t>(fs::file_size(std::getenv("EMBERHOLT_LAUNCHER")));
  SmallDisk disk(scene.folder.path, launcherSize + (32 << 20));
  if (!disk.mounted) GTEST_SKIP() << "no small disk can be mounted here; the matrix injects ENOSPC";
  scene.populate();
  ASSERT_EQ(scene.run("5\n").exitStatus, 0);  // the launcher's copy is in place
  const Snapshot before = snapshotOf(scene.folder.path);
  disk.fillUp(scene.folder / "filler");

  const RunResult full = scene.play();
  EXPECT_NE(full.out.find("Kunde inte uppdatera spelfilerna:  "), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("settings.json: "), std::string::npos) << full.out;
  fs::remove(scene.folder / "filler");
  EXPECT_EQ(snapshotOf(scene.folder.path), before);

  scene.play();
  const Snapshot after = snapshotOf(scene.folder.path);
  EXPECT_EQ(fileIn(after, "uo/art.mul"), "new art");
  EXPECT_EQ(fileIn(after, "uo/art.mul.orig"), "old art");
  EXPECT_EQ(fileIn(after, "uo/gump.mul"), "new gump");
  EXPECT_EQ(fileIn(after, "cuo/settings.json.tmp"), std::nullopt);
  EXPECT_NE(fileIn(after, "cuo/settings.json"), R"({"fps":60})");
}

TEST(DiskTrouble, ReadOnlyDataFolderIsLeftAsItWas) {
  PlayScene scene;
  scene.populate();
  SmallDisk disk(scene.dataFolder(), 1 << 20);
  if (disk.mounted) {
    scene.populate();
    ASSERT_TRUE(disk.makeReadOnly());
  } else if (geteuid() == 0) {
    GTEST_SKIP() << "no read-only mount here, and permission bits do not stop root";
  } else {
    fs::permissions(scene.dataFolder(), fs::perms::owner_write, fs::perm_options::remove);
  }
  const Snapshot before = snapshotOf(scene.folder.path);
  const RunResult result = scene.run("3\n");
  EXPECT_NE(result.out.find("Laddar ner art.mul...\nError: "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("uppdaterade"), std::string::npos) << result.out;
  EXPECT_EQ(snapshotOf(scene.folder.path), before);
}

}  // namespace
