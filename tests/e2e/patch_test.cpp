// "3) Update game files" against a scripted stand-in for the shard's service.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "harness.h"
#include "held_file.h"
#include "patch_run.h"
#include "scripted_server.h"
#include "shard_service.h"

namespace {

// A launcher folder whose settings name the scripted service.
struct PatchLauncher : LauncherFolder {
  // The scripted service the launcher talks to; each constructor copies its port into the settings
  // so the configuration written before every run names this service.
  ScriptedServer service;

  // Only the port is set here; the server name stays as LauncherFolder's settings have it, and the
  // service answers plain HTTP.
  PatchLauncher() { settings.apiPort = service.port; }
  // The service over HTTPS with the test run's certificate, reached by the name it is made for.
  struct OverHttps {};
  // The empty tag type picks this constructor, so a plain PatchLauncher can never start the HTTPS
  // service by accident.
  explicit PatchLauncher(OverHttps)
      : service(testCertificate("good.pem"), testCertificate("good.key")) {
    settings.server = "localhost";
    // The port is read from the service, which is built before this body runs, so it is already
    // known here.
    settings.apiPort = service.port;
  }
  // Joins the name to the data folder with '/', e.g. data("art.mul") is dataFolder() + "/art.mul";
  // tests append ".orig" or ".tmp" to the name to reach the backup and the staging file.
  std::string data(const std::string& name) const { return dataFolder() + "/" + name; }
  // Serves a manifest listing every file, then each file's content under /patch/<name> with status
  // 200; tests that publish again after a run rely on a later reply for a path taking the place of
  // the earlier one.
  void publish(const std::vector<PatchFile>& files) {
    service.reply(manifestPath, {200, manifestFor(files)});
    for (const PatchFile& file : files) service.reply("/patch/" + file.name, {200, file.content});
  }
  std::string updateOutput(const std::string& answer = "3\n") {
    return updateOutputOf(*this, answer);
  }
  // Every request after the start except the manifest itself, so an empty list means no file and
  // no signature was asked for; repeats are kept, which lets a test count them.
  std::vector<std::string> fileRequests() {
    std::vector<std::string> files;
    for (const std::string& request : requestsAfterTheStart()) {
      if (request != "GET " + manifestPath) files.push_back(request);
    }
    return files;
  }
  // What the service saw after the start: a launcher with a launcher key first asks for the
  // launcher record, which this service does not have (the patcher's probe does not).
  std::vector<std::string> requestsAfterTheStart() {
    // The requests in the order the service saw them, each as "GET <path>".
    std::vector<std::string> seen = service.seen();
    // Only a leading request for the launcher record is dropped; the empty check keeps front() off
    // an empty list when the service was never reached.
    if (selfUpdatingLauncher() && !seen.empty() && seen.front() == "GET /patch/launcher.json") {
      seen.erase(seen.begin());
    }
    return seen;
  }
};

// The data folder starts with hues.mul holding "hues", as the other tests here read it back, so a
// manifest listing that content matches and no file is fetched; the client must still have offered
// gzip.
TEST(Patch, UpToDateFolderDownloadsNothing) {
  PatchLauncher launcher;
  launcher.publish({{"hues.mul", "hues"}});
  EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n");
  EXPECT_TRUE(launcher.fileRequests().empty());
  EXPECT_TRUE(launcher.service.gzipOffered);
}

// The answer has blanks on both sides and still picks item 3; the menu must print again
// afterwards, which updateOutputOf needs in order to cut out the run's output.
TEST(Patch, MenuAnswerIsTrimmed) {
  PatchLauncher launcher;
  launcher.publish({{"art.mul", "art"}});
  EXPECT_EQ(launcher.updateOutput(" 3 \n"), "Downloading art.mul...\n1 game file(s) updated.\n");
}

// Each body either lists no files in a form the patcher accepts or lists only a file that already
// matches; a fresh launcher per body keeps one run from affecting the next.
TEST(Patch, ManifestsWithNothingToDo) {
  // Built by hand so the entry and the object can carry keys beyond name and sha256, which must be
  // ignored.
  const std::string listedAsIs = R"({"files":[{"name":"hues.mul","sha256":")" + sha256Hex("hues") +
                                 R"(","extra":1}],"more":[]})";
  for (const std::string& body :
       {std::string(R"({"files":null})"), std::string("{}"), std::string(R"({"files":[]})"),
        std::string("null"), listedAsIs}) {
    PatchLauncher launcher;
    launcher.service.reply(manifestPath, {200, body});
    EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n") << body;
  }
}

// The first run moves "old art" aside as art.mul.orig and puts the new content in via art.mul.tmp;
// the second run finds a backup already there and keeps it, so .orig keeps what the player first
// had, not "new art".
TEST(Patch, ChangedFileIsReplacedAndItsFirstBackupKept) {
  PatchLauncher launcher;
  writeFile(launcher.data("art.mul"), "old art");
  launcher.publish({{"hues.mul", "hues"}, {"art.mul", "new art"}});
  EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("art.mul")), "new art");
  EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "old art");
  // After a replace that succeeds, no staging file is left behind.
  EXPECT_FALSE(fileExists(launcher.data("art.mul.tmp")));

  // Only art.mul is listed now; hues.mul is left as it is.
  launcher.publish({{"art.mul", "newer art"}});
  EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("art.mul")), "newer art");
  EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "old art");
}

