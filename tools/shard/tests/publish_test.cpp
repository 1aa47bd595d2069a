// "emberholt-shard publish" as an operator runs it: the real binary over a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sample_data.h"
#include "shard_process.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string nameSkipped = "the launcher skips such names";
const std::string nameOfBackups = "the launcher's backups and staging files end in .orig and .tmp";
const std::string nameOfLauncher = "the launcher's own files have this name";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Publish's lines for the names that players see come, go or change.
std::string noted(const std::string& word, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += word + " \"" + name + "\"\n";
  return text;
}
std::string addedNames(const std::vector<std::string>& names) {
  return noted("added", names);
}
std::string changedNames(const std::vector<std::string>& names) {
  return noted("changed", names);
}

struct stat statusOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status;
}

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    base = makeTemporaryFolder();
    folder = base + "/patch";
    fs::create_directories(folder);
  }
  void TearDown() override { removeFolder(base); }

  std::string path(const std::string& name) const { return folder + "/" + name; }
  // Modified an hour ago, long enough for the record to trust what it learns about the file.
  void writeOld(const std::string& name, const std::string& content) const {
    writeFile(path(name), content);
    setModified(name, ::time(nullptr) - 3600);
  }
  void setModified(const std::string& name, time_t seconds) const {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path(name).c_str(), times, 0);
  }
  CommandResult publish(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> arguments{"publish", folder};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runShardCommand(arguments);
  }
  // Runs publish and expects it to go through with this summary and no warnings.
  void expectPublished(const std::string& summary, const std::vector<std::string>& options = {}) {
    CommandResult result = publish(options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, summary);
  }
  json manifest() const { return json::parse(readFile(path("manifest.json"))); }
  std::map<std::string, std::string> listedDigests() const {
    std::map<std::string, std::string> digests;
    const json listed = manifest();
    for (const json& entry : listed.at("files")) digests[entry.at("name")] = entry.at("sha256");
    return digests;
  }
  std::vector<std::string> listedNames() const {
    std::vector<std::string> names;
    const json listed = manifest();
    for (const json& entry : listed.at("files")) names.push_back(entry.at("name"));
    return names;
  }
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
    }
    return found;
  }

  std::string base;
  std::string folder;
};

TEST_F(Publish, ManifestListsTheFilesInByteOrderAsTheServiceDoes) {
  const std::map<std::string, std::string> files{{"hues.mul", sampleBytes(300000)},
                                                 {"B.mul", "b"},
                                                 {"_x.mul", "x"},
                                                 {"a.mul", "a"},
                                                 {"\xc3\xa5.mul", "å"},
                                                 {"empty.mul", ""}};
  for (const auto& [name, content] : files) writeFile(path(name), content);
  fs::create_directories(path("sub"));
  writeFile(path("sub/inner.mul"), "inside a sub-folder");
  writeFile(path("manifest.json"), "an old manifest");

  const std::vector<std::string> sorted{"B.mul",     "_x.mul",   "a.mul",
                                        "empty.mul", "hues.mul", "\xc3\xa5.mul"};
  expectPublished(addedNames(sorted) + "published 6 files: 6 hashed, 0 unchanged\n");
  EXPECT_EQ(listedNames(), sorted);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  const std::map<std::string, std::string> expected = sha256sumOf(folder, names);
  ASSERT_EQ(expected.size(), files.size());
  EXPECT_EQ(listedDigests(), expected);
  const json listed = manifest();
  for (const json& entry : listed.at("files")) {
    EXPECT_EQ(entry.at("size"), files.at(entry.at("name")).size()) << entry;
  }
  EXPECT_EQ(statusOf(path("manifest.json")).st_mode & 0777, 0644u);
  EXPECT_TRUE(temporaryFiles().empty());
  // The record lies beside the folder; inside it there is nothing new but the manifest.
  EXPECT_TRUE(fs::exists(base + "/patch-publish.json"));
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), {})),
            files.size() + 2);

  Result<ShardProcess> shard = startShard({"--root", folder, "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  httplib::Client client("127.0.0.1", shard.value.port);
  httplib::Result served = client.Get("/patch/manifest.json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, readFile(path("manifest.json")));
  EXPECT_TRUE(stopShard(shard.value));
}

TEST_F(Publish, NamesTheLauncherCannotUseAreLeftOutWithAWarning) {
  struct LeftOut {
    std::string name;
    std::string reason;
    std::string shown;  // as the warning quotes it, when that differs from the name
  };
  const std::vector<LeftOut> cases{
      {"CON", nameSkipped, ""},
      {"com1.mul", nameSkipped, ""},
      {"a..b.mul", nameSkipped, ""},
      {"x:y.mul", nameSkipped, ""},
      {"star*.mul", nameSkipped, ""},
      {"trail.", nameSkipped, ""},
      {"ctl\x01.mul", nameSkipped, "ctl\\u0001.mul"},
      {"del\x7f.mul", nameSkipped, ""},
      {"\xff.mul", nameSkipped, "\xef\xbf\xbd.mul"},
      {"hues.mul.orig", nameOfBackups, ""},
      {"art.TMP", nameOfBackups, ""},
      {"Emberholt.JSON", nameOfLauncher, ""},
      {"emberholt.exe", nameOfLauncher, ""},
      {"sundermere.json", nameOfLauncher, ""},
      {"Emberholt-Manifest-Serial.json", nameOfLauncher, ""},
  };
  // The launcher escapes these in the download address, so they are published.
  const std::vector<std::string> published{"50%.mul", "a b.mul", "hues.mul", "no#1.mul"};
  for (const std::string& name : published) writeFile(path(name), "published");
  for (const LeftOut& c : cases) writeFile(path(c.name), "left out");
  fs::create_directories(path("sub"));

  CommandResult result = publish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, addedNames(published) + "published 4 files: 4 hashed, 0 unchanged\n");
  EXPECT_EQ(listedNames(), published);
  const std::vector<std::string> warnings = lines(result.err);
  EXPECT_EQ(warnings.size(), cases.size()) << result.err;
  for (const LeftOut& c : cases) {
    const std::string shown = c.shown.empty() ? c.name : c.shown;
    const std::string line = "emberholt-shard publish: left out \"" + shown + "\": " + c.reason;
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), line), warnings.end()) << line;
  }
}

