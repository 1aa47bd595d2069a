// "3) Update game files" from a plain static web server: Debian's nginx, started as this test's
// own process on 127.0.0.1, serving a folder made by "emberholt-shard publish --gzip", and over
// HTTPS with the manifest signed by publish for a launcher built to check it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "scripted_server.h"
#include "shard_service.h"

namespace {

namespace fs = std::filesystem;

std::string nginxProgram() {
  return fileExists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
}

bool accepts(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

// The PEM certificate (or chain) and private key that nginx serves HTTPS with.
struct NginxTls {
  std::string certificate;
  std::string key;
};

// nginx with everything it writes inside one temporary folder, serving `served` as /patch/,
// over HTTPS only when given a certificate. Each request leaves
// "METHOD TARGET STATUS CONTENT-ENCODING" in the access log, and
// "TARGET STATUS RANGE BODY-BYTES" in the transfer log ("-" for a request without a range).
struct Nginx {
  TempFolder work;
  std::optional<NginxTls> tls;
  pid_t pid = -1;
  int port = 0;

  std::string locationExtra;  // more directives for /patch/, such as "max_ranges 0;"

  explicit Nginx(const std::string& served, std::optional<NginxTls> secure = std::nullopt,
                 std::string extra = "")
      : tls(std::move(secure)), locationExtra(std::move(extra)) {
    // nginx cannot be told to pick a port itself; another program may take the one chosen.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) start(served, unusedLoopbackPort());
  }
  ~Nginx() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!exited(std::chrono::seconds(10))) {
      kill(-pid, SIGKILL);  // the master and its worker, a group of their own
      exited(std::chrono::seconds(10));
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string config(const std::string& served, int listenPort) const {
    std::string temporary;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temporary += std::string("  ") + kind + "_temp_path " + (work / kind) + ";\n";
    }
    return "daemon off;\nworker_processes 1;\npid " + (work / "nginx.pid") + ";\nerror_log " +
           (work / "error.log") + " warn;\nevents { worker_connections 64; }\nhttp {\n" +
           temporary +
           "  log_format patch '$request_method $request_uri $status "
           "$sent_http_content_encoding';\n  access_log " +
           (work / "access.log") +
           " patch;\n  log_format transfer '$request_uri $status $http_range $body_bytes_sent';\n"
           "  access_log " +
           (work / "transfer.log") +
           " transfer;\n  default_type application/octet-stream;\n  gzip off;\n  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(listenPort) + (tls ? " ssl" : "") + ";\n" + tlsConfig() +
           "    location /patch/ {\n      alias " + served + "/;\n      gzip_static on;\n" +
           locationExtra + "    }\n  }\n}\n";
  }
  std::string tlsConfig() const {
    if (!tls) return "";
    return "    ssl_certificate " + tls->certificate + ";\n    ssl_certificate_key " + tls->key +
           ";\n";
  }
  void start(const std::string& served, int listenPort) {
    writeFile(work / "nginx.conf", config(served, listenPort));
    std::vector<std::string> argv = {nginxProgram(),      "-e", work / "error.log", "-c",
                                     work / "nginx.conf", "-p", work.path};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int spawned = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid = -1;
      return;
    }
    // Up once it accepts; gone at once when the port was taken in the meantime.
    for (int waited = 0; waited < 200; ++waited) {
      if (accepts(listenPort)) {
        port = listenPort;
        return;
      }
      if (exited(std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      kill(-pid, SIGKILL);
      exited(std::chrono::seconds(10));
    }
    pid = -1;
  }
  bool exited(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  std::vector<std::string> requests() const { return lines(work / "access.log"); }
  // The transfer log's lines for game files: the manifest's are left out.
  std::vector<std::string> fileTransfers() const {
    std::vector<std::string> files = lines(work / "transfer.log");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& line) {
                                 return line.rfind("/patch/manifest.json ", 0) == 0;
                               }),
                files.end());
    return files;
  }
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream log(readFile(path));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  std::string errors() const { return readFile(work / "error.log"); }
};