// Nothing is backed up when no file was there before; english=false selects the Swedish messages,
// and the count line gives the number of downloads, here 2.
TEST(Patch, MissingFileIsDownloadedWithoutBackup) {
  PatchLauncher launcher;
  launcher.settings.english = false;
  launcher.publish({{"map0.mul", "map"}, {"map1.mul", "map one"}});
  EXPECT_EQ(launcher.updateOutput(),
            "Laddar ner map0.mul...\nLaddar ner map1.mul...\n2 spelfil(er) uppdaterade.\n");
  EXPECT_EQ(readFile(launcher.data("map0.mul")), "map");
  EXPECT_FALSE(fileExists(launcher.data("map0.mul.orig")));
}

// Every name listed here is refused before any request: names with separators, dot forms, reserved
// device and short-name forms, a drive colon, and the launcher's own .orig and .tmp suffixes in
// either case. Each carries the digest of "x", so a name that were taken would be requested and
// leave fileRequests non-empty.
TEST(Patch, NamesThatCouldLeaveTheFolderAreSkippedSilently) {
  PatchLauncher launcher;
  launcher.settings.english = false;
  const std::string digest = sha256Hex("x");
  // Each entry ends with a comma; the last one, added below, closes the array instead.
  std::string body = "{\"files\":[";
  for (const char* name : {"sub/x.mul", "sub\\\\x.mul", "..", "a..b.mul", "", ".", "CON", "x:y.mul",
                           "../escape.mul", "COM\xc2\xb9", "LPT\xc2\xb2.txt", "PROGRA~1.MUL",
                           "abc\xe2\x80\xaelum.exe", "art.mul.orig", "art.mul.TMP"}) {
    // Names go into the JSON unescaped, so the C++ literal "sub\\\\x.mul" reaches the parser as
    // sub\\x.mul, which JSON reads as a single backslash.
    body += std::string("{\"name\":\"") + name + "\",\"sha256\":\"" + digest + "\"},";
  }
  // The same file as hues.mul on Windows, listed after it.
  body += "{\"name\":\"hues.mul\",\"sha256\":\"" + sha256Hex("hues") + "\"},";
  // Its digest is that of "x", not of hues.mul's content, so taking it would download and
  // overwrite hues.mul.
  body += "{\"name\":\"HUES.mul\",\"sha256\":\"" + digest + "\"}]}";
  launcher.service.reply(manifestPath, {200, body});
  // Not a single "Laddar ner" line is printed; skipped names make no noise.
  EXPECT_EQ(launcher.updateOutput(), "Spelfilerna ar redan uppdaterade.\n");
  EXPECT_TRUE(launcher.fileRequests().empty());
  // The parent-relative name must not have written into the launcher folder.
  EXPECT_FALSE(fileExists(launcher.folder / "escape.mul"));
  EXPECT_EQ(readFile(launcher.data("hues.mul")), "hues");
}