// What launchers without a manifest key skip is published for those with one, with a warning by
// the launcher's own rule.
TEST_F(Publish, NamesThatOnlySignedLaunchersWriteArePublishedWithAWarning) {
  const std::string code =
      "launchers built without a manifest key skip names that run code (sign the manifest with "
      "--sign-key for launchers built with the key)";
  const std::string settings =
      "launchers built without a manifest key skip it where the data folder is ClassicUO's folder";
  const struct {
    std::string name;
    std::string reason;
  } warned[] = {
      {"ClassicUO.exe", code},
      {"Lib.DLL", code},
      {"run.ps1", code},
      {"x.lnk", code},
      {"ClassicUO.exe.config", code},
      {"Settings.json", settings},
  };
  std::vector<std::string> published{"hues.mul"};
  writeFile(path("hues.mul"), "hues");
  writeFile(path("Emberholt-Digests.json"), "own");
  for (const auto& c : warned) {
    writeFile(path(c.name), "code");
    published.push_back(c.name);
  }
  std::sort(published.begin(), published.end());

  CommandResult result = publish();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, addedNames(published) + "published 7 files: 7 hashed, 0 unchanged\n");
  EXPECT_EQ(listedNames(), published);
  const std::vector<std::string> warnings = lines(result.err);
  EXPECT_EQ(warnings.size(), std::size(warned) + 1) << result.err;
  const auto warns = [&warnings](const std::string& line) {
    return std::find(warnings.begin(), warnings.end(), line) != warnings.end();
  };
  EXPECT_TRUE(
      warns("emberholt-shard publish: left out \"Emberholt-Digests.json\": " + nameOfLauncher))
      << result.err;
  for (const auto& c : warned) {
    const std::string line =
        "emberholt-shard publish: published \"" + c.name + "\", but " + c.reason;
    EXPECT_TRUE(warns(line)) << line << "\n" << result.err;
  }
}

TEST_F(Publish, TheRecordSparesFilesThatKeptSizeTimeAndInode) {
  for (const char* name : {"a.mul", "b.mul", "c.mul"}) writeOld(name, "four");
  expectPublished(addedNames({"a.mul", "b.mul", "c.mul"}) +
                  "published 3 files: 3 hashed, 0 unchanged\n");
  expectPublished("published 3 files: 0 hashed, 3 unchanged\n");

  // b.mul replaced by a copy that kept its size and time: only the inode tells it apart.
  const struct stat old = statusOf(path("b.mul"));
  writeFile(path("b.new"), "FOUR");
  timespec times[2] = {old.st_mtim, old.st_mtim};
  ::utimensat(AT_FDCWD, path("b.new").c_str(), times, 0);
  fs::rename(path("b.new"), path("b.mul"));
  // c.mul rewritten in place, with a time of its own.
  writeFile(path("c.mul"), "4444");
  setModified("c.mul", ::time(nullptr) - 3000);
  expectPublished(changedNames({"b.mul", "c.mul"}) + "published 3 files: 2 hashed, 1 unchanged\n");
  EXPECT_EQ(listedDigests(), sha256sumOf(folder, {"a.mul", "b.mul", "c.mul"}));

  // A file changed just before a publish could change again within its time stamp's tick: the
  // next publish reads it again although it looks the same.
  writeFile(path("a.mul"), "FOUR");
  expectPublished(changedNames({"a.mul"}) + "published 3 files: 1 hashed, 2 unchanged\n");
  expectPublished("published 3 files: 1 hashed, 2 unchanged\n");
  EXPECT_EQ(listedDigests(), sha256sumOf(folder, {"a.mul", "b.mul", "c.mul"}));
}