// Lines of text, which gzip shrinks to a small part: nginx sends its precompressed copy.
std::string textContent(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += "art line " + std::to_string(line) + "\n";
  return text;
}

// Bytes without a pattern: no copy pays for them. Another seed gives other bytes.
std::string denseContent(size_t size, uint32_t seed = 2166136261u) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct NginxCase {
  std::string title;
  std::vector<PatchFile> published;           // in the served folder, published with --gzip
  std::vector<std::string> goneAfterPublish;  // taken from the served folder after publishing
  std::vector<PatchFile> local;               // in the data folder before the run
  std::string output;                         // what "3" prints between the two menus
  std::vector<std::string> requests;          // nginx's access log after the run
  std::vector<PatchFile> afterwards;          // the data folder's whole content after the run
  std::vector<std::string> absent;            // not in the data folder after the run
  std::string rerun;                          // a second "3", when given
  std::vector<std::string> transfers{};       // the transfer log's game file lines, when given
  bool english = true;
};

const std::string art = textContent(200000);
const std::string map0 = denseContent(300000);
// What the shard published as map0.mul before map0.
const std::string olderMap0 = denseContent(300000, 7);

const std::vector<NginxCase> nginxCases{
    {"changed, missing and up-to-date files, one of them precompressed",
     {{"hues.mul", "hues"}, {"art.mul", art}, {"map0.mul", map0}, {"statics.mul", "statics"}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", "old art"}, {"statics.mul", "statics"}},
     "Downloading art.mul...\nDownloading map0.mul...\n2 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/art.mul 200 gzip", "GET /patch/map0.mul 200 -"},
     {{"art.mul", art},
      {"art.mul.orig", "old art"},
      {"map0.mul", map0},
      {"hues.mul", "hues"},
      {"statics.mul", "statics"}},
     {"map0.mul.orig", "art.mul.tmp"},
     "Game files are up to date.\n"},
    {"everything up to date",
     {{"hues.mul", "hues"}, {"art.mul", art}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", art}},
     "Game files are up to date.\n",
     {"GET /patch/manifest.json 200 -"},
     {{"art.mul", art}, {"hues.mul", "hues"}},
     {"art.mul.orig"},
     ""},
    {"a listed file the server no longer has",
     {{"hues.mul", "hues"}, {"gone.mul", "gone"}},
     {"gone.mul"},
     {{"hues.mul", "hues"}},
     "Downloading gone.mul...\nError: checksum mismatch for gone.mul\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/gone.mul 404 -"},
     {{"hues.mul", "hues"}},
     {"gone.mul", "gone.mul.tmp"},
     ""},
    // Each name goes out as one escaped path segment, which nginx decodes to the file's name;
    // "map%41.mul" decoded once more would be mapA.mul.
    {"names that the address escapes",
     {{"a b.mul", "a blank"},
      {"hues.mul", "hues"},
      {"map#2.mul", "number sign"},
      {"map%41.mul", "percent sign"},
      {"mapA.mul", "what %41 means"},
      {"\xc3\xa5sa.mul", "non-ASCII"}},
     {},
     {{"hues.mul", "hues"}, {"mapA.mul", "old A"}},
     "Downloading a b.mul...\nDownloading map#2.mul...\nDownloading map%41.mul...\n"
     "Downloading mapA.mul...\nDownloading \xc3\xa5sa.mul...\n5 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/a%20b.mul 200 -",
      "GET /patch/map%232.mul 200 -", "GET /patch/map%2541.mul 200 -", "GET /patch/mapA.mul 200 -",
      "GET /patch/%C3%A5sa.mul 200 -"},
     {{"a b.mul", "a blank"},
      {"hues.mul", "hues"},
      {"map#2.mul", "number sign"},
      {"map%41.mul", "percent sign"},
      {"mapA.mul", "what %41 means"},
      {"mapA.mul.orig", "old A"},
      {"\xc3\xa5sa.mul", "non-ASCII"}},
     {},
     "Game files are up to date.\n"},
    // A download that broke in an earlier run left a correct beginning: only the rest is sent.
    {"a staging file with the beginning of the file",
     {{"hues.mul", "hues"}, {"map0.mul", map0}},
     {},
     {{"hues.mul", "hues"}, {"map0.mul", "old map"}, {"map0.mul.tmp", map0.substr(0, 120000)}},
     "Downloading map0.mul...\n1 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/map0.mul 206 -"},
     {{"hues.mul", "hues"}, {"map0.mul", map0}, {"map0.mul.orig", "old map"}},
     {},
     "Game files are up to date.\n",
     {"/patch/map0.mul 206 bytes=120000- 180000"}},
    // The beginning came from the version published before: the whole file fails its digest
    // once completed, and is fetched again from its first byte.
    {"a staging file with the beginning of an older version",
     {{"hues.mul", "hues"}, {"map0.mul", map0}},
     {},
     {{"hues.mul", "hues"}, {"map0.mul", "old map"}, {"map0.mul.tmp", olderMap0.substr(0, 100000)}},
     "Laddar ner map0.mul...\n1 spelfil(er) uppdaterade.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/map0.mul 206 -", "GET /patch/map0.mul 200 -"},
     {{"hues.mul", "hues"}, {"map0.mul", map0}, {"map0.mul.orig", "old map"}},
     {},
     "Spelfilerna ar redan uppdaterade.\n",
     {"/patch/map0.mul 206 bytes=100000- 200000", "/patch/map0.mul 200 - 300000"},
     false},
    // A file with a precompressed copy resumes too: a range that offered gzip would get all of
    // the copy, compressed (nginx 1.22), or a range of the copy (later versions), neither of
    // which continues the plain beginning.
    {"a staging file of a precompressed file",
     {{"hues.mul", "hues"}, {"art.mul", art}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", "old art"}, {"art.mul.tmp", art.substr(0, 1000)}},
     "Downloading art.mul...\n1 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/art.mul 206 -"},
     {{"hues.mul", "hues"}, {"art.mul", art}, {"art.mul.orig", "old art"}},
     {},
     "Game files are up to date.\n",
     {"/patch/art.mul 206 bytes=1000- " + std::to_string(art.size() - 1000)}},
};

