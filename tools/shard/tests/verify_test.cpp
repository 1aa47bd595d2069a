// "emberholt-shard verify" over folders that publish made, then damaged as a server, a hand or a
// half-done copy would leave them.
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "sample_data.h"
#include "shard_process.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary base holding the folder under test, "patch", and two key pairs.
// The key at shard-key.pem signs, shard.pem verifies, and "other" supplies a wrong key.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    base = makeTemporaryFolder();
    folder = base + "/patch";
    fs::create_directories(folder);
    ASSERT_TRUE(makeKeyPair(base + "/shard", "prime256v1"));
    ASSERT_TRUE(makeKeyPair(base + "/other", "prime256v1"));
  }
  void TearDown() override { removeFolder(base); }

  std::string path(const std::string& name) const { return folder + "/" + name; }
  std::string publicKey() const { return base + "/shard.pem"; }
  // Runs "verify FOLDER" followed by any extra options and returns its exit status, stdout and
  // stderr.
  CommandResult verify(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> arguments{"verify", folder};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runShardCommand(arguments);
  }
  // A folder as an operator publishes it: three files, one with a compressed copy, signed.
  void publishSigned() {
    // Only art.mul, at 100000 bytes, is expected to get a compressed copy. The test checks for
    // art.mul.gz alone.
    writeFile(path("hues.mul"), "hues");
    writeFile(path("art.mul"), sampleText(100000));
    writeFile(path("map0.mul"), sampleBytes(5000));
    CommandResult published =
        runShardCommand({"publish", folder, "--gzip", "--sign-key", base + "/shard-key.pem"});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    ASSERT_TRUE(fs::exists(path("art.mul.gz")));
  }
  // Records every top-level entry of the folder, name to content, so restore can undo a damage.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      files[entry.path().filename()] = readFile(entry.path());
    }
    return files;
  }
  void restore(const std::map<std::string, std::string>& files) const {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // Entries absent from the snapshot are removed, and so are directories even when their name
      // is in it. That way a folder put in a file's place is cleared before the file is written
      // back.
      if (files.count(entry.path().filename()) == 0 || entry.is_directory()) {
        fs::remove_all(entry.path());
      }
    }
    for (const auto& [name, content] : files) writeFile(path(name), content);
  }

  std::string base;
  std::string folder;
};

// This is the summary prefix for the published folder: three files, art.mul's one compressed copy,
// no control files.
const std::string allChecked =
    "checked 3 files, 1 compressed copy, 0 control files; signature valid: ";