// Rewritten in place with its old modification time put back, as cp --preserve=timestamps and
// rsync --inplace -t do: size, time and inode stay, only the change time tells.
TEST_F(Publish, AFileRewrittenInPlaceWithItsTimePutBackIsReadAgain) {
  writeOld("a.mul", "four");
  writeOld("b.mul", "five");
  expectPublished(addedNames({"a.mul", "b.mul"}) + "published 2 files: 2 hashed, 0 unchanged\n");
  const struct stat old = statusOf(path("a.mul"));
  // The new content with the old file's times, copied onto the old file.
  const std::string copy = "'" + path("copy") + "'";
  const std::string target = "'" + path("a.mul") + "'";
  ASSERT_TRUE(succeeds("printf FOUR > " + copy + " && touch -r " + target + " " + copy +
                       " && cp --preserve=timestamps " + copy + " " + target + " && rm " + copy));
  const struct stat now = statusOf(path("a.mul"));
  ASSERT_EQ(now.st_ino, old.st_ino);
  ASSERT_EQ(now.st_size, old.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
  expectPublished(changedNames({"a.mul"}) + "published 2 files: 1 hashed, 1 unchanged\n");
  EXPECT_EQ(listedDigests(), sha256sumOf(folder, {"a.mul", "b.mul"}));
}

// A record of the format before change times were kept cannot vouch for a file.
TEST_F(Publish, ARecordOfTheEarlierFormatCountsAsEmpty) {
  const std::string record = base + "/patch-publish.json";
  writeOld("a.mul", "four");
  const struct stat status = statusOf(path("a.mul"));
  json file = {{"size", status.st_size},
               {"mtime", status.st_mtim.tv_sec},
               {"mtime_ns", status.st_mtim.tv_nsec},
               {"device", status.st_dev},
               {"inode", status.st_ino}};
  json old = {{"format", "emberholt-publish-record-1"},
              {"files",
               {{{"name", "a.mul"},
                 {"file", file},
                 {"sha256", std::string(64, '0')},
                 {"compression_tried", false}}}}};
  writeFile(record, old.dump());
  CommandResult result = publish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, addedNames({"a.mul"}) + "published 1 file: 1 hashed, 0 unchanged\n");
  EXPECT_EQ(listedDigests(), sha256sumOf(folder, {"a.mul"}));
}

TEST_F(Publish, PipesAreNeverOpenedAndLinksOutOfTheFolderAreLeftOutWithAWarning) {
  writeOld("hues.mul", sampleText(20000));
  writeFile(base + "/secret.txt", "outside the patch folder");
  ASSERT_EQ(::mkfifo(path("hues.mul.gz").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(path("pipe.mul").c_str(), 0644), 0);
  fs::create_symlink(base + "/secret.txt", path("outside.mul"));
  fs::create_symlink("hues.mul", path("inside.mul"));
  const std::string warning =
      "emberholt-shard publish: left out \"outside.mul\": a symbolic link that leads out of the "
      "folder (--follow-outside-links publishes it)\n";
  CommandResult result = publish({"--gzip"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, warning);
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"hues.mul", "inside.mul"}));
  EXPECT_EQ(listedDigests(), sha256sumOf(folder, {"hues.mul", "inside.mul"}));
  // With --gzip publish owns hues.mul.gz: the pipe is replaced by the copy, never read.
  EXPECT_TRUE(S_ISREG(statusOf(path("hues.mul.gz")).st_mode));
  EXPECT_TRUE(gunzip(readFile(path("hues.mul.gz"))) == readFile(path("hues.mul")));

  result = publish({"--follow-outside-links"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"hues.mul", "inside.mul", "outside.mul"}));
}

TEST_F(Publish, ADamagedRecordCountsAsEmpty) {
  const std::string record = base + "/elsewhere/record.json";
  fs::create_directories(base + "/elsewhere");
  writeOld("a.mul", "a");
  writeOld("b.mul", "b");
  // Only the first publish finds the files new to the folder's manifest.
  std::string firstNames = addedNames({"a.mul", "b.mul"});
  for (const std::string& damage :
       {std::string(), std::string("{"), std::string("[]"),
        std::string(R"({"format":"another","files":[]})"),
        std::string(R"({"format":"emberholt-publish-record-1","files":[{"name":1}]})")}) {
    writeFile(record, damage);
    CommandResult result = publish({"--record", record});
    EXPECT_EQ(result.exitStatus, 0) << damage;
    EXPECT_EQ(result.err,
              "emberholt-shard publish: " + record + " is damaged: every file is read again\n")
        << damage;
    EXPECT_EQ(result.out, firstNames + "published 2 files: 2 hashed, 0 unchanged\n") << damage;
    firstNames.clear();
    expectPublished("published 2 files: 0 hashed, 2 unchanged\n", {"--record", record});
  }
  EXPECT_FALSE(fs::exists(base + "/patch-publish.json"));
}

