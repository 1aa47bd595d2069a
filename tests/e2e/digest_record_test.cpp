// The digest record beside the configuration: "1) Play" takes an unchanged file's digest from it,
// "3) Update game files" reads every file. Files are changed from outside the way players' tools
// change them: in place with the old time put back, as a copy that kept its times, a moment
// after the launcher looked, or later.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "scripted_server.h"

namespace {

namespace fs = std::filesystem;

const std::string manifestPath = "/patch/manifest.json";
const std::string recordName = "emberholt-digests.json";
const std::string upToDate = "Game files are up to date.\n";
const std::string replacedArt = "Downloading art.mul...\n1 game file(s) updated.\n";

struct FileTimes {
  // st_mtim is the modified time, which utimensat can set. st_ctim is the change time, which it
  // cannot set.
  struct timespec modified {};
  struct timespec changed {};
};

FileTimes timesOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
  return FileTimes{status.st_mtim, status.st_ctim};
}

void setModified(const std::string& path, struct timespec modified) {
  // Access and modified times both get the given value. The change time still moves to now.
  const struct timespec times[2] = {modified, modified};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

// A launcher folder whose settings name the scripted service; its ClassicUO does not start.
struct RecordLauncher : LauncherFolder {
  ScriptedServer service;

  // Pointing the settings at the scripted service's port sends every request the launcher makes to
  // it.
  RecordLauncher() { settings.apiPort = service.port; }
  std::string data(const std::string& name) const { return dataFolder() + "/" + name; }
  std::string record() const { return folder / recordName; }

  void publish(const std::vector<PatchFile>& files) {
    service.reply(manifestPath, {200, manifestFor(files)});
    for (const PatchFile& file : files) service.reply("/patch/" + file.name, {200, file.content});
  }
  // What the update printed, from the output of a run that answered the menu with the input and
  // ended with the given text.
  std::string updateOutput(const std::string& input, const std::string& after) {
    writeConfig();
    const RunResult result = run(input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const std::string out = withoutLineTails(result.out, "Could not start ClassicUO: ");
    const std::string start = bannerText() + menuText(true);
    // The output must begin with the banner and the menu and end with after. Only what lies
    // between is returned, such as the update's lines.
    if (out.rfind(start, 0) != 0 || out.size() < start.size() + after.size() ||
        out.compare(out.size() - after.size(), after.size(), after) != 0) {
      ADD_FAILURE() << "unexpected output: " << result.out;
      return result.out;
    }
    return out.substr(start.size(), out.size() - start.size() - after.size());
  }
  // Play answers "1" and then Enter at the closing prompt. Update answers "3" and ends back at the
  // menu.
  std::string play() { return updateOutput("1\n\n", "Press Enter to close the launcher.\n"); }
  std::string update() { return updateOutput("3\n", menuText(true)); }

  // The file as a tool that keeps times leaves it: new content in place, the old time back.
  void changeKeepingTime(const std::string& name, const std::string& content) {
    const FileTimes before = timesOf(data(name));
    writeFile(data(name), content);
    setModified(data(name), before.modified);
  }
  // Long untouched, so that a record made now may vouch for it.
  void age(const std::string& name) { setModified(data(name), {time(nullptr) - 3600, 123456789}); }
  nlohmann::json recorded() const { return nlohmann::json::parse(readFile(record())); }
  std::vector<std::string> recordedNames() const {
    const nlohmann::json record = recorded();
    std::vector<std::string> names;
    for (const auto& file : record.at("files")) names.push_back(file.at("name"));
    return names;
  }
};

const PatchFile art{"art.mul", "art one"};
const PatchFile map{"map.mul", "map one"};

TEST(DigestRecord, PlayTakesWhatTheRecordVouchesForAndUpdateReadsEveryFile) {
  RecordLauncher launcher;
  writeFile(launcher.data("art.mul"), art.content);
  writeFile(launcher.data("map.mul"), map.content);
  launcher.age("art.mul");
  launcher.age("map.mul");
  launcher.publish({art, map});
  // The first Play reads both aged files, finds them matching and records both.
  EXPECT_EQ(launcher.play(), upToDate);
  EXPECT_EQ(launcher.recordedNames(), (std::vector<std::string>{"art.mul", "map.mul"}));

  // Same size, the old time put back: the change time, which no such tool sets back, tells.
  launcher.changeKeepingTime("art.mul", "art two");
  EXPECT_EQ(launcher.play(), replacedArt);
  EXPECT_EQ(readFile(launcher.data("art.mul")), art.content);

  // A record that vouches for the file as it is now, whatever it holds, is what Play goes by;
  // Update reads the file.
  launcher.changeKeepingTime("map.mul", "map two");
  nlohmann::json record = launcher.recorded();
  const FileTimes now = timesOf(launcher.data("map.mul"));
  // Copies map.mul's current change time into its record entry, so the record matches the changed
  // file.
  for (auto& file : record.at("files")) {
    if (file.at("name") != "map.mul") continue;
    file["changed_seconds"] = now.changed.tv_sec;
    // Windows counts its times in steps of 100 nanoseconds.
    file["changed_nanoseconds"] =
        underWine() ? now.changed.tv_nsec / 100 * 100 : now.changed.tv_nsec;
  }
  writeFile(launcher.record(), record.dump(2));
  EXPECT_EQ(launcher.play(), upToDate);
  EXPECT_EQ(readFile(launcher.data("map.mul")), "map two");
  // Update reads the file despite the record, finds "map two" and downloads it again.
  EXPECT_EQ(launcher.update(), "Downloading map.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("map.mul")), map.content);
  EXPECT_TRUE(launcher.service.gzipOffered);
}

TEST(DigestRecord, FileChangedSinceTheRecordIsFoundByThePlay) {
  const struct {
    const char* change;
    void (*make)(RecordLauncher&);
  } cases[] = {
      {"at once after the launcher put it in place, its time put back",
       [](RecordLauncher& launcher) {
         writeFile(launcher.data("art.mul"), "art old");
         EXPECT_EQ(launcher.play(), replacedArt);
         launcher.changeKeepingTime("art.mul", "art two");
       }},
      {"after a wait, written in place",
       [](RecordLauncher& launcher) {
         writeFile(launcher.data("art.mul"), "art old");
         EXPECT_EQ(launcher.play(), replacedArt);
         // The rewrite comes seconds after the launcher's own write, so the file gets a modified
         // time of its own.
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         writeFile(launcher.data("art.mul"), "art two");
       }},
      {"in place, its time moved by a microsecond",
       [](RecordLauncher& launcher) {
         writeFile(launcher.data("art.mul"), art.content);
         launcher.age("art.mul");
         EXPECT_EQ(launcher.play(), upToDate);
         const FileTimes before = timesOf(launcher.data("art.mul"));
         writeFile(launcher.data("art.mul"), "art two");
         setModified(launcher.data("art.mul"),
                     {before.modified.tv_sec, before.modified.tv_nsec + 1000});
       }},
      {"long settled, then rewritten in place by cp --preserve=timestamps",
       [](RecordLauncher& launcher) {
         writeFile(launcher.data("art.mul"), art.content);
         launcher.age("art.mul");
         EXPECT_EQ(launcher.play(), upToDate);
         writeFile(launcher.data("copy"), "art two");
         // The copy gets art.mul's modified time, and cp with --preserve=timestamps keeps it while
         // writing content of the same size into art.mul.
         setModified(launcher.data("copy"), timesOf(launcher.data("art.mul")).modified);
         const RunResult copied = runProgram(
             {"cp", "--preserve=timestamps", launcher.data("copy"), launcher.data("art.mul")},
             RunOptions{});
         EXPECT_EQ(copied.exitStatus, 0) << copied.err;
       }},
      {"as a copy that kept size and times, renamed over it",
       [](RecordLauncher& launcher) {
         writeFile(launcher.data("art.mul"), art.content);
         launcher.age("art.mul");
         EXPECT_EQ(launcher.play(), upToDate);
         writeFile(launcher.data("copy"), "art two");
         setModified(launcher.data("copy"), timesOf(launcher.data("art.mul")).modified);
         // The rename puts a different file of the same size and modified time in art.mul's place.
         fs::rename(launcher.data("copy"), launcher.data("art.mul"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    RecordLauncher launcher;
    launcher.publish({art});
    c.make(launcher);
    // In each case the next Play must notice the change and download art.mul again.
    EXPECT_EQ(launcher.play(), replacedArt);
    EXPECT_EQ(readFile(launcher.data("art.mul")), art.content);
  }
}

TEST(DigestRecord, DamagedOrForeignRecordCountsAsEmptyAndIsWrittenAnew) {
  const struct {
    const char* damage;
    std::string (*make)(const std::string& intact, const std::string& otherFolder);
  } cases[] = {
      {"empty", [](const std::string&, const std::string&) { return std::string(); }},
      {"not JSON", [](const std::string&, const std::string&) { return std::string("\x01zz"); }},
      {"cut short", [](const std::string& intact,
                       const std::string&) { return intact.substr(0, intact.size() / 2); }},
      {"an array", [](const std::string&, const std::string&) { return std::string("[]"); }},
      {"of another format",
       [](const std::string& intact, const std::string&) {
         nlohmann::json record = nlohmann::json::parse(intact);
         record["format"] = "emberholt-digests 2";
         return record.dump();
       }},
      {"of another data folder",
       [](const std::string& intact, const std::string& otherFolder) {
         nlohmann::json record = nlohmann::json::parse(intact);
         record["data_folder"] = otherFolder;
         return record.dump();
       }},
      {"with a digest of the wrong form",
       [](const std::string& intact, const std::string&) {
         nlohmann::json record = nlohmann::json::parse(intact);
         record["files"][0]["sha256"] = "00";
         return record.dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    RecordLauncher launcher;
    writeFile(launcher.data("art.mul"), art.content);
    launcher.age("art.mul");
    launcher.publish({art});
    EXPECT_EQ(launcher.play(), upToDate);
    launcher.changeKeepingTime("art.mul", "art two");
    // Another data folder with the same files: its record must not speak for this one.
    const std::string otherFolder = launcherPath(launcher.folder / "other");
    // The damaged record is built from the intact one that the first Play wrote.
    writeFile(launcher.record(), c.make(readFile(launcher.record()), otherFolder));
    // The change is found because the damaged record vouches for no file.
    EXPECT_EQ(launcher.play(), replacedArt);
    EXPECT_EQ(readFile(launcher.data("art.mul")), art.content);
    EXPECT_EQ(launcher.recordedNames(), std::vector<std::string>{"art.mul"});
    EXPECT_EQ(launcher.recorded().at("data_folder"), launcher.settings.uoPath);
    // The record's .tmp companion must not remain after the new record is written.
    EXPECT_FALSE(fileExists(launcher.record() + ".tmp"));
  }
}

TEST(DigestRecord, RecordThatCannotBeWrittenChangesNothingElse) {
  RecordLauncher launcher;
  // A folder with content inside at the record's path means the record cannot be written. Play
  // still updates the file and then finds it up to date.
  makeFolders(launcher.record() + "/inner");
  writeFile(launcher.data("art.mul"), "art old");
  launcher.publish({art});
  EXPECT_EQ(launcher.play(), replacedArt);
  EXPECT_EQ(launcher.play(), upToDate);
  EXPECT_TRUE(fileExists(launcher.record() + "/inner"));
}

TEST(DigestRecord, NamesOnlyListedFilesThatCouldBeRead) {
  RecordLauncher launcher;
  writeFile(launcher.data("art.mul"), art.content);
  writeFile(launcher.data("map.mul"), map.content);
  // The manifest also lists sub/x.mul, a..b.mul and gone.mul with an empty digest. None of them is
  // in the folder, and the record must name only art.mul and map.mul.
  std::string manifest = manifestFor({art, map, {"sub/x.mul", "x"}, {"a..b.mul", "x"}});
  manifest.insert(manifest.rfind(']'), R"(,{"name":"gone.mul","sha256":""})");
  launcher.service.reply(manifestPath, {200, manifest});
  EXPECT_EQ(launcher.play(), upToDate);
  EXPECT_EQ(launcher.recordedNames(), (std::vector<std::string>{"art.mul", "map.mul"}));
  // With only map.mul published, the record drops art.mul.
  launcher.publish({map});
  EXPECT_EQ(launcher.play(), upToDate);
  EXPECT_EQ(launcher.recordedNames(), std::vector<std::string>{"map.mul"});
  launcher.publish({art});
  // Update also rewrites the record to hold only the published file.
  EXPECT_EQ(launcher.update(), upToDate);
  EXPECT_EQ(launcher.recordedNames(), std::vector<std::string>{"art.mul"});
}

}  // namespace
