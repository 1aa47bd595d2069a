// The operators' guide (tools/shard/README.md) as an operator follows it: its nginx configuration
// and systemd unit taken from the guide as they are written there, with only the ports, paths and
// certificates a test needs put in; Debian's nginx runs as this test's own process on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sample_data.h"
#include "shard_process.h"
#include "stored_accounts.h"

// Passed to posix_spawnp so that nginx inherits the test's environment.
extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string guide = std::string(EMBERHOLT_SHARD_SOURCE) + "/README.md";
const std::string unitFile = std::string(EMBERHOLT_SHARD_SOURCE) + "/emberholt-shard.service";

// The text of the guide's only fenced block of that language, without its fences.
std::string guideBlock(const std::string& language) {
  const std::string text = readFile(guide);
  const std::string opening = "```" + language + "\n";
  size_t start = text.find(opening);
  // When the language's opening fence appears twice or not at all, the result is empty, and the
  // test then fails rather than choosing a block.
  if (start == std::string::npos || text.find(opening, start + 1) != std::string::npos) return "";
  start += opening.size();
  // The search starts at the opening's own newline, so an empty block ends right there. The text
  // kept includes its last newline: for "```ini\nA=1\n```" it is "A=1\n".
  size_t end = text.find("\n```", start - 1);
  return end == std::string::npos ? "" : text.substr(start, end + 1 - start);
}

// Every occurrence, and at least one: a guide that no longer has the text fails the test.
bool replaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  // The search resumes after the inserted text, so a replacement that contains from, as
  // "/srv/emberholt" does when it becomes base + "/srv/emberholt", is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