TEST_F(Publish, CompressedCopiesWhereTheySaveATenth) {
  struct Case {
    std::string name;
    std::string content;
    bool copied;
  };
  const std::vector<Case> cases{
      {"text.mul", sampleText(200000), true},
      {"sevenbit.mul", sampleBytes(200000, 128), true},  // saves about 12%
      {"mostly.mul", sampleBytes(200000, 192), false},   // saves about 4%
      {"packed.mul", sampleBytes(200000), false},
      {"empty.mul", "", false},
  };
  for (const Case& c : cases) writeOld(c.name, c.content);
  // Left by someone else: a server would send it for packed.mul.
  writeFile(path("packed.mul.gz"), "not the file");

  expectPublished(
      addedNames({"empty.mul", "mostly.mul", "packed.mul", "sevenbit.mul", "text.mul"}) +
          "published 5 files: 5 hashed, 0 unchanged; 2 compressed copies, 2 new\n",
      {"--gzip"});
  EXPECT_EQ(listedNames().size(), cases.size());
  for (const Case& c : cases) {
    const std::string copy = path(c.name + ".gz");
    ASSERT_EQ(fs::exists(copy), c.copied) << c.name;
    if (!c.copied) continue;
    const std::string packed = readFile(copy);
    EXPECT_TRUE(gunzip(packed) == c.content) << c.name;
    EXPECT_LE(packed.size() * 10, c.content.size() * 9) << c.name;
    EXPECT_EQ(statusOf(copy).st_mode & 0777, 0644u) << c.name;
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(Publish, CompressedCopiesFollowTheirFiles) {
  writeOld("text.mul", sampleText(100000));
  writeOld("other.mul", sampleText(50000));
  expectPublished(addedNames({"other.mul", "text.mul"}) +
                      "published 2 files: 2 hashed, 0 unchanged; 2 compressed copies, 2 new\n",
                  {"--gzip"});
  const ino_t copyInode = statusOf(path("text.mul.gz")).st_ino;
  expectPublished("published 2 files: 0 hashed, 2 unchanged; 2 compressed copies, 0 new\n",
                  {"--gzip"});
  EXPECT_EQ(statusOf(path("text.mul.gz")).st_ino, copyInode);

  const std::string changed = sampleText(100000) + "one line more\n";
  writeOld("text.mul", changed);
  fs::remove(path("other.mul"));
  // Nothing of the copy's own name is a game file, not even when its file is gone.
  expectPublished(changedNames({"text.mul"}) + noted("removed", {"other.mul"}) +
                      "published 1 file: 1 hashed, 0 unchanged; 1 compressed copy, 1 new\n",
                  {"--gzip"});
  EXPECT_TRUE(gunzip(readFile(path("text.mul.gz"))) == changed);
  EXPECT_FALSE(fs::exists(path("other.mul.gz")));
  EXPECT_EQ(listedNames(), std::vector<std::string>{"text.mul"});

  // Without --gzip its own copies go; one it did not make stays, and the operator hears of it.
  writeOld("lone.gz", "a game file that happens to end in .gz");
  writeOld("third.mul", "third");
  writeFile(path("third.mul.gz"), "made by hand");
  CommandResult plain = publish();
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(plain.out,
            addedNames({"lone.gz", "third.mul"}) + "published 3 files: 2 hashed, 1 unchanged\n");
  EXPECT_EQ(plain.err,
            "emberholt-shard publish: \"third.mul.gz\" was not made by publish, and servers that "
            "send precompressed files send it for \"third.mul\": remove it, or publish with "
            "--gzip\n");
  EXPECT_FALSE(fs::exists(path("text.mul.gz")));
  EXPECT_EQ(readFile(path("third.mul.gz")), "made by hand");
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"lone.gz", "text.mul", "third.mul"}));
}

