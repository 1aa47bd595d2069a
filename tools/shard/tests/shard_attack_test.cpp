// The shard service under the attacks of a hostile client, on 127.0.0.1: endless and slow heads,
// bodies past the limit in every framing, idle and slow connections by the hundred. Each attack
// must leave the process alive, its memory bounded, and another client answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "sample_data.h"
#include "shard_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service's own limits, as its README states them.
constexpr size_t largestHead = 64 * 1024;
constexpr int headSeconds = 10;
constexpr int connectionsPerAddress = 16;
// What the attacks may add to the service's peak memory: a few buffers per connection, far
// below what the attacks send.
constexpr long mostAddedKiB = 64 * 1024;

// A socket to the port from a loopback address of the caller's choice (every 127.x.y.z is
// this machine), so that one test can be many clients.
int connectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t got = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (got <= 0) return false;
    sent += static_cast<size_t>(got);
  }
  return true;
}

// What arrives until the server closes, the receive limit passes or most bytes came.
std::string receiveSome(int fd, size_t most = 4096) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (text.size() < most && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    if (text.find("\r\n\r\n") != std::string::npos) break;
  }
  return text;
}

// True when the server has closed the connection: a read sees its end (or a reset).
bool closedByServer(int fd) {
  char byte;
  ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

bool isAlive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// A manifest request from another client, which must be answered within the given seconds.
bool manifestAnswered(int port, int seconds) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(seconds);
  client.set_read_timeout(seconds);
  client.set_write_timeout(seconds);
  httplib::Result res = client.Get("/patch/manifest.json");
  return res && res->status == 200 && res->body.find("hues.mul") != std::string::npos;
}

const std::string manifestRequest = "GET /patch/manifest.json HTTP/1.1\r\nHost: x\r\n\r\n";

std::string headerLine(size_t length) {
  return "X-Filler: " + std::string(length - 12, 'a') + "\r\n";
}

// In a sanitizer build the allocator keeps freed memory for a while to catch late uses; the
// service would seem to hold it.
void keepNoFreedMemory() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string all = options ? options : "";
  if (all.find("quarantine_size_mb") != std::string::npos) return;
  ::setenv("ASAN_OPTIONS", (all.empty() ? "" : all + ":").append("quarantine_size_mb=0").c_str(),
           1);
}

const std::string registerHead =
    "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

// Sends the start, then the piece over and over until the server cuts the connection or most
// bytes went; the bytes sent.
size_t flood(int port, const std::string& source, const std::string& start,
             const std::string& piece, size_t most) {
  int fd = connectFrom(source, port);
  size_t sent = 0;
  bool open = fd >= 0 && sendAll(fd, start);
  while (open && sent < most) {
    open = sendAll(fd, piece);
    if (open) sent += piece.size();
  }
  if (fd >= 0) ::close(fd);
  return sent;
}

size_t floodHead(int port, const std::string& source, size_t most) {
  return flood(port, source, "GET /patch/manifest.json HTTP/1.1\r\nHost: x\r\n", headerLine(8192),
               most);
}

size_t floodChunkedBody(int port, const std::string& source, size_t most) {
  const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
  return flood(port, source, registerHead + "Transfer-Encoding: chunked\r\n\r\n", chunk, most);
}

class ShardAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    keepNoFreedMemory();
    base = makeTemporaryFolder();
    std::filesystem::create_directories(base + "/patch");
    writeFile(base + "/patch/hues.mul", sampleBytes(100000));
    Result<ShardProcess> started =
        startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
    ASSERT_TRUE(started.ok()) << started.error->message;
    shard = started.value;
    ASSERT_TRUE(manifestAnswered(shard.port, 5));
    startKiB = statusKiB(shard.pid, "VmHWM");
  }
  void TearDown() override {
    EXPECT_TRUE(stopShard(shard));
    removeFolder(base);
  }
  // Alive, its peak memory bounded, another client answered.
  void expectUnharmed() {
    EXPECT_TRUE(isAlive(shard.pid));
    EXPECT_LT(statusKiB(shard.pid, "VmHWM") - startKiB, mostAddedKiB);
    EXPECT_TRUE(manifestAnswered(shard.port, 2));
  }

  std::string base;
  ShardProcess shard;
  long startKiB = 0;
};