// Each control character prints as one '?', whatever its length in bytes: the name with three
// control characters shows two '?' before "[2J", since DEL is one and the two-byte one is another.
// The second file's body does not match its digest, so the run stops with an error on it.
TEST(Patch, ControlCharactersOfNamesArePrintedAsQuestionMarks) {
  PatchLauncher launcher;
  // DEL and the one-character CSI; a NEL in the second.
  const std::string fetched = "a\x7f\xc2\x9b[2J.mul";
  const std::string tampered = "b\xc2\x85.mul";
  launcher.service.reply(manifestPath,
                         {200, manifestFor({{fetched, "content"}, {tampered, "content"}})});
  launcher.service.reply("/patch/" + fetched, {200, "content"});
  launcher.service.reply("/patch/" + tampered, {200, "tampered"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading a??[2J.mul...\nDownloading b?.mul...\n"
            "Error: checksum mismatch for b?.mul\n");
  // The saved file keeps the name's raw bytes; only its printed form is changed.
  EXPECT_EQ(readFile(launcher.data(fetched)), "content");
}

// The names must be percent-encoded in the request path, or the server would see a cut or
// differently decoded path: "map%41.mul" and "mapA.mul" would then name the same file and one of
// them would get the wrong content.
TEST(Patch, NamesWithAddressCharactersArriveWholeFromTheShardService) {
  ShardService shard;
  // Stops the test early if the shard service did not start listening.
  ASSERT_GT(shard.port, 0);
  PatchLauncher launcher;
  launcher.settings.apiPort = shard.port;
  // Sorted by byte value, as the service lists them; hues.mul is already up to date.
  const std::vector<PatchFile> files = {
      {"a b.mul", "a blank"},         {"hues.mul", "hues"},
      {"map#2.mul", "number sign"},   {"map%41.mul", "percent sign"},
      {"mapA.mul", "what %41 means"}, {"\xc3\xa5sa.mul", "non-ASCII"}};
  // The service lists and serves whatever is in its root; hues.mul matches the data folder, so 5
  // of the 6 are downloaded.
  for (const PatchFile& file : files) writeFile(shard.root / file.name, file.content);
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading a b.mul...\nDownloading map#2.mul...\nDownloading map%41.mul...\n"
            "Downloading mapA.mul...\nDownloading \xc3\xa5sa.mul...\n5 game file(s) updated.\n");
  for (const PatchFile& file : files) EXPECT_EQ(readFile(launcher.data(file.name)), file.content);
  // A second run finds every saved file matching the digest the service lists.
  EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n");
}

// The manifest gives the digest of the same content in upper case; because the comparison is byte
// for byte, the file is taken as changed, fetched, and then refused.
TEST(Patch, DigestsAreComparedExactly) {
  PatchLauncher launcher;
  std::string upper = sha256Hex("hues");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  launcher.service.reply(
      manifestPath, {200, "{\"files\":[{\"name\":\"hues.mul\",\"sha256\":\"" + upper + "\"}]}"});
  launcher.service.reply("/patch/hues.mul", {200, "hues"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading hues.mul...\nError: checksum mismatch for hues.mul\n");
  // A mismatch leaves the file as it was, with no backup and no staging file.
  EXPECT_EQ(readFile(launcher.data("hues.mul")), "hues");
  EXPECT_FALSE(fileExists(launcher.data("hues.mul.orig")));
  EXPECT_FALSE(fileExists(launcher.data("hues.mul.tmp")));
}

TEST(Patch, EmptyDigestSkipsAMissingFileOnly) {
  PatchLauncher launcher;
  launcher.service.reply(manifestPath, {200, R"({"files":[{"name":"gone.mul","sha256":""}]})"});
  EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n");
  launcher.service.reply(manifestPath, {200, R"({"files":[{"name":"hues.mul","sha256":""}]})"});
  launcher.service.reply("/patch/hues.mul", {200, "hues"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading hues.mul...\nError: checksum mismatch for hues.mul\n");
}

// The HTTP status is ignored and only the body counts: a 404 manifest whose body is "Not Found"
// fails to parse as JSON.
TEST(Patch, StatusCodesAreNotLookedAt) {
  PatchLauncher launcher;
  launcher.service.reply(manifestPath, {404, "Not Found", "text/plain"});
  const std::string manifestError = launcher.updateOutput();
  // Only the prefix is checked; the parser's words after it are not fixed here.
  EXPECT_EQ(manifestError.rfind("Error: parse error", 0), 0u) << manifestError;
  EXPECT_EQ(manifestError.back(), '\n');

  // A listed file the service answers with 404 fails its digest; a 500 with the right body is
  // taken.
  launcher.service.reply(manifestPath,
                         {200, manifestFor({{"gone.mul", "content"}, {"ok.mul", "fine"}})});
  // gone.mul has no reply yet, so the run fails on it; files go in list order and the run stops at
  // the first mismatch, so ok.mul is not reached.
  launcher.service.reply("/patch/ok.mul", {500, "fine"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading gone.mul...\nError: checksum mismatch for gone.mul\n");
  // With gone.mul served, both now pass; ok.mul's 500 reply carries the body its digest was made
  // from.
  launcher.service.reply("/patch/gone.mul", {200, "content"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading gone.mul...\nDownloading ok.mul...\n2 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("ok.mul")), "fine");
}

// Each file is put in place as soon as it verifies, and a failure does not undo the ones before
// it; the failed file keeps its content and gets no backup, so a backup is made only after a
// download verifies.
TEST(Patch, FailureAtTheThirdOfFiveKeepsTheFirstTwo) {
  PatchLauncher launcher;
  std::vector<PatchFile> files;
  for (const char* name : {"a.mul", "b.mul", "c.mul", "d.mul", "e.mul"}) {
    writeFile(launcher.data(name), "old");
    files.push_back({name, std::string("new ") + name});
  }
  launcher.publish(files);
  // Set after publish, so it takes the place of c.mul's correct reply.
  launcher.service.reply("/patch/c.mul", {200, "tampered"});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading a.mul...\nDownloading b.mul...\nDownloading c.mul...\n"
            "Error: checksum mismatch for c.mul\n");
  EXPECT_EQ(readFile(launcher.data("a.mul")), "new a.mul");
  EXPECT_EQ(readFile(launcher.data("b.mul")), "new b.mul");
  EXPECT_EQ(readFile(launcher.data("c.mul")), "old");
  EXPECT_FALSE(fileExists(launcher.data("c.mul.orig")));
  // d.mul and e.mul, after the failure, are never fetched.
  EXPECT_EQ(readFile(launcher.data("d.mul")), "old");
}

// By the second entry art.mul already holds the listed content, so it is neither fetched nor
// counted again: one request and "1 game file(s)".
TEST(Patch, DuplicateEntryFindsTheFileAlreadyReplaced) {
  PatchLauncher launcher;
  launcher.publish({{"art.mul", "art"}, {"art.mul", "art"}});
  EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(launcher.fileRequests().size(), 1u);
}

// The connection is lost at the same byte on every try: the tries end with the transport's
// error, and the game file and its backup are as they were. The staging file holds a beginning
// of the content (this service answers a range with 200 and nothing, which starts it over).
TEST(Patch, ConnectionLostMidBodyOnEveryTryChangesNothingButTheStagingFile) {
  PatchLauncher launcher;
  writeFile(launcher.data("art.mul"), "old art");
  // 200000 bytes, and the 70000 in the reply below is where each try is cut, which bounds what the
  // staging file can hold.
  const std::string content(200000, 'x');
  launcher.publish({{"art.mul", content}});
  launcher.service.reply("/patch/art.mul", {200, content, "application/octet-stream", 70000});
  // With the client's time limit at 2 seconds, the retries come 1 second apart for 4 seconds.
  const std::string output = probeUpdateOutput(launcher, 2000);
  const std::string retry = "Connection lost; trying art.mul again in 1 s...\n";
  const std::string tries = "Downloading art.mul...\n" + retry + retry;
  // The output must open with at least two retries; more may follow, and the last retry line must
  // be followed by the error.
  EXPECT_EQ(output.rfind(tries, 0), 0u) << output;
  EXPECT_NE(output.find(retry + "Error: "), std::string::npos) << output;
  // A cut body must end as a transport error, never be checked as if it were whole.
  EXPECT_EQ(output.find("checksum"), std::string::npos) << output;
  EXPECT_EQ(readFile(launcher.data("art.mul")), "old art");
  EXPECT_FALSE(fileExists(launcher.data("art.mul.orig")));
  const std::string staged = readFile(launcher.data("art.mul.tmp"));
  // The staging file holds no more than the cut point, and the bytes it holds are the content's
  // first bytes.
  EXPECT_LE(staged.size(), 70000u);
  EXPECT_EQ(content.compare(0, staged.size(), staged), 0);
}

// A text/plain reply goes compressed, as the size test below notes; the saved file must be the
// undone text, which the digest is made from.
TEST(Patch, CompressedDownloadIsUndone) {
  PatchLauncher launcher;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  launcher.service.reply(manifestPath, {200, manifestFor({{"notes.txt", text}})});
  launcher.service.reply("/patch/notes.txt", {200, text, "text/plain"});
  EXPECT_EQ(launcher.updateOutput(), "Downloading notes.txt...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("notes.txt")), text);
}

// With the service stopped before the run, the connection fails; only the "Error: " prefix and the
// final newline are checked, as the transport's wording is not fixed here.
TEST(Patch, UnreachableServiceIsReportedAndChangesNothing) {
  PatchLauncher launcher;
  launcher.service.server.stop();
  const std::string output = launcher.updateOutput();
  EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
  EXPECT_EQ(output.back(), '\n');
}

// A folder named art.mul.tmp makes creating the staging file fail; the error must name that path,
// and art.mul with no backup shows nothing was moved.
TEST(Patch, FailedStagingWriteLeavesTheFileAndTheNextRunRepairs) {
  PatchLauncher launcher;
  writeFile(launcher.data("art.mul"), "old art");
  launcher.publish({{"art.mul", "new art"}});
  makeFolders(launcher.data("art.mul.tmp"));  // the staging file cannot be created
  const std::string output = launcher.updateOutput();
  EXPECT_EQ(output.rfind("Downloading art.mul...\nError: ", 0), 0u) << output;
  EXPECT_NE(output.find("art.mul.tmp"), std::string::npos) << output;
  EXPECT_EQ(readFile(launcher.data("art.mul")), "old art");
  EXPECT_FALSE(fileExists(launcher.data("art.mul.orig")));

  // The folder is empty, so remove deletes it; the next run then finishes, and only then is the
  // backup made.
  std::filesystem::remove(launcher.data("art.mul.tmp"));
  EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("art.mul")), "new art");
  EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "old art");
}

}  // namespace

namespace {

// A non-empty folder stands where art.mul belongs and a backup already exists, so the verified
// staging file can neither be renamed in nor the folder moved aside; the staging file is kept with
// the verified content.
TEST(Patch, FailedRenameIntoPlaceKeepsTheVerifiedStagingFile) {
  PatchLauncher launcher;
  // A folder where the file belongs, and a backup from an earlier run: the new content can be
  // neither moved in nor the folder moved away.
  makeFolders(launcher.data("art.mul/inner"));
  writeFile(launcher.data("art.mul.orig"), "first art");
  launcher.publish({{"art.mul", "new art"}});
  const std::string output = launcher.updateOutput();
  EXPECT_EQ(output.rfind("Downloading art.mul...\nError: ", 0), 0u) << output;
  // The first and last positions of "art.mul" differ only if the name appears both in the
  // Downloading line and in the error.
  EXPECT_NE(output.find("art.mul"), output.rfind("art.mul")) << output;  // the error names it
  EXPECT_EQ(readFile(launcher.data("art.mul.tmp")), "new art");
  EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "first art");
  EXPECT_TRUE(fileExists(launcher.data("art.mul/inner")));

  // remove_all is needed because the folder is not empty; the next run downloads again and
  // finishes, and the existing backup is kept.
  std::filesystem::remove_all(launcher.data("art.mul"));
  EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("art.mul")), "new art");
  EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "first art");
  EXPECT_FALSE(fileExists(launcher.data("art.mul.tmp")));
}

}  // namespace