// The control files of block-delta updates beside each file of at least a mebibyte: listed in the
// file's entry with their sizes and digests, made anew only when the file changes, gone with it.
TEST_F(Publish, ControlFilesFollowTheFilesOfAMebibyteAndMore) {
  const std::string big = sampleBytes((3u << 20) + 5000);
  writeOld("big.mul", big);
  writeOld("edge.mul", sampleBytes(1u << 20));
  writeOld("small.mul", sampleBytes((1u << 20) - 1));
  expectPublished(addedNames({"big.mul", "edge.mul", "small.mul"}) +
                  "published 3 files: 3 hashed, 0 unchanged\n");
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"big.mul", "edge.mul", "small.mul"}));
  const auto deltasOf = [this](const std::string& name) {
    const json listed = manifest();
    for (const json& entry : listed.at("files")) {
      if (entry.at("name") == name) return entry.value("Deltas", json::array());
    }
    return json::array();
  };
  const auto expectListed = [&](const std::string& name) {
    const json deltas = deltasOf(name);
    ASSERT_EQ(deltas.size(), 2u) << name;
    const std::vector<std::string> controls{name + ".1m.zsync", name + ".4k.zsync"};
    const std::map<std::string, std::string> digests = sha256sumOf(folder, controls);
    for (size_t level = 0; level < 2; ++level) {
      EXPECT_EQ(deltas[level].at("Name"), controls[level]);
      EXPECT_EQ(deltas[level].at("Size"), fs::file_size(path(controls[level])));
      EXPECT_EQ(deltas[level].at("SHA256"), digests.at(controls[level]));
    }
  };
  expectListed("big.mul");
  expectListed("edge.mul");
  EXPECT_TRUE(deltasOf("small.mul").empty());
  EXPECT_FALSE(fs::exists(path("small.mul.1m.zsync")));
  // 4 records of 20 bytes at the coarse level, 769 at the fine one, after a header.
  const std::string coarse = readFile(path("big.mul.1m.zsync"));
  EXPECT_EQ(coarse.substr(0, 13), "zsync: 0.6.2\n");
  EXPECT_NE(coarse.find("\nBlocksize: 1048576\nLength: 3150728\nHash-Lengths: 1,4,16\n"
                        "URL: big.mul\n"),
            std::string::npos);
  EXPECT_EQ(coarse.size() - coarse.find("\n\n") - 2, 4u * 20);
  const std::string fine = readFile(path("big.mul.4k.zsync"));
  EXPECT_EQ(fine.size() - fine.find("\n\n") - 2, 770u * 20);

  // The service lists what publish wrote, exactly as publish does.
  Result<ShardProcess> shard = startShard({"--root", folder, "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  httplib::Client client("127.0.0.1", shard.value.port);
  httplib::Result served = client.Get("/patch/manifest.json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, readFile(path("manifest.json")));
  httplib::Result range = client.Get("/patch/big.mul.4k.zsync", {{"Range", "bytes=10-29"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, fine.substr(10, 20));
  EXPECT_TRUE(stopShard(shard.value));

  const ino_t coarseInode = statusOf(path("big.mul.1m.zsync")).st_ino;
  expectPublished("published 3 files: 0 hashed, 3 unchanged\n");
  EXPECT_EQ(statusOf(path("big.mul.1m.zsync")).st_ino, coarseInode);

  // Changed, shrunk below a mebibyte, gone.
  writeOld("big.mul", big + "more");
  writeOld("edge.mul", "now small");
  fs::remove(path("small.mul"));
  writeOld("other.mul", sampleBytes(2u << 20));
  fs::remove(path("other.mul"));
  expectPublished(changedNames({"big.mul", "edge.mul"}) + noted("removed", {"small.mul"}) +
                  "published 2 files: 2 hashed, 0 unchanged\n");
  expectListed("big.mul");
  EXPECT_NE(readFile(path("big.mul.1m.zsync")), coarse);
  EXPECT_NE(readFile(path("big.mul.1m.zsync")).find("\nLength: 3150732\n"), std::string::npos);
  EXPECT_TRUE(deltasOf("edge.mul").empty());
  EXPECT_FALSE(fs::exists(path("edge.mul.1m.zsync")));
  EXPECT_FALSE(fs::exists(path("edge.mul.4k.zsync")));
  fs::remove(path("big.mul"));
  expectPublished(noted("removed", {"big.mul"}) + "published 1 file: 0 hashed, 1 unchanged\n");
  EXPECT_EQ(listedNames(), std::vector<std::string>{"edge.mul"});
  EXPECT_FALSE(fs::exists(path("big.mul.1m.zsync")));
  EXPECT_FALSE(fs::exists(path("big.mul.4k.zsync")));
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(Publish, TheManifestIsReplacedWholeOrNotAtAll) {
  writeOld("a.mul", "a");
  expectPublished(addedNames({"a.mul"}) + "published 1 file: 1 hashed, 0 unchanged\n");
  const std::string first = readFile(path("manifest.json"));
  // A reader that opened the old manifest still reads it whole: it was renamed away, not
  // rewritten under the reader.
  const int reader = ::open(path("manifest.json").c_str(), O_RDONLY);
  writeOld("b.mul", "b");
  expectPublished(addedNames({"b.mul"}) + "published 2 files: 1 hashed, 1 unchanged\n");
  std::string seen(first.size() + 1, '\0');
  EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(first.size()));
  seen.resize(first.size());
  EXPECT_EQ(seen, first);
  ::close(reader);
  const std::string second = readFile(path("manifest.json"));
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"a.mul", "b.mul"}));

  // A file that cannot be read ends the publish: the manifest stays as it was. (The link leads
  // out of the folder, which takes the option to be followed at all.)
  writeOld("text.mul", sampleText(100000));
  fs::create_symlink("/proc/self/mem", path("unreadable.mul"));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--follow-outside-links"}, {"--gzip", "--follow-outside-links"}}) {
    CommandResult failed = publish(options);
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_NE(failed.err.find("unreadable.mul: "), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(readFile(path("manifest.json")), second);
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

// ---- signed manifests: manifest.json.sig as "openssl dgst -sha256 -sign" makes it ----

class SignedPublish : public Publish {
 protected:
  void SetUp() override {
    Publish::SetUp();
    ASSERT_TRUE(makeKeyPair(base + "/shard", "prime256v1"));
  }
  std::string key() const { return base + "/shard-key.pem"; }
  // The stock openssl command's verdict on the signature beside the manifest.
  bool signatureVerifies() const {
    return opensslVerifies(base + "/shard.pem", path("manifest.json.sig"), path("manifest.json"));
  }
  // Every entry of the folder and the record beside it, name -> content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files{{"(record)", readFile(base + "/patch-publish.json")}};
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      files[entry.path().filename()] = readFile(entry.path());
    }
    return files;
  }
};

TEST_F(SignedPublish, SignsTheExactBytesOfEachManifestItWrites) {
  writeOld("hues.mul", "hues");
  writeOld("art.mul", sampleText(100000));
  // An earlier signature, and one left half-written, are neither listed nor kept.
  writeFile(path("manifest.json.sig"), "stale");
  writeFile(path("manifest.json.sig.tmp"), "half");
  expectPublished(
      addedNames({"art.mul", "hues.mul"}) + "published 2 files: 2 hashed, 0 unchanged\n",
      {"--sign-key", key()});
  EXPECT_TRUE(signatureVerifies());
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"art.mul", "hues.mul"}));
  EXPECT_EQ(statusOf(path("manifest.json.sig")).st_mode & 0777, 0644u);
  EXPECT_TRUE(temporaryFiles().empty());
  const std::string firstSignature = readFile(path("manifest.json.sig"));

  // Changed files, compressed copies and an unchanged record: signed anew each time.
  writeOld("hues.mul", "new hues");
  expectPublished(changedNames({"hues.mul"}) +
                      "published 2 files: 1 hashed, 1 unchanged; 1 compressed copy, 1 new\n",
                  {"--gzip", "--sign-key", key()});
  EXPECT_TRUE(signatureVerifies());
  EXPECT_TRUE(temporaryFiles().empty());
  writeFile(path("manifest.json.sig"), firstSignature);
  EXPECT_FALSE(signatureVerifies()) << "the first signature holds for the second manifest";
  expectPublished("published 2 files: 0 hashed, 2 unchanged; 1 compressed copy, 0 new\n",
                  {"--gzip", "--sign-key", key()});
  EXPECT_TRUE(signatureVerifies());
}

