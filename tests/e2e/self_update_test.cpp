// A launcher built with a launcher key keeping itself up to date: an older launcher replaced by a
// newer one in the same console, every kind of record refused with the old launcher untouched, a
// slow record that does not hold the menu back, and a new launcher that fails its first start put
// back and never taken again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "held_file.h"
#include "scripted_server.h"

namespace {

const std::string recordPath = "/patch/launcher.json";
const std::string signaturePath = "/patch/launcher.json.sig";

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool updatesToANewerLauncher() {
  return selfUpdatingLauncher() && !environmentValue("EMBERHOLT_NEXT_LAUNCHER").empty();
}

std::string releaseName(int serial) {
  return "launcher-" + std::to_string(serial) + (underWine() ? ".exe" : "");
}

// What "emberholt-shard publish --launcher" writes for the program: record, signature and the
// program under its release name.
struct Release {
  std::string record;
  std::string signature;
  std::string program;
  std::string name;
};

Release publishRelease(const std::string& program, int serial, const std::string& key,
                       const std::vector<std::string>& more = {}) {
  TempFolder patch;
  TempFolder scratch;
  const std::string named = scratch / (underWine() ? "next.exe" : "next");
  writeFile(named, readFile(program));
  std::vector<std::string> argv = {EMBERHOLT_SHARD_EXE,
                                   "publish",
                                   patch.path,
                                   "--launcher",
                                   named,
                                   "--launcher-version",
                                   "1.0." + std::to_string(serial),
                                   "--launcher-serial",
                                   std::to_string(serial),
                                   "--launcher-key",
                                   key};
  argv.insert(argv.end(), more.begin(), more.end());
  const RunResult published = runProgram(argv, RunOptions{});
  EXPECT_EQ(published.exitStatus, 0) << published.err;
  Release release;
  release.name = releaseName(serial);
  release.record = readFile(patch / "launcher.json");
  release.signature = readFile(patch / "launcher.json.sig");
  release.program = readFile(patch / release.name);
  // Never a game file.
  EXPECT_EQ(readFile(patch / "manifest.json").find("launcher"), std::string::npos);
  return release;
}

std::string otherKey(const TempFolder& folder) {
  const std::string key = folder / "other-key.pem";
  EXPECT_EQ(
      runProgram({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key},
                 RunOptions{})
          .exitStatus,
      0);
  return key;
}

struct UpdatingLauncher : LauncherFolder {
  ScriptedServer service{testCertificate("good.pem"), testCertificate("good.key")};

  UpdatingLauncher() {
    settings.server = "localhost";
    settings.apiPort = service.port;
  }
  std::string program() const { return folder / launcherFileName(); }
  void offer(const Release& release) {
    service.reply(recordPath, {200, release.record});
    service.reply(signaturePath, {200, release.signature});
    service.reply("/patch/" + release.name, {200, release.program});
  }
  RunResult start(int timeoutSeconds = 120) {
    writeConfig();
    RunOptions options = trustingTheTestAuthority(withInput(""));
    options.timeoutSeconds = timeoutSeconds;
    return run(options);
  }
};

const std::string checkFailedLine = launcherCheckFailedText + " ";

}  // namespace

TEST(SelfUpdate, AnOlderLauncherUpdatesToTheNewerOneInTheSameConsole) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(next);
  const RunResult first = launcher.start();
  EXPECT_EQ(first.exitStatus, 0);
  // The old banner, the one line, then the new launcher's banner and menu, in one stream.
  EXPECT_EQ(first.out, bannerText() + "The launcher was updated to 1.0.2; restarting...\n" +
                           bannerText() + menuText(true));
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
  // The new launcher found the record no newer than itself and asked nothing more.
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + recordPath, "GET " + signaturePath,
                                      "GET /patch/" + next.name}));

  // The next start removes the old file and shows the menu at once.
  const RunResult second = launcher.start();
  EXPECT_EQ(second.out, bannerText() + menuText(true));
  EXPECT_FALSE(fileExists(launcher.program() + ".old"));
  EXPECT_FALSE(fileExists(launcher.program() + ".new"));
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
}