namespace {

// Each case holds one file open while a run tries to replace art.mul; the run must fail at a
// rename and leave art.mul as it was, and a later run must finish once the hold is released.
TEST(Patch, FileHeldOpenByAnotherProgramIsReplacedOnTheNextRun) {
  if (!underWine()) GTEST_SKIP() << "sharing modes are Windows's";
  // held names the file kept open; sharing is the mode string handed to HeldFile.
  const struct {
    const char* held;
    const char* sharing;
  } cases[] = {
      {"art.mul", ""},
      // A scanner opens the staging file as soon as it is there, and keeps it open for a while.
      {"art.mul.tmp", "scanner"},
  };
  for (const auto& c : cases) {
    PatchLauncher launcher;
    TempFolder scratch;
    writeFile(launcher.data("art.mul"), "old art");
    // The staging file does not exist yet, so it is created empty for the holder to open; art.mul
    // is already there.
    if (!fileExists(launcher.data(c.held))) writeFile(launcher.data(c.held), "");
    launcher.publish({{"art.mul", "new art"}});
    HeldFile held(launcher.data(c.held), scratch, c.sharing);
    // The ready file in scratch shows the holder has the file open before the launcher runs.
    ASSERT_TRUE(fileExists(scratch / "ready")) << c.held;
    const std::string output = launcher.updateOutput();
    // Both cases fail at a rename after the backup has been made, as art.mul.orig shows below.
    EXPECT_EQ(output.rfind("Downloading art.mul...\nError: rename ", 0), 0u) << c.held << output;
    // The data folder holds the game file as before, so that the next start finds it.
    EXPECT_EQ(readFile(launcher.data("art.mul")), "old art") << c.held;
    EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "old art") << c.held;
    EXPECT_EQ(readFile(launcher.data("art.mul.tmp")), "new art") << c.held;

    // Releases the hold; the rerun downloads again, finishes, and keeps the backup the first run
    // made.
    held.letGo();
    EXPECT_EQ(launcher.updateOutput(), "Downloading art.mul...\n1 game file(s) updated.\n");
    EXPECT_EQ(readFile(launcher.data("art.mul")), "new art") << c.held;
    EXPECT_EQ(readFile(launcher.data("art.mul.orig")), "old art") << c.held;
    EXPECT_FALSE(fileExists(launcher.data("art.mul.tmp"))) << c.held;
  }
}

}  // namespace