TEST_F(SignedPublish, AKeyThatCannotSignLeavesEverythingAsItWas) {
  ASSERT_TRUE(makeKeyPair(base + "/p384", "secp384r1"));
  writeFile(base + "/not-a-key.pem",
            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  writeOld("hues.mul", "hues");
  writeOld("art.mul", sampleText(100000));
  expectPublished(addedNames({"art.mul", "hues.mul"}) +
                      "published 2 files: 2 hashed, 0 unchanged; 1 compressed copy, 1 new\n",
                  {"--gzip", "--sign-key", key()});
  // A publish that went through would remove art.mul.gz, its own copy, before anything else, and
  // write a new manifest and signature.
  writeOld("hues.mul", "new hues");
  writeOld("statics.mul", sampleText(50000));
  const struct {
    const char* what;
    std::string key;
    std::string error;
  } cases[] = {
      {"a missing file", base + "/missing-key.pem", "No such file or directory"},
      {"a public key", base + "/shard.pem", "not a private key in PEM form"},
      {"a P-384 key", base + "/p384-key.pem", "not an ECDSA P-256 (prime256v1) key"},
      {"no key at all", base + "/not-a-key.pem", "not a private key in PEM form"},
      {"a folder", base, "not a private key in PEM form"},
  };
  const std::map<std::string, std::string> before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult result = publish({"--sign-key", c.key});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "emberholt-shard publish: " + c.key + ": " + c.error + ": nothing was published\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(snapshot() == before);
  }
  EXPECT_TRUE(signatureVerifies());
}

TEST_F(SignedPublish, AnUnsignedManifestNeverKeepsAnOldSignatureBesideIt) {
  writeOld("hues.mul", "hues");
  expectPublished(addedNames({"hues.mul"}) + "published 1 file: 1 hashed, 0 unchanged\n",
                  {"--sign-key", key()});
  const std::string signedManifest = readFile(path("manifest.json"));
  const std::string signature = readFile(path("manifest.json.sig"));

  // A publish that fails keeps the signed pair.
  fs::create_symlink("/proc/self/mem", path("unreadable.mul"));
  EXPECT_EQ(publish({"--follow-outside-links", "--unsigned"}).exitStatus, 1);
  EXPECT_EQ(readFile(path("manifest.json")), signedManifest);
  EXPECT_EQ(readFile(path("manifest.json.sig")), signature);
  fs::remove(path("unreadable.mul"));

  writeOld("art.mul", "art");
  CommandResult plain = publish({"--unsigned"});
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(plain.out, addedNames({"art.mul"}) + "published 2 files: 1 hashed, 1 unchanged\n");
  EXPECT_EQ(plain.err,
            "emberholt-shard publish: removed \"manifest.json.sig\" of an earlier signed publish: "
            "it does not sign this manifest, and launchers that check signatures refuse the "
            "folder until it is published with --sign-key\n");
  EXPECT_FALSE(fs::exists(path("manifest.json.sig")));
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"art.mul", "hues.mul"}));
  // Nothing left to remove, nothing to warn about.
  expectPublished("published 2 files: 0 hashed, 2 unchanged\n");

  // One that cannot be removed stops the publish before the new manifest goes in.
  const std::string unsignedManifest = readFile(path("manifest.json"));
  fs::create_directory(path("manifest.json.sig"));
  writeOld("statics.mul", "statics");
  CommandResult stuck = publish();
  EXPECT_EQ(stuck.exitStatus, 1);
  EXPECT_EQ(stuck.err, "emberholt-shard publish: " + path("manifest.json.sig") +
                           ": Is a directory: nothing was published\n");
  EXPECT_EQ(stuck.out, "");
  EXPECT_EQ(readFile(path("manifest.json")), unsignedManifest);
  EXPECT_TRUE(temporaryFiles().empty());
}