// socket is closed so nginx can bind that port. Returns 0 when bind or getsockname fails.
int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect means something is listening on that loopback port; start polls with this
// until nginx is up.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Reaps the child with WNOHANG and polls every 20 ms. The do-while looks at least once, so a zero
// limit makes a single non-blocking check, which is how start uses it.
bool exited(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// nginx with the guide's server inside a main configuration of the test's own, everything it
// writes in work; its master and worker in a process group of their own.
struct GuideNginx {
  std::string work;
  pid_t pid = -1;
  int port = 0;

  // The site goes in its own file, included inside the http block. "daemon off" keeps nginx in the
  // foreground, so the spawned pid is the master itself and stays the child that exited waits on.
  GuideNginx(const std::string& folder, const std::string& site) : work(folder) {
    std::string temporary;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temporary += std::string("  ") + kind + "_temp_path " + work + "/" + kind + ";\n";
    }
    writeFile(work + "/emberholt.conf", site);
    writeFile(work + "/nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + work + "/nginx.pid;\nerror_log " + work +
                  "/error.log warn;\nevents { worker_connections 64; }\n"
                  "http {\n" +
                  temporary + "  access_log " + work + "/access.log;\n  include " + work +
                  "/emberholt.conf;\n}\n");
  }
  // SIGTERM goes to the master first. If it has not exited within 10 s, the whole process group is
  // killed; POSIX_SPAWN_SETPGROUP with the default group 0 gave that group the master's pid as its
  // id.
  ~GuideNginx() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!exited(pid, std::chrono::seconds(10))) {
      ::kill(-pid, SIGKILL);
      exited(pid, std::chrono::seconds(10));
    }
  }
  bool start(int listenPort) {
    // -p sets the prefix, and -e sends the startup error log to work, so errors raised before the
    // configuration is read also land in error.log.
    std::vector<std::string> arguments = {
        fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx",
        "-e",
        work + "/error.log",
        "-c",
        work + "/nginx.conf",
        "-p",
        work};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    int spawned = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid = -1;
      return false;
    }
    // Polls up to 200 times at 50 ms, about ten seconds. It stops early once nginx has exited, as
    // it does on a bad configuration, and returns false so the caller can print error.log.
    for (int waited = 0; waited < 200; ++waited) {
      if (accepts(listenPort)) {
        port = listenPort;
        return true;
      }
      if (exited(pid, std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

class OperatorGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder for each test; TearDown removes it with everything nginx and the shard wrote
    // there.
    base = makeTemporaryFolder();
    // nginx's worker runs as another user: the served folder and the way to it are open to all.
    fs::create_directories(base + "/srv/emberholt/patch");
    fs::create_directories(base + "/nginx");
    for (const std::string& folder : {base, base + "/srv", base + "/srv/emberholt",
                                      base + "/srv/emberholt/patch", base + "/nginx"}) {
      ::chmod(folder.c_str(), 0755);
    }
  }
  void TearDown() override { removeFolder(base); }
  std::string base;
};

TEST_F(OperatorGuide, TheNginxServerServesThePublishedFolderAndPassesRegistrationsOverTls) {
  std::string site = guideBlock("nginx");
  ASSERT_FALSE(site.empty()) << "no single nginx block in " << guide;
  const std::string patch = base + "/srv/emberholt/patch";
  const std::string art = sampleText(200000);
  const std::string map0 = sampleBytes(100000);
  writeFile(patch + "/art.mul", art);
  writeFile(patch + "/map0.mul", map0);
  CommandResult published = runShardCommand({"publish", patch, "--gzip"});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  // Only art.mul is required to have a compressed copy; map0.mul is later fetched without
  // compression.
  ASSERT_TRUE(fs::exists(patch + "/art.mul.gz"));
  const std::string certs = base + "/certs";
  ASSERT_TRUE(succeeds(std::string(EMBERHOLT_TEST_CERTS_SCRIPT) + " '" + certs + "'"));
  ::chmod(certs.c_str(), 0755);

  // Registrations only, as the unit runs it.
  Result<ShardProcess> started =
      startShard({"--accounts", base + "/accounts", "--attempts", "1000"});
  ASSERT_TRUE(started.ok()) << started.error->message;
  ShardProcess shard = started.value;
  // With no --root there are no patch routes, so the manifest is not found.
  EXPECT_EQ(httplib::Client("127.0.0.1", shard.port).Get("/patch/manifest.json")->status, 404);

  const int port = unusedLoopbackPort();
  // Each replaceAll must find its text, so a change to the guide's ports, paths or certificate
  // names fails here, not later.
  ASSERT_TRUE(
      replaceAll(site, "listen 2594 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;"));
  // The guide's upstream port is pointed at the shard this test started.
  ASSERT_TRUE(replaceAll(site, "127.0.0.1:2595", "127.0.0.1:" + std::to_string(shard.port)));
  ASSERT_TRUE(replaceAll(site, "/srv/emberholt", base + "/srv/emberholt"));
  ASSERT_TRUE(replaceAll(site, "/etc/emberholt/tls-cert.pem", certs + "/good.pem"));
  ASSERT_TRUE(replaceAll(site, "/etc/emberholt/tls-key.pem", certs + "/good.key"));
  GuideNginx nginx(base + "/nginx", site);
  ASSERT_TRUE(nginx.start(port)) << readFile(base + "/nginx/error.log");

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((certs + "/ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  // Without decompression, bodies arrive and are compared exactly as nginx sent them, and
  // Content-Encoding can be checked.
  client.set_decompress(false);

  // Asking for identity makes the served body the exact bytes that publish wrote.
  httplib::Result manifest = client.Get("/patch/manifest.json", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(manifest->body, readFile(patch + "/manifest.json"));
  httplib::Result packed = client.Get("/patch/art.mul", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  // The body stays gzip-compressed and must unpack to the original file.
  EXPECT_TRUE(gunzip(packed->body) == art);
  httplib::Result plain = client.Get("/patch/map0.mul", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->body == map0);
  // Only the guide's locations are served; the site root answers 404.
  EXPECT_EQ(client.Get("/")->status, 404);

  auto post = [&](const json& body) {
    httplib::Result res = client.Post("/register", body.dump(), "application/json");
    // A failed request gives status 0 and null. Parsing without exceptions gives a discarded value
    // for a body that is not JSON.
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
               : std::make_pair(0, json());
  };
  auto request = [](const std::string& name, const std::string& machine) {
    return json{{"account", name}, {"machine", machine}, {"password", "secret12"}};
  };
  EXPECT_EQ(post(request("Nginx1", "machine-1")), std::make_pair(200, json{{"account", "Nginx1"}}));
  // A name that differs only in case is answered as taken.
  EXPECT_EQ(post(request("NGINX1", "machine-2")),
            std::make_pair(409, json{{"error", "name_taken"}}));
  EXPECT_NE(storedAccounts(base + "/accounts").find("\"Nginx1\""), std::string::npos);
  // nginx's limit per address answers as the service would: 6 at once pass (1 and a burst of 5).
  std::vector<int> statuses;
  // The two posts above count against the same per-address limit: with them, four of these six
  // reach the service, which refuses "ab" with 400, and nginx answers the last two with 429. The
  // service's own limit of 1000 attempts is never reached.
  for (int i = 0; i < 6; ++i) {
    std::pair<int, json> reply = post(request("ab", "machine-3"));
    statuses.push_back(reply.first);
    const json tooMany = {{"error", "too_many"}};
    if (reply.first == 429) {
      EXPECT_EQ(reply.second, tooMany);
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 400, 429, 429}));
  // Checked last, so that the shard ran for the whole exchange through nginx.
  EXPECT_TRUE(stopShard(shard));
}

TEST_F(OperatorGuide, TheUnitInTheGuideIsTheInstalledOneAndSystemdAcceptsIt) {
  const std::string unit = guideBlock("ini");
  // The guide's ini block must match the repository's unit file byte for byte.
  ASSERT_EQ(unit, readFile(unitFile));

  const std::string prefix = base + "/installed";
  // The install goes into a private prefix, and the shard component alone must place both the
  // binary and the unit.
  ASSERT_TRUE(succeeds(std::string("'") + EMBERHOLT_CMAKE + "' --install '" + EMBERHOLT_BUILD_DIR +
                       "' --component shard --prefix '" + prefix + "'"));
  EXPECT_EQ(::access((prefix + "/bin/emberholt-shard").c_str(), X_OK), 0);
  EXPECT_EQ(readFile(prefix + "/lib/systemd/system/emberholt-shard.service"), unit);
  EXPECT_TRUE(succeeds("'" + prefix + "/bin/emberholt-shard' --help"));

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not here";
  std::string checked = unit;
  // ExecStart is pointed at the installed binary so that systemd-analyze finds an executable file
  // there.
  ASSERT_TRUE(
      replaceAll(checked, "/usr/local/bin/emberholt-shard", prefix + "/bin/emberholt-shard"));
  const std::string path = base + "/emberholt-shard.service";
  writeFile(path, checked);
  const std::string report = base + "/verify.txt";
  // Both output streams are captured and must be empty, so warnings fail the test as well as a
  // nonzero exit status.
  EXPECT_TRUE(succeeds("/usr/bin/systemd-analyze verify '" + path + "' > '" + report + "' 2>&1"));
  EXPECT_EQ(readFile(report), "");
}

}  // namespace