TEST(SelfUpdate, RefusedRecordsLeaveTheOldLauncherAndShowTheMenu) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const std::string key = environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY");
  const std::string nextProgram = environmentValue("EMBERHOLT_NEXT_LAUNCHER");
  TempFolder keys;
  const Release good = publishRelease(nextProgram, 2, key);
  const Release forged = publishRelease(nextProgram, 2, otherKey(keys));
  const Release expired = publishRelease(nextProgram, 2, key, {"--launcher-expires", "1000000"});
  const Release notNewer = publishRelease(nextProgram, 1, key);
  Release changed = good;
  changed.record[changed.record.find("1.0.2")] = '7';
  Release truncated = good;
  truncated.signature.pop_back();
  Release otherBytes = good;
  otherBytes.program[otherBytes.program.size() / 2] ^= 1;
  const struct {
    const char* what;
    Release release;
    std::string line;                 // after the banner; empty for none
    std::string acceptedBefore = "";  // a state file from an earlier run
  } cases[] = {
      {"a signature by another key", forged,
       checkFailedLine + "launcher record signature is not valid\n"},
      {"the record changed by one byte", changed,
       checkFailedLine + "launcher record signature is not valid\n"},
      {"a truncated signature", truncated,
       checkFailedLine + "launcher record signature is not valid\n"},
      {"an expired record", expired, checkFailedLine + "launcher record has expired\n"},
      {"a record no newer than this launcher", notNewer, ""},
      {"a replayed older record", good,
       checkFailedLine + "launcher record is older than one already accepted\n",
       R"({"acceptedSerial": 5})"},
      {"other bytes than the record's digest", otherBytes,
       "The launcher could not be updated: checksum mismatch for " + good.name + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatingLauncher launcher;
    launcher.offer(c.release);
    if (!c.acceptedBefore.empty())
      writeFile(launcher.folder / "emberholt-update.json", c.acceptedBefore);
    const RunResult result = launcher.start();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, bannerText() + c.line + menuText(true));
    EXPECT_TRUE(readFile(launcher.program()) == readFile(environmentValue("EMBERHOLT_LAUNCHER")));
    for (const char* suffix : {".new", ".old", ".failed"}) {
      EXPECT_FALSE(fileExists(launcher.program() + suffix)) << suffix;
    }
  }

  // Missing pieces: no record is no line at all; a record without its signature is one.
  UpdatingLauncher none;
  EXPECT_EQ(none.start().out, bannerText() + menuText(true));
  UpdatingLauncher unsigned_;
  unsigned_.service.reply(recordPath, {200, good.record});
  const RunResult swedish = [&] {
    unsigned_.settings.english = false;
    return unsigned_.start();
  }();
  EXPECT_EQ(swedish.out, bannerText() +
                             "Kunde inte leta efter en ny launcher: HTTP status 404 for "
                             "/patch/launcher.json.sig\n" +
                             menuText(false));
}