// Whoever forgets the key must not unsign a folder that signing launchers depend on.
TEST_F(SignedPublish, ASignedFolderIsPublishedUnsignedOnlyWhenAskedTo) {
  writeOld("hues.mul", "hues");
  writeOld("art.mul", sampleText(100000));
  expectPublished(addedNames({"art.mul", "hues.mul"}) +
                      "published 2 files: 2 hashed, 0 unchanged; 1 compressed copy, 1 new\n",
                  {"--gzip", "--sign-key", key()});
  // A publish that went through would change the manifest, and without --gzip remove art.mul.gz.
  writeOld("statics.mul", "statics");
  const std::map<std::string, std::string> before = snapshot();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--gzip"}, {"--record", base + "/patch-publish.json"}}) {
    CommandResult refused = publish(options);
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.err, "emberholt-shard publish: the last publish of " + folder +
                               " was signed (manifest.json.sig): publish with --sign-key, or with "
                               "--unsigned to drop the signature; nothing was published\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(snapshot() == before);
  }
  CommandResult both = publish({"--unsigned", "--sign-key", key()});
  EXPECT_EQ(both.exitStatus, 2);
  EXPECT_NE(both.err.find("--unsigned and --sign-key exclude each other"), std::string::npos);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(signatureVerifies());

  // Signed again with the key, and unsigned on request.
  expectPublished(addedNames({"statics.mul"}) +
                      "published 3 files: 1 hashed, 2 unchanged; 1 compressed copy, 0 new\n",
                  {"--gzip", "--sign-key", key()});
  EXPECT_TRUE(signatureVerifies());
  CommandResult unsignedPublish = publish({"--gzip", "--unsigned"});
  EXPECT_EQ(unsignedPublish.exitStatus, 0) << unsignedPublish.err;
  EXPECT_FALSE(fs::exists(path("manifest.json.sig")));
  // A folder that was never signed needs no option.
  expectPublished("published 3 files: 0 hashed, 3 unchanged; 1 compressed copy, 0 new\n",
                  {"--gzip"});
}

TEST_F(Publish, NamesTheManifestGainsChangesAndLosesAreListed) {
  writeOld("a.mul", "a");
  writeOld("b.mul", "b");
  writeOld("c.mul", "c");
  writeOld("z.mul", "z");
  expectPublished(addedNames({"a.mul", "b.mul", "c.mul", "z.mul"}) +
                  "published 4 files: 4 hashed, 0 unchanged\n");
  writeOld("z.mul", "zz");          // another size
  writeOld("a.mul", "A");           // the same size, another digest
  fs::remove(path("b.mul"));        // gone
  writeOld("c.mul", "c");           // rewritten with the same content: no change for players
  writeOld("d\x01.mul", "d");       // left out with a warning, never listed
  writeOld("\xc3\xa4.mul", "new");  // new
  CommandResult result = publish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "added \"\xc3\xa4.mul\"\nchanged \"a.mul\"\nchanged \"z.mul\"\n"
            "removed \"b.mul\"\npublished 4 files: 4 hashed, 0 unchanged\n");
  fs::remove(path("d\x01.mul"));
  // A manifest that cannot be read lists nothing: every name is new to it.
  writeFile(path("manifest.json"), "{\"files\": 3}");
  expectPublished(addedNames({"a.mul", "c.mul", "z.mul", "\xc3\xa4.mul"}) +
                  "published 4 files: 0 hashed, 4 unchanged\n");
}

// Launchers that check signatures refuse a manifest whose serial is below one they took, so the
// serial must rise with every publish that changes the manifest, and only then.
TEST_F(Publish, TheSerialRisesWithEveryChangeAndStaysWithoutOne) {
  writeOld("a.mul", "a");
  const int64_t before = ::time(nullptr);
  expectPublished(addedNames({"a.mul"}) + "published 1 file: 1 hashed, 0 unchanged\n");
  const std::string first = readFile(path("manifest.json"));
  const int64_t serial = manifest().at("Serial");
  EXPECT_GE(serial, before);
  EXPECT_LE(serial, ::time(nullptr));
  EXPECT_EQ(first.rfind("{\n  \"Serial\": " + std::to_string(serial) + ",\n  \"files\": [", 0), 0u)
      << first;

  // Nothing that players see changed: the same bytes, with the same serial.
  writeOld("a.mul", "a");
  expectPublished("published 1 file: 1 hashed, 0 unchanged\n");
  EXPECT_EQ(readFile(path("manifest.json")), first);
  // A change rises above it, however soon it follows.
  writeOld("a.mul", "A");
  expectPublished(changedNames({"a.mul"}) + "published 1 file: 1 hashed, 0 unchanged\n");
  const int64_t second = manifest().at("Serial");
  EXPECT_GT(second, serial);
  writeOld("b.mul", "b");
  expectPublished(addedNames({"b.mul"}) + "published 2 files: 1 hashed, 1 unchanged\n");
  EXPECT_GT(manifest().at("Serial").get<int64_t>(), second);

  // A serial ahead of this machine's clock (published where the clock ran ahead) still rises.
  json ahead = manifest();
  ahead["Serial"] = 4000000000000;
  writeFile(path("manifest.json"), ahead.dump());
  fs::remove(path("b.mul"));
  expectPublished(noted("removed", {"b.mul"}) + "published 1 file: 0 hashed, 1 unchanged\n");
  EXPECT_EQ(manifest().at("Serial"), 4000000000001);
  // A manifest lost, or written before serials: no lower than the clock's seconds.
  for (const std::string& previous : {std::string(), std::string("{\"files\": []}")}) {
    if (previous.empty()) {
      fs::remove(path("manifest.json"));
    } else {
      writeFile(path("manifest.json"), previous);
    }
    expectPublished(addedNames({"a.mul"}) + "published 1 file: 0 hashed, 1 unchanged\n");
    EXPECT_GE(manifest().at("Serial").get<int64_t>(), before);
  }
}