namespace {

// 247 'n's plus ".mul" is 251 characters; with ".tmp" that is 255, while ".orig" makes 256. The
// staging file can be written but the backup cannot, so the run must stop before the file is
// replaced.
TEST(Patch, BackupThatCannotBeMadeLeavesTheFileAsItWas) {
  PatchLauncher launcher;
  // The longest name a file may have but for ".tmp": its backup's name is too long.
  const std::string name = std::string(251 - 4, 'n') + ".mul";
  writeFile(launcher.data(name), "old");
  launcher.publish({{name, "new"}});
  const std::string output = launcher.updateOutput();
  EXPECT_EQ(output.rfind("Downloading " + name + "...\nError: ", 0), 0u) << output;
  // No count line: the failure ends the run before any file is counted.
  EXPECT_EQ(output.find("updated"), std::string::npos) << output;
  EXPECT_EQ(readFile(launcher.data(name)), "old");
  EXPECT_FALSE(fileExists(launcher.data(name + ".orig")));
}

// The listed size bounds how many bytes are written, after decompression, and 0 means no bound; a
// huge listed bound is accepted as it stands. E.g. a listed 100 against a 150-byte body fails,
// while 150 against 150 passes.
TEST(Patch, BodyFarBeyondTheListedSizeIsCutOffAsAChecksumMismatch) {
  // 3 << 20 is 3145728 bytes of 'z', far beyond a listed 10.
  const std::string huge(3 << 20, 'z');
  const std::string slightlyLarger(150, 'y');
  const struct {
    const char* name;
    long long listedSize;
    std::string body;
    std::string output;
  } cases[] = {
      {"beyond the bound", 10, huge,
       "Downloading art.mul...\nError: checksum mismatch for art.mul\n"},
      {"no size listed", 0, huge, "Downloading art.mul...\n1 game file(s) updated.\n"},
      {"beyond any game file", 1ll << 62, huge,
       "Downloading art.mul...\n1 game file(s) updated.\n"},
      // What is listed is the most that is written, compressed or not.
      {"a little beyond", 100, slightlyLarger,
       "Downloading art.mul...\nError: checksum mismatch for art.mul\n"},
      {"exactly the listed size", 150, slightlyLarger,
       "Downloading art.mul...\n1 game file(s) updated.\n"},
  };
  for (const auto& c : cases) {
    PatchLauncher launcher;
    writeFile(launcher.data("art.mul"), "old art");
    // The digest is that of the real body, so only the size bound can make a case fail.
    launcher.service.reply(manifestPath, {200, R"({"files":[{"name":"art.mul","size":)" +
                                                   std::to_string(c.listedSize) + R"(,"sha256":")" +
                                                   sha256Hex(c.body) + "\"}]}"});
    // A text type goes compressed: a small reply that grows without end once undone.
    launcher.service.reply("/patch/art.mul", {200, c.body, "text/plain"});
    EXPECT_EQ(launcher.updateOutput(), c.output) << c.name;
    // Whether the new content should be in place is read from the expected output.
    const bool landed = c.output.find("updated") != std::string::npos;
    // Compared as a truth: a body of megabytes is no help in a failure message.
    EXPECT_TRUE(readFile(launcher.data("art.mul")) == (landed ? c.body : "old art")) << c.name;
    // A backup exists exactly when the new content was put in place; no staging file is left in
    // either case.
    EXPECT_EQ(fileExists(launcher.data("art.mul.orig")), landed) << c.name;
    EXPECT_FALSE(fileExists(launcher.data("art.mul.tmp"))) << c.name;
  }
}