namespace {

// A Wine prefix of the user's own at PATH, holding the test run's prefix (and so its trust in the
// test authority): its files are links to those, its registry and its folders copies.
void copyWinePrefix(const std::string& path) {
  const std::string script =
      "set -e; cp -rs \"$1/drive_c\" \"$2/drive_c\"; cp \"$1\"/*.reg \"$1/.update-timestamp\" "
      "\"$2/\"; mkdir \"$2/dosdevices\"; ln -s ../drive_c \"$2/dosdevices/c:\"; "
      "ln -s / \"$2/dosdevices/z:\"";
  makeFolders(path);
  const RunResult copied =
      runProgram({"sh", "-c", script, "sh", environmentValue("WINEPREFIX"), path}, RunOptions{});
  ASSERT_EQ(copied.exitStatus, 0) << copied.err;
}

// The running wineserver keeps the registry in memory and writes it out only now and then, so
// the copied prefix may lack the test authority's trust: the trusted roots are taken from the
// running server and put in the copy at HOME/prefix, as its owner.
void takeTheTrustedRoots(const TempFolder& home, const std::vector<std::string>& asOwner) {
  const std::string roots = home / "roots.reg";
  const std::string store = "HKLM\\Software\\Microsoft\\SystemCertificates\\ROOT";
  const RunResult exported =
      runProgram({"wine", "reg", "export", store, launcherPath(roots), "/y"}, RunOptions{});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  chmod(roots.c_str(), 0644);
  std::vector<std::string> import = asOwner;
  import.insert(import.end(), {"wine", "reg", "import", launcherPath(roots)});
  RunOptions prefix;
  prefix.environment["HOME"] = home.path;
  prefix.environment["WINEPREFIX"] = home / "prefix";
  const RunResult imported = runProgram(import, prefix);
  ASSERT_EQ(imported.exitStatus, 0) << imported.err;
}

// Starts the launcher in its folder as a player who cannot write there. Root writes whatever a
// folder's mode says, so a test run as root starts the launcher as "nobody", for whom the folder
// is readable and not writable, with a home (and under Wine a prefix) of its own; another user
// has the folder's write permission taken away.
RunResult startInAFolderThatCannotBeWritten(const UpdatingLauncher& launcher) {
  launcher.writeConfig();
  // The copy of the launcher is put in place while the folder can still be written.
  std::filesystem::copy_file(environmentValue("EMBERHOLT_LAUNCHER"), launcher.program());
  RunOptions options = trustingTheTestAuthority(withInput(""));
  const std::string folder = launcher.folder.path;
  if (geteuid() != 0) {
    chmod(folder.c_str(), 0555);
    const RunResult result = launcher.run(options);
    chmod(folder.c_str(), 0700);
    return result;
  }
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody");
  const std::string user = std::to_string(nobody->pw_uid);
  const std::string group = std::to_string(nobody->pw_gid);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=" + user, "--regid=" + group,
                                             "--clear-groups", "--"};
  TempFolder home;
  options.environment["HOME"] = home.path;
  if (underWine()) {
    copyWinePrefix(home / "prefix");
    options.environment["WINEPREFIX"] = home / "prefix";
  } else {
    // The build's folders may be closed to other users.
    writeFile(home / "ca.pem", readFile(testCertificate("ca.pem")));
    options.environment["SSL_CERT_FILE"] = home / "ca.pem";
  }
  EXPECT_EQ(
      runProgram({"chown", "-R", "-h", user + ":" + group, home.path}, RunOptions{}).exitStatus, 0);
  chmod(home.path.c_str(), 0755);
  chmod(folder.c_str(), 0755);
  if (underWine()) takeTheTrustedRoots(home, asNobody);
  options.startedThrough = asNobody;
  const RunResult result = launcher.run(options);
  if (underWine()) {
    std::vector<std::string> stop = asNobody;
    stop.insert(stop.end(), {"wineserver", "-k"});
    RunOptions prefix;
    prefix.environment["WINEPREFIX"] = home / "prefix";
    runProgram(stop, prefix);
  }
  return result;
}

}  // namespace

// A launcher in a folder the player cannot write (under Program Files, say) takes a newer record
// but leaves itself as it is, with one line that says why.
TEST(SelfUpdate, AFolderThatCannotBeWrittenKeepsTheOldLauncher) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(next);
  const RunResult result = startInAFolderThatCannotBeWritten(launcher);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            bannerText() +
                "The launcher's folder cannot be written, so the launcher was not updated.\n" +
                menuText(true))
      << result.err;
  EXPECT_TRUE(readFile(launcher.program()) == readFile(environmentValue("EMBERHOLT_LAUNCHER")));
  for (const char* left : {".new", ".old", ".failed"}) {
    EXPECT_FALSE(fileExists(launcher.program() + left)) << left;
  }
  EXPECT_FALSE(fileExists(launcher.folder / "emberholt-update.json"));
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + recordPath, "GET " + signaturePath}));
}