constexpr size_t mebibyte = 1u << 20;

// A game file of a few MiB, its last block a short one, and the kinds of change a shard makes to
// such a file: each gives the content published after it.
const std::string bigMap = denseContent(3 * mebibyte + 5000, 11);

struct ChangeKind {
  std::string title;
  std::string changed;
};

std::string overwritten(std::string content, size_t at, size_t count, uint32_t seed) {
  content.replace(at, count, denseContent(count, seed));
  return content;
}

std::string scatteredEdits(std::string content) {
  for (size_t edit = 0; edit < 10; ++edit) {
    content = overwritten(content, 4096 + edit * (content.size() / 11), 4096,
                          static_cast<uint32_t>(edit + 50));
  }
  return content;
}

std::string flippedByte(std::string content, size_t at) {
  content[at] = static_cast<char>(content[at] ^ 1);
  return content;
}

const std::vector<ChangeKind> changeKinds{
    {"4 KiB overwritten in the middle", overwritten(bigMap, bigMap.size() / 2, 4096, 99)},
    {"one byte changed", flippedByte(bigMap, 1500000)},
    {"100 bytes inserted near the start",
     bigMap.substr(0, 1000) + denseContent(100, 5) + bigMap.substr(1000)},
    {"1 MiB appended", bigMap + denseContent(mebibyte, 6)},
    {"ten scattered 4 KiB edits", scatteredEdits(bigMap)},
    {"an unrelated file", denseContent(bigMap.size(), 12)},
};

// One player's launcher beside its data and ClassicUO folders, talking to the given server.
struct PlayerFolder {
  TempFolder folder;
  PlayerFolder(int port, bool english, const std::string& server = "127.0.0.1") {
    makeFolders(folder / "uo");
    makeFolders(folder / "cuo");
    writeFile(folder / "cuo/ClassicUO.exe", "");
    Settings settings;
    settings.server = server;
    settings.apiPort = port;
    settings.english = english;
    settings.uoPath = launcherPath(folder / "uo");
    settings.classicUOPath = launcherPath(folder / "cuo");
    writeFile(folder / "emberholt.json", configFile(settings));
  }
  std::string data(const std::string& name) const { return folder / ("uo/" + name); }
  // The names in the data folder, sorted.
  std::vector<std::string> dataNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / "uo")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  RunResult update(RunOptions options = {}) const {
    options.input = "3\n";
    return runLauncher(folder.path, options);
  }
};

