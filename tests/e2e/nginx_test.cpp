// "3) Update game files" from a plain static web server: Debian's nginx, started as this test's
// own process on 127.0.0.1, serving a folder made by "emberholt-shard publish --gzip".
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// nginx with everything it writes inside one temporary folder, serving `served` as /patch/.
// Each request leaves "METHOD TARGET STATUS CONTENT-ENCODING" in the access log.
struct Nginx {
  TempFolder work;
  pid_t pid = -1;
  int port = 0;

  explicit Nginx(const std::string& served) {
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
           " patch;\n  default_type application/octet-stream;\n  gzip off;\n  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(listenPort) + ";\n    location /patch/ {\n      alias " + served +
           "/;\n      gzip_static on;\n    }\n  }\n}\n";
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
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream log(readFile(work / "access.log"));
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

// Bytes without a pattern: no copy pays for them.
std::string denseContent(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2166136261u;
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
  std::vector<PatchFile> afterwards;          // in the data folder after the run
  std::vector<std::string> absent;            // not in the data folder after the run
  std::string rerun;                          // a second "3", when given
};

const std::string art = textContent(200000);
const std::string map0 = denseContent(300000);

const std::vector<NginxCase> nginxCases{
    {"changed, missing and up-to-date files, one of them precompressed",
     {{"hues.mul", "hues"}, {"art.mul", art}, {"map0.mul", map0}, {"statics.mul", "statics"}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", "old art"}, {"statics.mul", "statics"}},
     "Downloading art.mul...\nDownloading map0.mul...\n2 game file(s) updated.\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/art.mul 200 gzip", "GET /patch/map0.mul 200 -"},
     {{"art.mul", art}, {"art.mul.orig", "old art"}, {"map0.mul", map0}, {"hues.mul", "hues"}},
     {"map0.mul.orig", "art.mul.tmp"},
     "Game files are up to date.\n"},
    {"everything up to date",
     {{"hues.mul", "hues"}, {"art.mul", art}},
     {},
     {{"hues.mul", "hues"}, {"art.mul", art}},
     "Game files are up to date.\n",
     {"GET /patch/manifest.json 200 -"},
     {{"art.mul", art}},
     {"art.mul.orig"},
     ""},
    {"a listed file the server no longer has",
     {{"hues.mul", "hues"}, {"gone.mul", "gone"}},
     {"gone.mul"},
     {{"hues.mul", "hues"}},
     "Downloading gone.mul...\nError: checksum mismatch for gone.mul\n",
     {"GET /patch/manifest.json 200 -", "GET /patch/gone.mul 404 -"},
     {},
     {"gone.mul", "gone.mul.tmp"},
     ""},
};

// One player's launcher beside its data and ClassicUO folders, talking to the given port.
struct PlayerFolder {
  TempFolder folder;
  explicit PlayerFolder(int port) {
    makeFolders(folder / "uo");
    makeFolders(folder / "cuo");
    writeFile(folder / "cuo/ClassicUO.exe", "");
    Settings settings;
    settings.apiPort = port;
    settings.uoPath = launcherPath(folder / "uo");
    settings.classicUOPath = launcherPath(folder / "cuo");
    writeFile(folder / "emberholt.json", configFile(settings));
  }
  std::string data(const std::string& name) const { return folder / ("uo/" + name); }
  RunResult update() const { return runLauncher(folder.path, withInput("3\n")); }
};

TEST(Nginx, PatchesFromAFolderMadeByPublish) {
  for (const NginxCase& c : nginxCases) {
    SCOPED_TRACE(c.title);
    TempFolder site;
    fs::permissions(site.path,
                    fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                        fs::perms::group_exec,
                    fs::perm_options::add);  // nginx's workers run as another user
    const std::string served = site / "patch";
    makeFolders(served);
    for (const PatchFile& file : c.published) writeFile(served + "/" + file.name, file.content);
    const RunResult published =
        runProgram({EMBERHOLT_SHARD_EXE, "publish", served, "--gzip"}, RunOptions{});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    for (const std::string& name : c.goneAfterPublish) fs::remove(served + "/" + name);

    Nginx nginx(served);
    ASSERT_GT(nginx.port, 0) << "nginx did not start: " << nginx.errors();
    PlayerFolder player(nginx.port);
    for (const PatchFile& file : c.local) writeFile(player.data(file.name), file.content);

    const std::string menu = bannerText() + menuText(true);
    const RunResult result = player.update();
    EXPECT_EQ(result.out, menu + c.output + menuText(true));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(nginx.requests(), c.requests);
    for (const PatchFile& file : c.afterwards) {
      EXPECT_TRUE(readFile(player.data(file.name)) == file.content) << file.name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(fileExists(player.data(name))) << name;
    if (!c.rerun.empty()) {
      EXPECT_EQ(player.update().out, menu + c.rerun + menuText(true));
    }
  }
}

}  // namespace