// ---- signed manifests, in a launcher built with the test key ----

// What the stock openssl command signs the bytes with the key as.
std::string opensslSignature(const std::string& bytes, const std::string& key) {
  // openssl writes the signature into a file in scratch, which is read back as raw bytes.
  TempFolder scratch;
  writeFile(scratch / "manifest.json", bytes);
  const RunResult signing = runProgram({"openssl", "dgst", "-sha256", "-sign", key, "-out",
                                        scratch / "manifest.json.sig", scratch / "manifest.json"},
                                       RunOptions{});
  // A signing failure is reported through openssl's stderr.
  EXPECT_EQ(signing.exitStatus, 0) << signing.err;
  return readFile(scratch / "manifest.json.sig");
}

// Each refused case is tried in both languages, and the error is the same English text either way;
// after the manifest only the signature is requested, and nothing in the data folder changes.
TEST(SecureService, OnlyTheKeysSignatureOverTheManifestLetsTheRunGoOn) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  TempFolder keys;
  const std::string otherKey = keys / "other-key.pem";
  // A fresh P-256 key that differs from the test signing key.
  ASSERT_EQ(runProgram({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                        otherKey},
                       RunOptions{})
                .exitStatus,
            0);
  const std::vector<PatchFile> files = {{"hues.mul", "new hues"}, {"art.mul", "art"}};
  const std::string manifest = manifestFor(files);
  const std::string signature = opensslSignature(manifest, testSigningKey());
  std::string changed = manifest;
  // Changes one byte, the first letter of the first "art.mul" in the text, to 'A', while the
  // signature stays that of the original.
  changed[changed.find("art.mul")] = 'A';
  const struct {
    const char* what;
    std::string manifest;
    std::optional<std::string> signature;
  } refused[] = {
      {"the manifest changed by one byte", changed, signature},
      {"a signature by another key", manifest, opensslSignature(manifest, otherKey)},
      {"a truncated signature", manifest, signature.substr(0, signature.size() - 1)},
      {"no signature at all, but a whole body", manifest, std::string(2000, 's')},
  };
  for (const auto& c : refused) {
    for (const bool english : {true, false}) {
      SCOPED_TRACE(c.what);
      // A fresh HTTPS launcher for each case and language, so no state from a refused run carries
      // over.
      PatchLauncher launcher{PatchLauncher::OverHttps{}};
      launcher.settings.english = english;
      launcher.publish(files);
      // Takes the place of the manifest publish served, with an explicit JSON type.
      launcher.service.reply(manifestPath, {200, c.manifest, "application/json"});
      if (c.signature) launcher.service.reply(manifestPath + ".sig", {200, *c.signature});
      EXPECT_EQ(launcher.updateOutput(), "Error: manifest signature is not valid\n");
      EXPECT_EQ(launcher.fileRequests(), std::vector<std::string>{"GET " + manifestPath + ".sig"});
      EXPECT_EQ(readFile(launcher.data("hues.mul")), "hues");
      // art.mul never existed, and neither a staging file nor a backup appears.
      for (const char* name : {"art.mul", "hues.mul.orig", "hues.mul.tmp", "art.mul.tmp"}) {
        EXPECT_FALSE(fileExists(launcher.data(name))) << name;
      }
    }
  }

  // The control: the same files with the true signature, the manifest sent compressed.
  PatchLauncher launcher{PatchLauncher::OverHttps{}};
  launcher.publish(files);
  // The JSON type makes this the compressed manifest the comment above speaks of.
  launcher.service.reply(manifestPath, {200, manifest, "application/json"});
  launcher.service.reply(manifestPath + ".sig", {200, signature});
  EXPECT_EQ(launcher.updateOutput(),
            "Downloading hues.mul...\nDownloading art.mul...\n2 game file(s) updated.\n");
  // The order is fixed: manifest, then signature, then the files in listed order.
  EXPECT_EQ(launcher.requestsAfterTheStart(),
            (std::vector<std::string>{"GET " + manifestPath, "GET " + manifestPath + ".sig",
                                      "GET /patch/hues.mul", "GET /patch/art.mul"}));
  EXPECT_EQ(readFile(launcher.data("art.mul")), "art");
}