// A folder for nginx to serve, "patch" inside it.
struct Site {
  TempFolder site;
  Site() {
    fs::permissions(site.path,
                    fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                        fs::perms::group_exec,
                    fs::perm_options::add);  // nginx's workers run as another user
    makeFolders(served());
  }
  std::string served() const { return site / "patch"; }
  // The files written into the folder, then publish run over it with the options.
  RunResult publish(const std::vector<PatchFile>& files,
                    const std::vector<std::string>& options = {"--gzip"}) const {
    for (const PatchFile& file : files) writeFile(served() + "/" + file.name, file.content);
    std::vector<std::string> argv{EMBERHOLT_SHARD_EXE, "publish", served()};
    argv.insert(argv.end(), options.begin(), options.end());
    return runProgram(argv, RunOptions{});
  }
};

TEST(Nginx, PatchesFromAFolderMadeByPublish) {
  for (const NginxCase& c : nginxCases) {
    SCOPED_TRACE(c.title);
    const Site site;
    const std::string served = site.served();
    const RunResult published = site.publish(c.published);
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    for (const std::string& name : c.goneAfterPublish) fs::remove(served + "/" + name);

    Nginx nginx(served);
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    PlayerFolder player(nginx.port, c.english);
    for (const PatchFile& file : c.local) writeFile(player.data(file.name), file.content);

    const std::string menu = bannerText() + menuText(c.english);
    const RunResult result = player.update();
    EXPECT_EQ(result.out, menu + c.output + menuText(c.english));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(nginx.requests(), c.requests);
    if (!c.transfers.empty()) {
      std::vector<std::string> transfers = nginx.fileTransfers();
      // "*" stands for a number of body bytes that the row cannot know, a compressed copy's.
      for (size_t i = 0; i < transfers.size() && i < c.transfers.size(); ++i) {
        if (c.transfers[i].back() == '*') {
          transfers[i].replace(transfers[i].rfind(' ') + 1, std::string::npos, "*");
        }
      }
      EXPECT_EQ(transfers, c.transfers);
    }
    std::vector<std::string> names;
    for (const PatchFile& file : c.afterwards) names.push_back(file.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(player.dataNames(), names);
    for (const PatchFile& file : c.afterwards) {
      EXPECT_TRUE(readFile(player.data(file.name)) == file.content) << file.name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(fileExists(player.data(name))) << name;
    if (!c.rerun.empty()) {
      EXPECT_EQ(player.update().out, menu + c.rerun + menuText(c.english));
    }
  }
}

// The control files that publish writes are read by a real peer: Debian's zsync rebuilds each
// changed file from the old one and from what it fetches, at either level.
TEST(Nginx, ZsyncRebuildsEachChangeFromEitherControlFileOfPublish) {
  if (underWine()) GTEST_SKIP() << "the launcher takes no part; the native run covers it";
  for (const ChangeKind& change : changeKinds) {
    SCOPED_TRACE(change.title);
    const Site site;
    const RunResult published = site.publish({{"map0.mul", change.changed}, {"hues.mul", "hues"}});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    const nlohmann::json listed = nlohmann::json::parse(readFile(site.served() + "/manifest.json"));
    ASSERT_EQ(listed.at("files").size(), 2u);  // the control files are not game files
    const nlohmann::json& entry = listed.at("files").at(1);
    ASSERT_EQ(entry.at("name"), "map0.mul");
    EXPECT_FALSE(listed.at("files").at(0).contains("Deltas"));  // below a mebibyte
    ASSERT_EQ(entry.at("Deltas").size(), 2u);
    Nginx nginx(site.served());
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    const TempFolder work;
    writeFile(work / "old.mul", bigMap);
    RunOptions inWork;
    inWork.workingFolder = work.path;
    for (const char* level : {"map0.mul.1m.zsync", "map0.mul.4k.zsync"}) {
      SCOPED_TRACE(level);
      const std::string out = work / (std::string(level) + ".out");
      const RunResult rebuilt =
          runProgram({"zsync", "-q", "-i", work / "old.mul", "-o", out,
                      "http://127.0.0.1:" + std::to_string(nginx.port) + "/patch/" + level},
                     inWork);
      EXPECT_EQ(rebuilt.exitStatus, 0) << rebuilt.out << rebuilt.err;
      EXPECT_TRUE(readFile(out) == change.changed);
    }
  }
}

// The bytes nginx sent for the file and its control files, from the transfer log.
uint64_t bytesSentFor(const Nginx& nginx, const std::string& name) {
  uint64_t sent = 0;
  for (const std::string& line : nginx.fileTransfers()) {
    if (line.rfind("/patch/" + name, 0) != 0) continue;
    sent += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return sent;
}

// What a whole download of map0.mul shows the player, and what it leaves: the changed file in
// place, the old one as its backup, nothing else beside them.
void expectMapReplaced(const PlayerFolder& player, const RunResult& result, const std::string& old,
                       const std::string& changed) {
  EXPECT_EQ(result.out, bannerText() + menuText(true) +
                            "Downloading map0.mul...\n1 game file(s) updated.\n" + menuText(true));
  EXPECT_TRUE(readFile(player.data("map0.mul")) == changed);
  EXPECT_TRUE(readFile(player.data("map0.mul.orig")) == old);
  EXPECT_EQ(player.dataNames(),
            (std::vector<std::string>{"hues.mul", "map0.mul", "map0.mul.orig"}));
}

// Each kind of change is fetched as the blocks the old file lacks, within its goal, and the file
// in place is the published one; what the player reads is what a whole download shows.
TEST(Nginx, AChangedFileIsAssembledFromTheBlocksItHoldsAndTheRangesItLacks) {
  const std::vector<uint64_t> goals{
      32 << 10, 24 << 10, 32 << 10, mebibyte + (32 << 10), 160 << 10, bigMap.size() + (8 << 10)};
  for (size_t kind = 0; kind < changeKinds.size(); ++kind) {
    const ChangeKind& change = changeKinds[kind];
    SCOPED_TRACE(change.title);
    const Site site;
    ASSERT_EQ(site.publish({{"map0.mul", change.changed}, {"hues.mul", "hues"}}).exitStatus, 0);
    Nginx nginx(site.served());
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    PlayerFolder player(nginx.port, true);
    writeFile(player.data("hues.mul"), "hues");
    writeFile(player.data("map0.mul"), bigMap);
    const RunResult result = player.update();
    expectMapReplaced(player, result, bigMap, change.changed);
    EXPECT_LE(bytesSentFor(nginx, "map0.mul"), goals[kind])
        << testing::PrintToString(nginx.fileTransfers());
  }
}

// Old files whose first 6 MiB, or all, hold nothing of the new file: the whole file starts to
// download beside the search of the old file once the search has covered a few blocks without a
// find. Where the search then finds the rest, the download stops and the delta goes on from what
// came, so the player fetches well under the file; where it finds nothing, the one download
// fetches the file once.
TEST(Nginx, AnOldFileThatShowsNothingAtFirstIsSearchedBesideTheDownload) {
  const std::string old = denseContent(32 * mebibyte, 21);
  const struct {
    const char* title;
    std::string changed;
    uint64_t goal;
  } cases[] = {
      {"first 6 MiB replaced", denseContent(6 * mebibyte, 22) + old.substr(6 * mebibyte),
       old.size() / 2},
      {"an unrelated file", denseContent(old.size(), 23), old.size() + (8 << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Site site;
    ASSERT_EQ(site.publish({{"map0.mul", c.changed}, {"hues.mul", "hues"}}, {}).exitStatus, 0);
    Nginx nginx(site.served());
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    PlayerFolder player(nginx.port, true);
    writeFile(player.data("hues.mul"), "hues");
    writeFile(player.data("map0.mul"), old);
    const RunResult result = player.update();
    expectMapReplaced(player, result, old, c.changed);
    EXPECT_LE(bytesSentFor(nginx, "map0.mul"), c.goal)
        << testing::PrintToString(nginx.fileTransfers());
  }
}

// The shard service lists and serves the control files that publish wrote into its folder, ranges
// included: each kind of change comes out right from it too.
TEST(ShardServiceDeltas, EachChangeIsAssembledFromWhatTheServiceServes) {
  ShardService shard;
  ASSERT_GT(shard.port, 0);
  PlayerFolder player(shard.port, true);
  writeFile(player.data("hues.mul"), "hues");
  for (const ChangeKind& change : changeKinds) {
    SCOPED_TRACE(change.title);
    writeFile(player.data("map0.mul"), bigMap);
    writeFile(shard.root / "map0.mul", change.changed);
    const RunResult published =
        runProgram({EMBERHOLT_SHARD_EXE, "publish", shard.root.path}, RunOptions{});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    EXPECT_EQ(player.update().out, bannerText() + menuText(true) +
                                       "Downloading map0.mul...\n1 game file(s) updated.\n" +
                                       menuText(true));
    EXPECT_TRUE(readFile(player.data("map0.mul")) == change.changed);
  }
}

// The manifest's entry for the file, changed by the test after publish: what a hostile or
// mistaken shard could list.
void relist(const Site& site, const std::string& name,
            const std::function<void(nlohmann::json& entry)>& change) {
  const std::string path = site.served() + "/manifest.json";
  nlohmann::json listed = nlohmann::json::parse(readFile(path));
  for (nlohmann::json& entry : listed.at("files")) {
    if (entry.at("name") == name) change(entry);
  }
  writeFile(path, listed.dump(2));
}

// A control file put in the folder with the manifest listing it truly: only its content lies.
void replaceControl(const Site& site, size_t level, const std::string& text) {
  const char* const names[] = {"map0.mul.1m.zsync", "map0.mul.4k.zsync"};
  writeFile(site.served() + "/" + names[level], text);
  relist(site, "map0.mul", [&](nlohmann::json& entry) {
    entry["Deltas"][level]["Size"] = text.size();
    entry["Deltas"][level]["SHA256"] = sha256Hex(text);
  });
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

struct HostileDelta {
  std::string title;
  std::function<void(const Site& site)> tamper;
  std::string location{};  // more nginx directives
  bool checksumError = false;
  bool fetchedOnce = false;  // the file itself is sent once, by one request
};

// Whatever the control files or the server say, the file in place is the published one, or the
// old one stays with the checksum error: never a wrong file.
TEST(Nginx, HostileControlFilesAndServersEndInTheRightFileOrTheChecksumError) {
  const std::string changed = changeKinds[0].changed;
  std::string oldCoarse;
  std::string oldFine;
  {
    const Site earlier;
    ASSERT_EQ(earlier.publish({{"map0.mul", bigMap}}).exitStatus, 0);
    oldCoarse = readFile(earlier.served() + "/map0.mul.1m.zsync");
    oldFine = readFile(earlier.served() + "/map0.mul.4k.zsync");
  }
  const std::vector<HostileDelta> cases{
      {"sums of the old file at both levels",
       [&](const Site& site) {
         replaceControl(site, 0, oldCoarse);
         replaceControl(site, 1, oldFine);
       }},
      {"fine sums of the old file", [&](const Site& site) { replaceControl(site, 1, oldFine); }},
      {"a length that is not the file's",
       [&](const Site& site) {
         const std::string coarse = readFile(site.served() + "/map0.mul.1m.zsync");
         const std::string length = "Length: " + std::to_string(changed.size());
         replaceControl(site, 0, replaced(coarse, length, length + "0"));
       }},
      {"a block count that the records do not hold",
       [&](const Site& site) {
         const std::string coarse = readFile(site.served() + "/map0.mul.1m.zsync");
         replaceControl(site, 0, replaced(coarse, "Blocksize: 1048576", "Blocksize: 1024"));
       }},
      {"a control file that fails its listed digest",
       [&](const Site& site) {
         relist(site, "map0.mul",
                [](nlohmann::json& entry) { entry["Deltas"][0]["SHA256"] = std::string(64, '0'); });
       }},
      {"a missing control file",
       [&](const Site& site) { std::filesystem::remove(site.served() + "/map0.mul.1m.zsync"); }},
      {"a server that answers every range with the whole file", [](const Site&) {},
       "      max_ranges 0;\n", false, true},
      {"a listed digest that no content has",
       [&](const Site& site) {
         relist(site, "map0.mul",
                [](nlohmann::json& entry) { entry["sha256"] = std::string(64, 'a'); });
       },
       "", true},
  };
  for (const HostileDelta& c : cases) {
    SCOPED_TRACE(c.title);
    const Site site;
    ASSERT_EQ(site.publish({{"map0.mul", changed}}).exitStatus, 0);
    c.tamper(site);
    Nginx nginx(site.served(), std::nullopt, c.location);
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    PlayerFolder player(nginx.port, true);
    writeFile(player.data("hues.mul"), "hues");
    writeFile(player.data("map0.mul"), bigMap);
    const RunResult result = player.update();
    const std::string outcome =
        c.checksumError ? "Error: checksum mismatch for map0.mul\n" : "1 game file(s) updated.\n";
    EXPECT_EQ(result.out, bannerText() + menuText(true) + "Downloading map0.mul...\n" + outcome +
                              menuText(true));
    if (c.checksumError) {
      EXPECT_TRUE(readFile(player.data("map0.mul")) == bigMap);
      EXPECT_EQ(player.dataNames(), (std::vector<std::string>{"hues.mul", "map0.mul"}));
    } else {
      EXPECT_TRUE(readFile(player.data("map0.mul")) == changed);
      EXPECT_EQ(player.dataNames(),
                (std::vector<std::string>{"hues.mul", "map0.mul", "map0.mul.orig"}));
    }
    // One whole download at most, besides what the delta tried.
    EXPECT_LE(bytesSentFor(nginx, "map0.mul"), 2 * changed.size() + (16 << 10))
        << testing::PrintToString(nginx.fileTransfers());
    if (c.fetchedOnce) {
      const std::vector<std::string> transfers = nginx.fileTransfers();
      EXPECT_EQ(std::count_if(
                    transfers.begin(), transfers.end(),
                    [](const std::string& line) { return line.rfind("/patch/map0.mul ", 0) == 0; }),
                1)
          << testing::PrintToString(transfers);
      EXPECT_LE(bytesSentFor(nginx, "map0.mul "), changed.size());
    }
  }
}

// A control file made by Debian's zsyncmake alone, one level with its truncated sums, listed as
// the only one.
TEST(Nginx, AControlFileOfZsyncmakeServesAsTheOnlyLevel) {
  const std::string changed = changeKinds[0].changed;
  const Site site;
  ASSERT_EQ(site.publish({{"map0.mul", changed}}).exitStatus, 0);
  RunOptions inServed;
  inServed.workingFolder = site.served();
  const RunResult made =
      runProgram({"zsyncmake", "-o", "map0.mul.zsync", "-u", "map0.mul", "map0.mul"}, inServed);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const std::string control = readFile(site.served() + "/map0.mul.zsync");
  ASSERT_NE(control.find("Blocksize: 2048\n"), std::string::npos);
  relist(site, "map0.mul", [&](nlohmann::json& entry) {
    entry["Deltas"] = nlohmann::json::array(
        {{{"Name", "map0.mul.zsync"}, {"Size", control.size()}, {"SHA256", sha256Hex(control)}}});
  });
  Nginx nginx(site.served());
  ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
  PlayerFolder player(nginx.port, false);
  writeFile(player.data("hues.mul"), "hues");
  writeFile(player.data("map0.mul"), bigMap);
  EXPECT_EQ(player.update().out, bannerText() + menuText(false) +
                                     "Laddar ner map0.mul...\n1 spelfil(er) uppdaterade.\n" +
                                     menuText(false));
  EXPECT_TRUE(readFile(player.data("map0.mul")) == changed);
  const std::vector<std::string> transfers = nginx.fileTransfers();
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0].rfind("/patch/map0.mul.zsync 200", 0), 0u);
  // The control file whole, and two of its 2 KiB blocks.
  EXPECT_LE(bytesSentFor(nginx, "map0.mul"), control.size() + 3 * 2048)
      << testing::PrintToString(transfers);
}

TEST(SecureService, PatchesOverHttpsFromNginxServingASignedPublish) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  const Site site;
  const RunResult published =
      site.publish({{"hues.mul", "new hues"}, {"art.mul", art}, {"map0.mul", map0}},
                   {"--gzip", "--sign-key", testSigningKey()});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  ASSERT_TRUE(fileExists(site.served() + "/manifest.json.sig"));
  Nginx nginx(site.served(), NginxTls{testCertificate("good.pem"), testCertificate("good.key")});
  ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
  // The certificate's name: Wine matches host names but not addresses.
  const PlayerFolder player(nginx.port, true, "localhost");
  writeFile(player.data("hues.mul"), "hues");
  writeFile(player.data("art.mul"), "old art");
  const RunOptions trusting = trustingTheTestAuthority(RunOptions{});
  const std::string menu = bannerText() + menuText(true);

  const RunResult result = player.update(trusting);
  EXPECT_EQ(result.out, menu +
                            "Downloading art.mul...\nDownloading hues.mul...\n"
                            "Downloading map0.mul...\n3 game file(s) updated.\n" +
                            menuText(true));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<std::string> expected = {
      "GET /patch/manifest.json 200 -", "GET /patch/manifest.json.sig 200 -",
      "GET /patch/art.mul 200 gzip", "GET /patch/hues.mul 200 -", "GET /patch/map0.mul 200 -"};
  // A launcher with a launcher key first asks for the launcher record, which this folder lacks.
  if (selfUpdatingLauncher()) expected.insert(expected.begin(), "GET /patch/launcher.json 404 -");
  EXPECT_EQ(nginx.requests(), expected) << nginx.errors();
  EXPECT_EQ(player.dataNames(), (std::vector<std::string>{"art.mul", "art.mul.orig", "hues.mul",
                                                          "hues.mul.orig", "map0.mul"}));
  EXPECT_TRUE(readFile(player.data("art.mul")) == art);
  EXPECT_EQ(readFile(player.data("art.mul.orig")), "old art");
  EXPECT_EQ(readFile(player.data("hues.mul")), "new hues");
  EXPECT_EQ(readFile(player.data("hues.mul.orig")), "hues");
  EXPECT_TRUE(readFile(player.data("map0.mul")) == map0);
  EXPECT_EQ(player.update(trusting).out, menu + "Game files are up to date.\n" + menuText(true));

  // Published again without the key: refused, and the signed folder stays as players had it.
  const RunResult forgotten = site.publish({{"hues.mul", "newer hues"}});
  EXPECT_EQ(forgotten.exitStatus, 2) << forgotten.err;
  EXPECT_TRUE(fileExists(site.served() + "/manifest.json.sig"));
  EXPECT_EQ(player.update(trusting).out, menu + "Game files are up to date.\n" + menuText(true));
  // Unsigned on purpose: the old signature goes with it, and the launcher refuses the folder
  // before it reads a game file, with what the server answered.
  EXPECT_EQ(site.publish({}, {"--gzip", "--unsigned"}).exitStatus, 0);
  EXPECT_FALSE(fileExists(site.served() + "/manifest.json.sig"));
  EXPECT_EQ(player.update(trusting).out,
            menu + "Error: HTTP status 404 for /patch/manifest.json.sig\n" + menuText(true));
  EXPECT_EQ(readFile(player.data("hues.mul")), "new hues");
  EXPECT_EQ(nginx.requests().back(), "GET /patch/manifest.json.sig 404 -");
}

}  // namespace
