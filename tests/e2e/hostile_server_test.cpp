// What a hostile patch service, or anyone on the path of a plain-HTTP launcher, may do to the
// player's machine: no program, no settings file and none of the launcher's own files written
// through a manifest that no signature vouches for; every download ends within a bound, and no
// body fills the disk.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <chrono>
#include <map>

#include "byte_server.h"
#include "harness.h"
#include "patch_run.h"
#include "scripted_server.h"
#include "small_disk.h"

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

// ---- downloads that a server tries to make endless or larger than the disk ----

constexpr size_t MiB = 1u << 20;

std::string manifestListing(const std::string& name, const std::string& content,
                            const std::string& sizeMember) {
  return R"({"files":[{"name":")" + name + "\"" + sizeMember + R"(,"sha256":")" +
         sha256Hex(content) + "\"}]}";
}

std::uint64_t freeBytes(const std::string& folder) {
  struct statvfs volume {};
  if (statvfs(folder.c_str(), &volume) != 0) return 0;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

struct ByteServiceLauncher : LauncherFolder {
  ByteServer service;
  ByteServiceLauncher() { settings.apiPort = service.port; }
  std::string data(const std::string& name) const { return dataFolder() + "/" + name; }
  size_t fileRequests() {
    size_t count = 0;
    for (const SeenRequest& request : service.seen()) count += request.path != manifestPath;
    return count;
  }
};

// A server that sends the right next byte and closes, every time: each try gains a byte, which
// is no real progress, so the run ends once twice the client's time limit has passed.
TEST(HostileServer, AByteGainedPerTryEndsTheRunWithinItsBound) {
  ByteServiceLauncher launcher;
  const std::string content(64 * 1024, 'g');
  ByteAnswer oneByte;
  oneByte.dropAfter = 1;
  launcher.service.serve(manifestPath, manifestFor({{"art.mul", content}}));
  launcher.service.serve("/patch/art.mul", content, {oneByte});
  const auto start = std::chrono::steady_clock::now();
  const std::string output = probeUpdateOutput(launcher, 2000);
  // 4 seconds of tries 1 second apart, and the last try.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(
      output.rfind("Downloading art.mul...\nConnection lost; trying art.mul again in 1 s...\n", 0),
      0u)
      << output;
  EXPECT_NE(output.find("Error: "), std::string::npos) << output;
  EXPECT_EQ(output.find("checksum"), std::string::npos) << output;
  const std::string staged = readFile(launcher.data("art.mul.tmp"));
  EXPECT_GE(staged.size(), 3u);
  EXPECT_LT(staged.size(), 40u);
  EXPECT_EQ(content.compare(0, staged.size(), staged), 0);
  EXPECT_FALSE(fileExists(launcher.data("art.mul")));
}

// On a data folder of 32 MiB: a body without a plausible listed size is cut off at half the
// space there is, and a listed file larger than the space gets the disk-full error at once.
TEST(HostileServer, NoBodyFillsTheDisk) {
  const std::string body(48 * MiB, 'e');
  const struct {
    const char* what;
    std::string sizeMember;
    std::string error;  // words of the error the run ends with
    bool fetched;
  } cases[] = {
      {"no size listed", "", "checksum mismatch for art.mul", true},
      {"a size of 0", R"(,"size":0)", "checksum mismatch for art.mul", true},
      {"a size of 2^62", R"(,"size":4611686018427387904)", "checksum mismatch for art.mul", true},
      // The system's disk-full error for the staging file: "No space left on device" natively,
      // "Disk full" under Wine.
      {"a size larger than the disk", R"(,"size":50331648)", "art.mul.tmp: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteServiceLauncher launcher;
    SmallDisk disk(launcher.dataFolder(), 32 * MiB);
    if (!disk.mounted) GTEST_SKIP() << "no small disk can be mounted here";
    writeFile(launcher.data("hues.mul"), "hues");
    const std::uint64_t before = freeBytes(launcher.dataFolder());
    launcher.service.serve(manifestPath, manifestListing("art.mul", body, c.sizeMember));
    launcher.service.serve("/patch/art.mul", body);
    const std::string output = updateOutputOf(launcher);
    EXPECT_EQ(output.rfind("Downloading art.mul...\nError: ", 0), 0u) << output;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    if (!c.fetched) {
      EXPECT_TRUE(output.find("space") != std::string::npos ||
                  output.find("full") != std::string::npos)
          << output;
    }
    EXPECT_EQ(launcher.fileRequests(), c.fetched ? 1u : 0u);
    // Never more than half of it was taken, and all of it is given back.
    EXPECT_LT(launcher.service.bodyBytesSent.load(), 28 * MiB);
    EXPECT_EQ(freeBytes(launcher.dataFolder()), before);
    EXPECT_FALSE(fileExists(launcher.data("art.mul.tmp")));
    EXPECT_FALSE(fileExists(launcher.data("art.mul")));
  }
}

}  // namespace