TEST(SelfUpdate, ASlowRecordDoesNotHoldTheMenuBackPastItsDeadline) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release good = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(good);
  ScriptedReply trickled{200, good.record};
  trickled.pausePerByte = std::chrono::milliseconds(200);  // a minute for the whole record
  launcher.service.reply(recordPath, trickled);
  const auto begun = std::chrono::steady_clock::now();
  const RunResult result = launcher.start();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_EQ(result.out.rfind(bannerText() + checkFailedLine, 0), 0u) << result.out;
  const std::string menu = menuText(true);
  EXPECT_EQ(result.out.compare(result.out.size() - menu.size(), menu.size(), menu), 0)
      << result.out;
  EXPECT_TRUE(readFile(launcher.program()) == readFile(environmentValue("EMBERHOLT_LAUNCHER")));
}

// A start cut short in the middle of the new launcher's download leaves a beginning of it beside
// the program, and the journal with its serial taken: the next start updates at once. This
// service, as some do, answers the request for the rest with status 200 and only the rest's bytes
// (and a Content-Range that says so), which must not be taken for the whole launcher.
TEST(SelfUpdate, ADownloadCutShortByACrashUpdatesAtTheNextStart) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(next);
  writeFile(launcher.folder / "emberholt-update.json",
            R"({"acceptedSerial": 2, "failedDigests": [], "newDigest": "", "stage": ""})");
  writeFile(launcher.program() + ".new", next.program.substr(0, next.program.size() / 3));
  const RunResult result = launcher.start();
  EXPECT_EQ(result.out, bannerText() + "The launcher was updated to 1.0.2; restarting...\n" +
                            bannerText() + menuText(true))
      << result.err;
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
  EXPECT_FALSE(fileExists(launcher.program() + ".new"));
}

// A new launcher that ends before it has shown that it runs on its first start (here a program
// that is no launcher at all) is put aside, the old one put back, and its digest never taken again.
TEST(SelfUpdate, ANewLauncherThatFailsItsFirstStartIsRolledBackAndNotTriedAgain) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release failing = publishRelease(environmentValue("EMBERHOLT_FAKE_CLASSICUO"), 2,
                                         environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(failing);
  const RunResult first = launcher.start();
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, bannerText() + "The launcher was updated to 1.0.2; restarting...\n" +
                           "The new launcher did not start; the previous one was put back.\n" +
                           menuText(true));
  EXPECT_TRUE(readFile(launcher.program()) == readFile(environmentValue("EMBERHOLT_LAUNCHER")));

  const RunResult second = launcher.start();
  EXPECT_EQ(second.out, bannerText() + menuText(true));
  EXPECT_TRUE(readFile(launcher.program()) == readFile(environmentValue("EMBERHOLT_LAUNCHER")));
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + recordPath, "GET " + signaturePath,
                                      "GET /patch/" + failing.name, "GET " + recordPath,
                                      "GET " + signaturePath}));
}

// A working new launcher that the player leaves at a question of its first start (here the game
// folder was taken away while it downloaded, and the player gives none) has shown that it runs:
// it stays, and the next start goes on with it.
TEST(SelfUpdate, ANewLauncherLeftAtAQuestionOfItsFirstStartStays) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  const Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(next);
  const std::string marker = launcher.dataFolder() + "/hues.mul";
  ScriptedReply program{200, next.program};
  program.beforeReply = [&marker] { std::filesystem::remove(marker); };
  launcher.service.reply("/patch/" + next.name, program);
  const RunResult first = launcher.start();
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out,
            bannerText() + "The launcher was updated to 1.0.2; restarting...\n" + bannerText() +
                "Where is Ultima Online Classic installed? (the folder with hues.mul): ");
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
  EXPECT_FALSE(fileExists(launcher.program() + ".failed"));

  writeFile(marker, "hues");
  const RunResult second = launcher.start();
  EXPECT_EQ(second.out, bannerText() + menuText(true));
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
  EXPECT_FALSE(fileExists(launcher.program() + ".old"));
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + recordPath, "GET " + signaturePath,
                                      "GET /patch/" + next.name, "GET " + recordPath,
                                      "GET " + signaturePath}));
}