TEST_F(Publish, ProgressShowsOnATerminalForLargeFoldersOnly) {
  writeOld("big.mul", "");
  fs::resize_file(path("big.mul"), 80u << 20);
  setModified("big.mul", ::time(nullptr) - 3600);
  std::string screen = runShardInTerminal({"publish", folder});
  EXPECT_NE(screen.find("\rreading 0 of 80 MiB (0%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rreading 80 of 80 MiB (100%)\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("published 1 file: 1 hashed, 0 unchanged"), std::string::npos) << screen;
  // Nothing left to read, nothing to show.
  screen = runShardInTerminal({"publish", folder});
  EXPECT_EQ(screen, "published 1 file: 0 hashed, 1 unchanged\r\n");

  fs::remove(base + "/patch-publish.json");
  CommandResult piped = publish();
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "published 1 file: 1 hashed, 0 unchanged\n");
}

TEST_F(Publish, BadCommandLinesWriteNothing) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"publish"}, 2, "a folder is needed"},
      {{"publish", folder, "--sign-key"}, 2, "--sign-key needs a value"},
      {{"publish", folder, "--unknown"}, 2, "unknown option --unknown"},
      {{"publish", folder, folder}, 2, "one folder only"},
      {{"publish", folder, "--record"}, 2, "--record needs a value"},
      {{"publish", base + "/missing"}, 1, "is not a folder"},
      {{"publish", folder, "--record", folder + "/record.json"}, 1, "must not be inside"},
  };
  writeFile(path("a.mul"), "a");
  for (const Case& c : cases) {
    CommandResult result = runShardCommand(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(path("manifest.json")));
  EXPECT_FALSE(fs::exists(base + "/patch-publish.json"));
  CommandResult help = runShardCommand({"publish", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("usage: emberholt-shard publish DIR", 0), 0u) << help.out;
}

}  // namespace

// ---- a launcher release: the program, its record and the record's signature ----

TEST_F(SignedPublish, ALauncherReleaseIsSignedNeverListedAndItsSerialMustRise) {
  writeOld("hues.mul", "hues");
  writeFile(base + "/emberholt.exe", "launcher bytes");
  const auto release = [&](const std::string& serial) {
    return publish({"--launcher", base + "/emberholt.exe", "--launcher-version", "1.2.3",
                    "--launcher-serial", serial, "--launcher-key", key(), "--launcher-expires",
                    "4102444800"});
  };
  const CommandResult first = release("7");
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_TRUE(
      opensslVerifies(base + "/shard.pem", path("launcher.json.sig"), path("launcher.json")));
  const json record = json::parse(readFile(path("launcher.json")));
  EXPECT_EQ(record, json::parse(R"({"version":"1.2.3","serial":7,"size":14,"sha256":")" +
                                sha256sumOf(base, {"emberholt.exe"}).at("emberholt.exe") +
                                R"(","name":"launcher-7.exe","expires":4102444800})"));
  EXPECT_EQ(readFile(path("launcher-7.exe")), "launcher bytes");
  // Only the game files are listed, now and at the next publish.
  EXPECT_EQ(listedNames(), std::vector<std::string>{"hues.mul"});
  expectPublished("published 1 file: 0 hashed, 1 unchanged\n");
  EXPECT_EQ(listedNames(), std::vector<std::string>{"hues.mul"});

  // A serial that does not rise changes nothing.
  const std::map<std::string, std::string> before = snapshot();
  for (const char* serial : {"7", "6"}) {
    const CommandResult refused = release(serial);
    EXPECT_EQ(refused.exitStatus, 1) << serial;
    EXPECT_NE(refused.err.find("does not rise above the published 7"), std::string::npos)
        << refused.err;
    EXPECT_EQ(snapshot(), before) << serial;
  }
  // A half-given release is a bad command line.
  EXPECT_EQ(publish({"--launcher", base + "/emberholt.exe"}).exitStatus, 2);
  EXPECT_EQ(snapshot(), before);

  // The next release replaces the program the record named.
  ASSERT_EQ(release("8").exitStatus, 0);
  EXPECT_FALSE(fs::exists(path("launcher-7.exe")));
  EXPECT_EQ(readFile(path("launcher-8.exe")), "launcher bytes");
  EXPECT_TRUE(temporaryFiles().empty());
}