TEST_F(ShardAttack, HeadsAreBoundedInSize) {
  // A head of ordinary size, with lines much longer than any client sends, is served.
  const std::string large = "GET /patch/manifest.json HTTP/1.1\r\nHost: x\r\n" + headerLine(8000) +
                            headerLine(8000) + headerLine(8000) + "\r\n";
  int fd = connectFrom("127.0.0.1", shard.port);
  ASSERT_TRUE(sendAll(fd, large));
  EXPECT_EQ(receiveSome(fd).rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);

  // Past the bound, in one piece: 431.
  std::string tooLarge = "GET /patch/manifest.json HTTP/1.1\r\nHost: x\r\n";
  while (tooLarge.size() < 2 * largestHead) tooLarge += headerLine(8000);
  fd = connectFrom("127.0.0.1", shard.port);
  sendAll(fd, tooLarge + "\r\n");
  EXPECT_EQ(receiveSome(fd).rfind("HTTP/1.1 431", 0), 0u);
  ::close(fd);

  // Long request lines and header values within the bound are answered, not crashed on.
  const struct {
    std::string request;
    std::string status;
  } longOnes[] = {
      {"GET /patch/" + std::string(30000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"GET /patch/hues.mul HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1" + std::string(30000, 'x') +
           "\r\n\r\n",
       "416"},
      {"GET /patch/hues.mul HTTP/1.1\r\nHost: x\r\nRange: bytes=" +
           [] {
             std::string list = "0-1";
             while (list.size() < 40000) list += ", 2-3";
             return list;
           }() +
           "\r\n\r\n",
       "200"},
  };
  for (const auto& c : longOnes) {
    fd = connectFrom("127.0.0.1", shard.port);
    sendAll(fd, c.request);
    EXPECT_EQ(receiveSome(fd).substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 40);
    ::close(fd);
  }

  // Endless header lines on three connections at once: each is cut off long before 1 GiB.
  std::vector<std::thread> attackers;
  std::vector<size_t> sentBytes(3, 0);
  for (size_t i = 0; i < sentBytes.size(); ++i) {
    attackers.emplace_back(
        [this, i, &sentBytes] { sentBytes[i] = floodHead(shard.port, "127.0.0.2", 1u << 30); });
  }
  for (std::thread& attacker : attackers) attacker.join();
  for (size_t sent : sentBytes) EXPECT_LT(sent, 64u << 20);
  expectUnharmed();
}

struct BodyCase {
  std::string what;
  std::string head;  // up to and with the empty line
  std::string body;  // sent after it, as far as the server reads
  std::string status;
};

std::string chunked(const std::string& body, size_t piece = 65536) {
  std::string framed;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    framed += size + part + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

TEST_F(ShardAttack, BodiesAreBoundedByTheBytesReadInEveryFraming) {
  const std::string post =
      "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string good = R"({"account":"Chunky1","machine":"machine-1","password":"secret12"})";
  const std::string zeros(1000000, '\0');
  const BodyCase cases[] = {
      {"a small chunked body is read like any other", post + "Transfer-Encoding: chunked\r\n\r\n",
       chunked(good, 7), "200"},
      {"a chunked body past the limit", post + "Transfer-Encoding: chunked\r\n\r\n",
       chunked(std::string(4 << 20, 'x')), "413"},
      {"a length past the limit", post + "Content-Length: 2097152\r\n\r\n",
       std::string(2 << 20, 'x'), "413"},
      {"a length of a tebibyte", post + "Content-Length: 1099511627776\r\n\r\n", "", "413"},
      {"a compressed body", post + "Content-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n",
       zeros.substr(0, 1000), "415"},
  };
  for (const BodyCase& c : cases) {
    int fd = connectFrom("127.0.0.1", shard.port);
    sendAll(fd, c.head + c.body);
    EXPECT_EQ(receiveSome(fd).substr(0, 12), "HTTP/1.1 " + c.status) << c.what;
    ::close(fd);
  }

  // An endless chunked body is cut off: it never costs more than the limit's worth of memory.
  const size_t sent = floodChunkedBody(shard.port, "127.0.0.3", 1u << 30);
  EXPECT_LT(sent, 64u << 20);
  expectUnharmed();
}

TEST_F(ShardAttack, ConnectionsPerClientAddressAreBounded) {
  std::vector<int> connections;
  for (int i = 0; i <= connectionsPerAddress; ++i) {
    connections.push_back(connectFrom("127.0.0.4", shard.port));
  }
  int answered = 0;
  for (int fd : connections) {
    if (sendAll(fd, manifestRequest) && receiveSome(fd).rfind("HTTP/1.1 200", 0) == 0) ++answered;
  }
  EXPECT_EQ(answered, connectionsPerAddress);
  EXPECT_TRUE(manifestAnswered(shard.port, 2)) << "another address";
  for (int fd : connections) ::close(fd);
  // Once they are closed, the address is served again.
  bool again = false;
  for (int attempt = 0; attempt < 20 && !again; ++attempt) {
    int fd = connectFrom("127.0.0.4", shard.port);
    again = sendAll(fd, manifestRequest) && receiveSome(fd).rfind("HTTP/1.1 200", 0) == 0;
    ::close(fd);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(again);
}

// Hundreds of idle connections and of heads sent a byte at a time, from many addresses: the
// others are answered meanwhile, and every one of them is closed by the head's deadline, which
// no pace of sending extends.
// Three endless heads and three endless bodies at once, with the address space capped at what
// the idle service reserves and a little more: no allocation fails, or none ends the process.
TEST(ShardAttackWithin, AnAddressSpaceCapEndsNoService) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap allows";
#endif
  const std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch");
  writeFile(base + "/patch/hues.mul", sampleBytes(100000));
  Result<ShardProcess> started = startShardWithin(
      size_t{1} << 30, {"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(started.ok()) << started.error->message;
  ShardProcess shard = started.value;
  std::vector<std::thread> attackers;
  for (int i = 0; i < 3; ++i) {
    attackers.emplace_back([&shard] { floodHead(shard.port, "127.0.0.5", 1u << 30); });
    attackers.emplace_back([&shard] { floodChunkedBody(shard.port, "127.0.0.6", 1u << 30); });
  }
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_TRUE(isAlive(shard.pid));
  EXPECT_TRUE(manifestAnswered(shard.port, 2));
  EXPECT_TRUE(stopShard(shard));
  removeFolder(base);
}

using ShardSlowAttack = ShardAttack;

TEST_F(ShardSlowAttack, SlowAndIdleConnectionsLockNobodyOut) {
  constexpr int addresses = 20;
  std::vector<int> idle;
  std::vector<int> slow;
  for (int a = 0; a < addresses; ++a) {
    const std::string source = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < connectionsPerAddress; ++i) {
      int fd = connectFrom(source, shard.port);
      ASSERT_GE(fd, 0);
      (a % 2 ? slow : idle).push_back(fd);
    }
  }
  const auto start = Clock::now();
  const std::string head = manifestRequest.substr(0, manifestRequest.size() - 2) + headerLine(400);
  size_t at = 0;
  int asked = 0;
  int answeredInTime = 0;
  // A byte on every slow connection each half second, well past the deadline.
  while (Clock::now() - start < std::chrono::seconds(headSeconds + 3)) {
    for (int fd : slow) ::send(fd, head.data() + at % head.size(), 1, MSG_NOSIGNAL);
    ++at;
    if (at % 4 == 0 && Clock::now() - start < std::chrono::seconds(headSeconds - 2)) {
      ++asked;
      answeredInTime += manifestAnswered(shard.port, 2) ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(asked, 3);
  EXPECT_EQ(answeredInTime, asked);
  int stillOpen = 0;
  for (int fd : idle) stillOpen += closedByServer(fd) ? 0 : 1;
  for (int fd : slow) stillOpen += closedByServer(fd) ? 0 : 1;
  EXPECT_EQ(stillOpen, 0) << "of " << idle.size() + slow.size() << " connections";
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  expectUnharmed();
}

}  // namespace