// A signature request that fails is not a forgery: the run ends with the request's own error, and
// nothing is written.
TEST(SecureService, ASignatureRequestThatFailsEndsTheRunWithItsOwnError) {
  // Every failure of the signature request ends the run with that request's own error and never
  // with "signature is not valid"; the probe's 2-second limit and the 15-second check show a slow
  // signature is cut off, not waited out.
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  const std::vector<PatchFile> files = {{"hues.mul", "new hues"}};
  const std::string manifest = manifestFor(files);
  const std::string signature = opensslSignature(manifest, testSigningKey());
  ScriptedReply trickled{200, signature};
  // At 300 ms a byte the signature cannot arrive inside the 2-second limit.
  trickled.pausePerByte = std::chrono::milliseconds(300);
  ScriptedReply cut{200, signature};
  // The connection is dropped after 10 bytes of the signature.
  cut.cutAfter = 10;
  const struct {
    const char* what;
    std::optional<ScriptedReply> signature;  // none: the service has none (404)
    std::string error;                       // the whole error, or words in it
    bool whole;
  } failures[] = {
      {"no signature", std::nullopt, "HTTP status 404 for /patch/manifest.json.sig", true},
      {"a server error", ScriptedReply{503, "busy"}, "HTTP status 503 for /patch/manifest.json.sig",
       true},
      // A byte every 300 ms against a time limit of 2 s.
      {"a signature trickled", trickled, "timed out", false},
      {"the connection lost in the signature", cut, "", false},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    PatchLauncher launcher{PatchLauncher::OverHttps{}};
    launcher.publish(files);
    // With no reply set, the service answers 404, as the first case's expected error shows.
    if (c.signature) launcher.service.reply(manifestPath + ".sig", *c.signature);
    const auto start = std::chrono::steady_clock::now();
    const std::string output = probeUpdateOutput(launcher, 2000);
    // The wall-clock bound is checked for every case, not only the trickled one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    if (c.whole) {
      EXPECT_EQ(output, "Error: " + c.error + "\n");
    } else {
      EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
      // For the lost connection the words are empty, so in effect only the "Error: " prefix is
      // checked.
      EXPECT_NE(output.find(c.error), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("signature is not valid"), std::string::npos) << output;
    EXPECT_EQ(launcher.fileRequests(), std::vector<std::string>{"GET " + manifestPath + ".sig"});
    EXPECT_EQ(readFile(launcher.data("hues.mul")), "hues");
    EXPECT_FALSE(fileExists(launcher.data("hues.mul.orig")));
  }
}

// A launcher with a manifest key writes programs and ClassicUO's settings that a signed manifest
// lists, as a shard that ships ClassicUO with its data needs, but never its own files.
TEST(SecureService, ASignedManifestMayShipClassicUOButNeverTheLaunchersOwnFiles) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  PatchLauncher launcher{PatchLauncher::OverHttps{}};
  // Both paths are the launcher folder itself, so the configuration and the launcher's records sit
  // beside the game files where a manifest can name them.
  launcher.settings.uoPath = launcherPath(launcher.folder.path);
  launcher.settings.classicUOPath = launcherPath(launcher.folder.path);
  writeFile(launcher.folder / "hues.mul", "hues");
  writeFile(launcher.folder / "ClassicUO.exe", "old ClassicUO");
  writeFile(launcher.folder / "settings.json", R"({"fps":60})");
  const std::vector<PatchFile> files = {{"ClassicUO.exe", "new ClassicUO"},
                                        {"settings.json", R"({"fps":30})"},
                                        {"cuo.dll", "library"},
                                        {"emberholt.json", "another server"},
                                        {"emberholt-digests.json", "a record"},
                                        {"emberholt-manifest-serial.json", "a serial"}};
  launcher.publish(files);
  const std::string manifest = manifestFor(files);
  launcher.service.reply(manifestPath, {200, manifest, "application/json"});
  launcher.service.reply(manifestPath + ".sig",
                         {200, opensslSignature(manifest, testSigningKey())});
  // Only the three files that are not the launcher's own are written and counted; the other three
  // names are skipped without a message.
  EXPECT_EQ(updateOutputOf(launcher),
            "Downloading ClassicUO.exe...\nDownloading settings.json...\n"
            "Downloading cuo.dll...\n3 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.folder / "ClassicUO.exe"), "new ClassicUO");
  EXPECT_EQ(readFile(launcher.folder / "ClassicUO.exe.orig"), "old ClassicUO");
  EXPECT_EQ(readFile(launcher.folder / "cuo.dll"), "library");
  // The configuration still holds exactly what the test wrote from its settings.
  EXPECT_EQ(readFile(launcher.configPath()), configFile(launcher.settings));
  // emberholt-digests.json may be there, but not with the manifest's content.
  EXPECT_NE(readFile(launcher.folder / "emberholt-digests.json"), "a record");
  // The manifest carries no serial, so no serial record is made.
  EXPECT_FALSE(fileExists(launcher.folder / "emberholt-manifest-serial.json"));
}

