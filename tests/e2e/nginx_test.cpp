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
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"
#include "scripted_server.h"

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

  explicit Nginx(const std::string& served, std::optional<NginxTls> secure = std::nullopt)
      : tls(std::move(secure)) {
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
           "    location /patch/ {\n      alias " + served +
           "/;\n      gzip_static on;\n    }\n  }\n}\n";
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
    // nginx answers a range of a precompressed file with all of its copy, compressed: the
    // staging file starts over with it.
    {"a staging file of a precompressed file",
     {{"hues.mul", "hues"}, {"art.mul", art}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", "old art"}, {"art.mul.tmp", art.substr(0, 1000)}},
     "Downloading art.mul...\n1 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/art.mul 200 gzip"},
     {{"hues.mul", "hues"}, {"art.mul", art}, {"art.mul.orig", "old art"}},
     {},
     "Game files are up to date.\n",
     {"/patch/art.mul 200 bytes=1000- *"}},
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

  // Published again without the key: the old signature goes with it, and the launcher refuses
  // the folder before it reads a game file, with what the server answered.
  EXPECT_EQ(site.publish({{"hues.mul", "newer hues"}}).exitStatus, 0);
  EXPECT_FALSE(fileExists(site.served() + "/manifest.json.sig"));
  EXPECT_EQ(player.update(trusting).out,
            menu + "Error: HTTP status 404 for /patch/manifest.json.sig\n" + menuText(true));
  EXPECT_EQ(readFile(player.data("hues.mul")), "new hues");
  EXPECT_EQ(nginx.requests().back(), "GET /patch/manifest.json.sig 404 -");
}

}  // namespace