// A scanner that opens the verified new launcher as soon as it is there, sharing it for reading
// and writing but not renaming, holds the swap back only until it lets go.
TEST(SelfUpdate, ANewLauncherHeldByAScannerIsSwappedInOnceTheScannerLetsGo) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  if (!underWine()) GTEST_SKIP() << "sharing modes are Windows's";
  const Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                      environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));
  UpdatingLauncher launcher;
  launcher.offer(next);
  // Downloaded whole by an earlier start: this one takes it as it is.
  writeFile(launcher.program() + ".new", next.program);
  TempFolder scratch;
  HeldFile scanner(launcher.program() + ".new", scratch, "scanner");
  std::thread letGoLater([&scanner] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    scanner.letGo();
  });
  const RunResult result = launcher.start();
  letGoLater.join();
  EXPECT_EQ(result.out, bannerText() + "The launcher was updated to 1.0.2; restarting...\n" +
                            bannerText() + menuText(true));
  EXPECT_TRUE(readFile(launcher.program()) == next.program);
  EXPECT_EQ(launcher.service.seen(),
            (std::vector<std::string>{"GET " + recordPath, "GET " + signaturePath}));
}

// ---- the crash matrix over the update ----

namespace {

std::string faultyLauncher() {
  const std::string path = environmentValue("EMBERHOLT_FAULTY_LAUNCHER");
  return !path.empty() && fileExists(path) ? path : "";
}

// The test copy of the launcher as the older launcher, the newer one offered.
struct SwapScene : UpdatingLauncher {
  std::string faulty = faultyLauncher();
  std::string programName = std::filesystem::path(faulty).filename().string();
  Release next = publishRelease(environmentValue("EMBERHOLT_NEXT_LAUNCHER"), 2,
                                environmentValue("EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY"));