TEST_F(Verify, APublishedFolderPassesAndEachDamageIsNamed) {
  publishSigned();
  CommandResult clean = verify({"--public-key", publicKey()});
  EXPECT_EQ(clean.exitStatus, 0) << clean.out;
  EXPECT_EQ(clean.out, allChecked + "nothing wrong\n");
  EXPECT_EQ(clean.err, "");

  const std::string manifest = readFile(path("manifest.json"));
  // Each case damages the published folder one way and gives the problem lines and summary that
  // verify must print for it.
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string found;  // the lines before the summary
    std::string summary;
  } cases[] = {
      {"content changed, size kept", [&] { writeFile(path("hues.mul"), "HUES"); },
       "\"hues.mul\": its SHA-256 is not the listed one\n", allChecked + "1 problem\n"},
      {"a file cut short", [&] { writeFile(path("map0.mul"), sampleBytes(4999)); },
       "\"map0.mul\": 4999 bytes, listed as 5000\n", allChecked + "1 problem\n"},
      {"a file gone", [&] { fs::remove(path("hues.mul")); },
       "\"hues.mul\": No such file or directory\n", allChecked + "1 problem\n"},
      {"a folder in a file's place",
       [&] {
         fs::remove(path("hues.mul"));
         fs::create_directory(path("hues.mul"));
       },
       "\"hues.mul\": Invalid argument\n", allChecked + "1 problem\n"},
      {"a compressed copy of an older file",
       [&] {
         writeFile(base + "/older", sampleText(90000));
         // Option -n leaves out the name and time, and the 90000-byte older text decompresses to a
         // size that differs from the listed 100000.
         ASSERT_TRUE(succeeds("gzip -n " + base + "/older"));
         fs::rename(base + "/older.gz", path("art.mul.gz"));
       },
       "\"art.mul.gz\": 90000 bytes, listed as 100000 (servers send it for \"art.mul\")\n",
       allChecked + "1 problem\n"},
      {"a copy of other content",
       [&] { writeFile(path("art.mul.gz"), readFile(path("art.mul.gz")).substr(0, 100)); },
       "\"art.mul.gz\": the gzip data ends early (servers send it for \"art.mul\")\n",
       allChecked + "1 problem\n"},
      {"a copy that is not gzip", [&] { writeFile(path("art.mul.gz"), "plain text"); },
       "\"art.mul.gz\": not gzip data (servers send it for \"art.mul\")\n",
       allChecked + "1 problem\n"},
      {"a copy beside a file that never had one",
       [&] { writeFile(path("hues.mul.gz"), readFile(path("art.mul.gz"))); },
       "\"hues.mul.gz\": 100000 bytes, listed as 4 (servers send it for \"hues.mul\")\n",
       "checked 3 files, 2 compressed copies, 0 control files; signature valid: 1 problem\n"},
      {"the signature gone", [&] { fs::remove(path("manifest.json.sig")); },
       "manifest.json.sig: No such file or directory: launchers built with the key refuse the "
       "folder\n",
       "checked 3 files, 1 compressed copy, 0 control files; signature missing: 1 problem\n"},
      {"a signature of another key",
       [&] {
         ASSERT_TRUE(succeeds("openssl dgst -sha256 -sign " + base + "/other-key.pem -out " +
                              path("manifest.json.sig") + " " + path("manifest.json")));
       },
       "manifest.json.sig: not the key's signature over manifest.json: launchers built with the "
       "key refuse the folder\n",
       "checked 3 files, 1 compressed copy, 0 control files; signature not valid: 1 problem\n"},
      {"the manifest edited after signing",
       [&] { writeFile(path("manifest.json"), manifest + " "); },
       "manifest.json.sig: not the key's signature over manifest.json: launchers built with the "
       "key refuse the folder\n",
       "checked 3 files, 1 compressed copy, 0 control files; signature not valid: 1 problem\n"},
      {"a manifest the launcher refuses",
       [&] {
         // A size written as a string makes the manifest unreadable, so no files are checked. The
         // rewrite also breaks the signature, which gives 2 problems.
         writeFile(path("manifest.json"),
                   "{\"files\": [{\"name\": \"hues.mul\", \"size\": \"4\"}]}");
       },
       "manifest.json: manifest: \"size\" is not a whole number\n"
       "manifest.json.sig: not the key's signature over manifest.json: launchers built with the "
       "key refuse the folder\n",
       "checked 0 files, 0 compressed copies, 0 control files; signature not valid: 2 problems\n"},
      {"the manifest gone", [&] { fs::remove(path("manifest.json")); },
       "manifest.json: No such file or directory\n",
       "checked 0 files, 0 compressed copies, 0 control files; signature not checked: 1 problem\n"},
  };
  // The snapshot is taken once, after publishing. Each case restores it, so damages never add up.
  const std::map<std::string, std::string> published = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    CommandResult result = verify({"--public-key", publicKey()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, c.found + c.summary);
    restore(published);
  }
  // Without the key the signature is not judged; the files still are.
  writeFile(path("manifest.json.sig"), "forged");
  CommandResult unkeyed = verify();
  EXPECT_EQ(unkeyed.exitStatus, 0);
  EXPECT_EQ(unkeyed.out,
            "checked 3 files, 1 compressed copy, 0 control files; signature not checked (no "
            "--public-key): nothing wrong\n");
}