// Whoever stands between the shard and the player could replay an older manifest, validly
// signed, and put older game files back: the launcher refuses one whose serial is below the
// highest it took. A lost record only forgets that protection, it never stops an update.
TEST(SecureService, AnOlderSignedManifestIsRefusedUntilTheRememberedSerialIsLost) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  PatchLauncher launcher{PatchLauncher::OverHttps{}};
  const PatchFile older{"hues.mul", "hues"};
  const PatchFile newer{"hues.mul", "new hues"};
  // Puts a leading "Serial" key in by dropping manifestFor's opening brace; e.g. "20" gives
  // {"Serial":20, followed by the rest of the object.
  const auto numbered = [](const std::string& serial, const PatchFile& file) {
    return "{\"Serial\":" + serial + "," + manifestFor({file}).substr(1);
  };
  // Each manifest is signed afresh with the test key, and one file is served beside it.
  const auto serve = [&launcher](const std::string& manifest, const PatchFile& file) {
    launcher.service.reply(manifestPath, {200, manifest, "application/json"});
    launcher.service.reply(manifestPath + ".sig",
                           {200, opensslSignature(manifest, testSigningKey())});
    launcher.service.reply("/patch/" + file.name, {200, file.content});
  };
  // The serial record sits in the launcher folder, not in the data folder.
  const std::string record = launcher.folder / "emberholt-manifest-serial.json";
  writeFile(launcher.data("hues.mul"), "hues");
  // A manifest without a serial is taken while none is remembered, and remembers none.
  serve(manifestFor({older}), older);
  // hues.mul already matches, so nothing is fetched, and with no serial none is recorded.
  EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n");
  EXPECT_FALSE(fileExists(record));
  serve(numbered("20", newer), newer);
  EXPECT_EQ(launcher.updateOutput(), "Downloading hues.mul...\n1 game file(s) updated.\n");
  // Taking serial 20 writes the record.
  EXPECT_TRUE(fileExists(record));
  // The same serial again is the same manifest fetched again.
  EXPECT_EQ(launcher.updateOutput(), "Game files are up to date.\n");

  // Each refused manifest is correctly signed; the message names both serials, and a serial given
  // as a JSON string counts as no serial.
  const struct {
    const char* what;
    std::string manifest;
    bool english;
    std::string error;
  } refused[] = {
      {"a lower serial", numbered("10", older), true,
       "Error: manifest is older than one already used (serial 10, already used 20)\n"},
      {"a lower serial, in Swedish", numbered("19", older), false,
       "Error: manifestet ar aldre an ett som redan anvants (nummer 19, redan anvant 20)\n"},
      {"no serial", manifestFor({older}), true,
       "Error: manifest has no serial, but one with serial 20 was already used\n"},
      {"no serial, in Swedish", manifestFor({older}), false,
       "Error: manifestet saknar nummer, men ett med nummer 20 har redan anvants\n"},
      {"a serial that is no number", numbered("\"30\"", older), true,
       "Error: manifest has no serial, but one with serial 20 was already used\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // The language is switched per case; hues.mul must keep the newer content after every refusal.
    launcher.settings.english = c.english;
    serve(c.manifest, older);
    EXPECT_EQ(launcher.updateOutput(), c.error);
    EXPECT_EQ(readFile(launcher.data("hues.mul")), "new hues");
  }
  // English again, for the messages expected below.
  launcher.settings.english = true;

  // A damaged record, like a lost one, counts as no serial taken: the older manifest goes through.
  writeFile(record, "{\"serial\": 99");
  serve(numbered("10", older), older);
  EXPECT_EQ(launcher.updateOutput(), "Downloading hues.mul...\n1 game file(s) updated.\n");
  EXPECT_EQ(readFile(launcher.data("hues.mul")), "hues");
  serve(numbered("9", newer), newer);
  EXPECT_EQ(launcher.updateOutput(),
            "Error: manifest is older than one already used (serial 9, "
            "already used 10)\n");
}

}  // namespace