  SwapScene() { offer(next); }
  std::string programPath() const { return folder / programName; }
  // The older launcher back in place, and nothing of an update beside it.
  void reset() const {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(programName, 0) == 0 || name.rfind("emberholt-update.json", 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
    writeConfig();
  }
  RunResult startFaulty(std::map<std::string, std::string> environment) const {
    RunOptions options = trustingTheTestAuthority(withInput(""));
    options.executable = faulty;
    for (auto& [name, value] : environment) options.environment[name] = value;
    return run(options);
  }
};

// The numbers of the run's file-system calls that belong to the update, from the first on its
// state file after the folders are settled, as the test copy numbers them: every one but the pieces
// of the download past its first two, which are the same call over and over. Among them the swap's
// one call (ReplaceFileW, or the hard link that comes before the one rename natively) and the call
// after it.
std::vector<int> callsOfTheUpdate(const SwapScene& scene) {
  scene.reset();
  const RunResult traced = scene.startFaulty({{"EMBERHOLT_FAULT_TRACE", "on"}});
  std::vector<int> calls;
  int pieces = 0;
  std::ptrdiff_t swapCall = -1;  // none seen
  size_t start = 0;
  for (size_t end; (end = traced.err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = traced.err.substr(start, end - start);
    if (line.rfind("call ", 0) != 0) continue;
    // The journal is read before the questions about the folders, whose calls (on the folders'
    // marker files and the configuration they save) are the dialogue's: the update's calls go on
    // after the configuration's last one.
    if (line.find("emberholt.json") != std::string::npos) {
      calls.clear();
      pieces = 0;
      swapCall = -1;
      continue;
    }
    if (calls.empty() && line.find("emberholt-update.json") == std::string::npos) continue;
    const bool piece = (line.find(": write ") != std::string::npos ||
                        line.find(": writeback ") != std::string::npos) &&
                       line.find(".new") != std::string::npos;
    if (piece && ++pieces > 2) continue;
    if (line.find(underWine() ? ": replace " : ": link ") != std::string::npos) {
      swapCall = static_cast<std::ptrdiff_t>(calls.size());
    }
    calls.push_back(std::stoi(line.substr(5)));
  }
  EXPECT_FALSE(calls.empty()) << "no call on the update's state file:\n" << traced.err;
  EXPECT_TRUE(swapCall >= 0 && static_cast<size_t>(swapCall) + 1 < calls.size())
      << "no swap's call, or none after it:\n"
      << traced.err;
  return calls;
}

bool endsWithMenu(const std::string& out) {
  const std::string menu = menuText(true);
  return out.size() >= menu.size() && out.compare(out.size() - menu.size(), menu.size(), menu) == 0;
}

void walkTheUpdate(const std::string& fault) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  if (faultyLauncher().empty()) GTEST_SKIP() << "no test copy of the launcher";
  SwapScene scene;
  const std::vector<int> calls = callsOfTheUpdate(scene);
  for (const int call : calls) {
    scene.reset();
    const RunResult stopped = scene.startFaulty(
        {{"EMBERHOLT_FAULT_AT", std::to_string(call)}, {"EMBERHOLT_FAULT", fault}});
    const size_t marker = stopped.err.find("fault " + fault + " at call ");
    ASSERT_NE(marker, std::string::npos) << call << "\n" << stopped.err;
    const std::string context = stopped.err.substr(marker, stopped.err.find('\n', marker) - marker);
    // A failure, unlike a crash, still ends at the menu of one launcher or the other.
    if (fault != "crash") {
      EXPECT_TRUE(endsWithMenu(stopped.out)) << context << "\n" << stopped.out;
    }
    // The program's name holds a launcher that starts and ends at its menu; within two more
    // starts the newer launcher is in place.
    std::string repairs;
    for (int start = 0; start < 2 && readFile(scene.programPath()) != scene.next.program; ++start) {
      ASSERT_TRUE(fileExists(scene.programPath())) << context;
      RunOptions normal = trustingTheTestAuthority(withInput(""));
      normal.executable = scene.faulty;
      const RunResult repair = scene.run(normal);
      EXPECT_TRUE(endsWithMenu(repair.out)) << context << "\n" << repair.out;
      repairs += repair.out + repair.err;
    }
    EXPECT_TRUE(readFile(scene.programPath()) == scene.next.program) << context << "\n" << repairs;
  }
}

}  // namespace

// The swap's one call stopped where Windows says that it may stop: the running launcher's file
// under the previous name, the new one under its own and the program's name empty. The running
// launcher is put back under its name, the swap then made in two renames, and the newer one starts.
TEST(SelfUpdate, AReplaceThatStopsHalfwayPutsTheLauncherBackBeforeItSwapsAgain) {
  if (!updatesToANewerLauncher()) GTEST_SKIP() << "needs a launcher built with a launcher key";
  if (!underWine()) GTEST_SKIP() << "ReplaceFileW is Windows's";
  if (faultyLauncher().empty()) GTEST_SKIP() << "no test copy of the launcher";
  SwapScene scene;
  scene.reset();
  const RunResult traced = scene.startFaulty({{"EMBERHOLT_FAULT_TRACE", "on"}});
  const size_t replace = traced.err.find(": replace ");
  ASSERT_NE(replace, std::string::npos) << traced.err;
  const size_t number = traced.err.rfind("call ", replace) + 5;
  const std::string call = traced.err.substr(number, replace - number);
  scene.reset();
  const RunResult stopped =
      scene.startFaulty({{"EMBERHOLT_FAULT_AT", call}, {"EMBERHOLT_FAULT", "partway"}});
  EXPECT_NE(stopped.err.find("fault partway at call " + call + ": replace "), std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.out, bannerText() + "The launcher was updated to 1.0.2; restarting...\n" +
                             bannerText() + menuText(true));
  EXPECT_TRUE(readFile(scene.programPath()) == scene.next.program);
  EXPECT_TRUE(readFile(scene.programPath() + ".old") == readFile(scene.faulty));
}

TEST(SelfUpdate, CrashAtEveryCallOfTheUpdate) {
  walkTheUpdate("crash");
}

TEST(SelfUpdate, FailureAtEveryCallOfTheUpdate) {
  walkTheUpdate("io");
}