// Control files that an entry lists ("Deltas") are served as files of the folder and must hold
// what the entry says; names that the launcher would not write are named too.
TEST_F(Verify, ListedControlFilesAndNamesTheLauncherSkips) {
  // The digests of all three files are taken so the manifest can list some correctly and some not.
  writeFile(path("hues.mul"), "hues");
  writeFile(path("hues.mul.d1"), "delta one");
  writeFile(path("hues.mul.d2"), "delta two");
  const std::map<std::string, std::string> digests =
      sha256sumOf(folder, {"hues.mul", "hues.mul.d1", "hues.mul.d2"});
  // Each entry below is wrong in one way: Serial is negative, d2 carries d1's digest, d3 is
  // missing, one control name climbs out of the folder, one entry lacks a name, one name repeats
  // in other case, one is the launcher's own file, and one contains a slash. Key case varies
  // ("Name" against "name"), and both forms are read.
  const std::string manifest =
      "{\"Serial\": -3, \"files\": [\n"
      " {\"name\": \"hues.mul\", \"size\": 4, \"sha256\": \"" +
      digests.at("hues.mul") +
      "\", \"Deltas\": [\n"
      "  {\"Name\": \"hues.mul.d1\", \"Size\": 9, \"SHA256\": \"" +
      digests.at("hues.mul.d1") +
      "\"},\n"
      "  {\"name\": \"hues.mul.d2\", \"size\": 9, \"sha256\": \"" +
      digests.at("hues.mul.d1") +
      "\"},\n"
      "  {\"Name\": \"hues.mul.d3\", \"Size\": 1, \"SHA256\": \"\"},\n"
      "  {\"Name\": \"../secret\", \"Size\": 1, \"SHA256\": \"\"},\n"
      "  {\"Size\": 1}]},\n"
      " {\"name\": \"HUES.MUL\", \"size\": 4, \"sha256\": \"" +
      digests.at("hues.mul") +
      "\"},\n"
      " {\"name\": \"emberholt.json\", \"size\": 4, \"sha256\": \"\"},\n"
      " {\"name\": \"sub/x.mul\", \"size\": 4, \"sha256\": \"\"}]}";
  // No signature file is written, which is why the summary reports "signature none".
  writeFile(path("manifest.json"), manifest);
  CommandResult result = verify();
  EXPECT_EQ(result.exitStatus, 1);
  // The 4 files are hues.mul, HUES.MUL, emberholt.json and sub/x.mul. The 5 control files are the
  // five Deltas entries, whatever their validity.
  EXPECT_EQ(result.out,
            "manifest.json: \"Serial\" is not a whole number of 0 or more\n"
            "\"hues.mul.d2\": its SHA-256 is not the listed one\n"
            "\"hues.mul.d3\": No such file or directory\n"
            "\"hues.mul\": the control file \"../secret\" cannot be served\n"
            "\"hues.mul\": a control file: no file name\n"
            "\"HUES.MUL\": listed before under this name in other letter case: the launcher "
            "takes the first\n"
            "\"emberholt.json\": the launcher never writes its own files\n"
            "\"sub/x.mul\": the launcher skips such names\n"
            "checked 4 files, 0 compressed copies, 5 control files; signature none: 8 problems\n");

  // The same entry with its control files as listed passes.
  writeFile(path("manifest.json"),
            "{\"Serial\": 7, \"files\": [{\"name\": \"hues.mul\", \"size\": 4, \"sha256\": \"" +
                digests.at("hues.mul") +
                "\", \"Deltas\": [{\"Name\": \"hues.mul.d2\", \"Size\": "
                "9, \"SHA256\": \"" +
                digests.at("hues.mul.d2") + "\"}]}]}");
  // Serial 7 with one delta holding its real size and digest gives a clean run.
  result = verify();
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(result.out,
            "checked 1 file, 0 compressed copies, 1 control file; signature none: nothing wrong\n");
}

// Every malformed command line must exit with 2, print its reason on stderr and print nothing on
// stdout.
TEST_F(Verify, BadCommandLinesCheckNothing) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"verify"}, "a folder is needed"},
      {{"verify", folder, "--public-key"}, "--public-key needs a value"},
      {{"verify", folder, "--unknown"}, "unknown option --unknown"},
      {{"verify", folder, folder}, "one folder only"},
      {{"verify", folder, "--public-key", base + "/shard-key.pem"}, "not a public key in PEM form"},
      {{"verify", folder, "--public-key", base + "/missing.pem"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    CommandResult result = runShardCommand(c.arguments);
    EXPECT_EQ(result.exitStatus, 2) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // --help is not an error. It exits 0 and prints the usage line first on stdout.
  CommandResult help = runShardCommand({"verify", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("usage: emberholt-shard verify DIR", 0), 0u) << help.out;
}

}  // namespace
