// The shard service as a client sees it: the real binary on a free port of 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sample_data.h"
#include "shard_process.h"
#include "stored_accounts.h"

namespace {

using nlohmann::json;

// url_encode is off, so targets such as "%2F" or "%00" reach the server exactly as written.
// decompress is off, so tests see gzip bodies as sent and decide for themselves when to gunzip.
std::unique_ptr<httplib::Client> clientFor(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5);
  client->set_read_timeout(10);
  client->set_write_timeout(5);
  client->set_url_encode(false);
  client->set_decompress(false);
  return client;
}

// A head and as much body as its Content-Length announces; the server may keep the
// connection open after it.
bool isCompleteReply(const std::string& reply) {
  // Example: a head ending at offset 100 with "Content-Length: 10" is complete once the reply
  // holds 114 bytes, because 100 + 4 bytes of the blank line leaves 10 for the body.
  size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  size_t length = reply.find("Content-Length: ");
  // The header name is matched case-sensitively and must lie inside the head. A reply without it
  // never counts as complete, so reading goes on until close or timeout.
  if (length == std::string::npos || length > headEnd) return false;
  // stoul reads the digits after "Content-Length: " and stops at the "\r" that ends the header.
  return reply.size() - (headEnd + 4) >= std::stoul(reply.substr(length + 16));
}

struct RawReply {
  std::string text;
  // True only when recv returned 0 before a complete reply arrived.
  bool closedByServer = false;
};

// Sends raw bytes and returns the reply, or what arrived before the server closed or 5 s
// passed.
RawReply rawReply(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // After 5 s without data, recv fails, the loop ends, and closedByServer stays false.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // got starts at 1, so a reply that completes without a final recv of 0 leaves closedByServer
    // false.
    ssize_t got = 1;
    while (!isCompleteReply(reply.text) && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.text.append(buffer, static_cast<size_t>(got));
    }
    reply.closedByServer = got == 0;
  }
  ::close(fd);
  return reply;
}

std::string rawExchange(int port, const std::string& request) {
  return rawReply(port, request).text;
}

json registration(const std::string& account, const std::string& machine,
                  const std::string& password) {
  // The three fields the /register route reads. The cases below also send bodies that lack one or
  // use the wrong type.
  return json{{"account", account}, {"machine", machine}, {"password", password}};
}

// A server over a sample patch folder, with the test routes, shared by the tests below.
class ShardServiceTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test below shares both servers and the folder.
  // hues.mul is 600 × 1024 = 614400 bytes, which the range cases depend on. The sub-folder, the
  // ".." name and secret.txt one level above the root are there to be refused.
  static void SetUpTestSuite() {
    base = makeTemporaryFolder();
    root = base + "/patch";
    std::filesystem::create_directories(root + "/sub");
    files = {{"hues.mul", sampleBytes(600 * 1024)},
             {"tiledata.mul", sampleText(100000)},
             {"art.idx", "index of art\n"},
             {"empty.mul", ""},
             {"broken.mul", "abcdef"}};
    for (const auto& [name, content] : files) writeFile(root + "/" + name, content);
    writeFile(root + "/sub/inner.mul", "inside a sub-folder");
    writeFile(root + "/a..b.mul", "a name the launcher skips");
    writeFile(base + "/secret.txt", "outside the patch folder");
    // Each server gets its own accounts folder under base, outside the patch root.
    Result<ShardProcess> started = startShard({"--root", root, "--accounts", base + "/accounts"});
    ASSERT_TRUE(started.ok()) << started.error->message;
    shard = started.value;
    // Only the test server is given --corrupt broken.mul. The real service serves that file
    // unaltered.
    Result<ShardProcess> tests =
        startTestServer({"--root", root, "--accounts", base + "/test-accounts", "--test-routes",
                         "--corrupt", "broken.mul"});
    ASSERT_TRUE(tests.ok()) << tests.error->message;
    testServer = tests.value;
  }

  static void TearDownTestSuite() {
    // Each stop must end the server with SIGTERM within the limit.
    EXPECT_TRUE(stopShard(shard));
    EXPECT_TRUE(stopShard(testServer));
    removeFolder(base);
  }

  // The default port argument is read at each call, so it uses the shard's port as set by
  // SetUpTestSuite.
  static httplib::Result get(const std::string& path, const std::string& acceptEncoding,
                             int port = shard.port) {
    return clientFor(port)->Get(path.c_str(), {{"Accept-Encoding", acceptEncoding}});
  }

  static std::string base;
  static std::string root;
  static std::map<std::string, std::string> files;
  // The service as operators run it, and the tests' own server over the same folder.
  static ShardProcess shard;
  static ShardProcess testServer;
};

std::string ShardServiceTest::base;
std::string ShardServiceTest::root;
std::map<std::string, std::string> ShardServiceTest::files;
ShardProcess ShardServiceTest::shard;
ShardProcess ShardServiceTest::testServer;

TEST_F(ShardServiceTest, ManifestListsTheFolderFilesWithSha256sumDigests) {
  httplib::Result res = get("/patch/manifest.json", "identity");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json manifest = json::parse(res->body);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // The reference digests are computed over exactly the five top-level names, so the size check
  // below shows that each one was found.
  std::map<std::string, std::string> expected = sha256sumOf(root, names);
  ASSERT_EQ(expected.size(), files.size());

  std::vector<std::string> listed;
  // Each listed entry must carry the expected digest and size. A name missing from expected would
  // be compared against an empty digest and fail.
  for (const json& entry : manifest.at("files")) {
    std::string name = entry.at("name");
    listed.push_back(name);
    EXPECT_EQ(entry.at("sha256"), expected[name]) << name;
    EXPECT_EQ(entry.at("size"), files[name].size()) << name;
  }
  // Sorted by name; the sub-folder and the name with ".." are not listed.
  EXPECT_EQ(listed, (std::vector<std::string>{"art.idx", "broken.mul", "empty.mul", "hues.mul",
                                              "tiledata.mul"}));
}

// For each file, the plain download and the offered-encoding download must both give back the
// stored bytes.
TEST_F(ShardServiceTest, DownloadsGiveTheExactBytesPlainAndGzip) {
  // Only the text shrinks; packed and tiny files would come out as large or larger.
  const std::set<std::string> compressible{"tiledata.mul"};
  for (const auto& [name, content] : files) {
    if (name == "broken.mul") continue;
    httplib::Result plain = get("/patch/" + name, "identity");
    ASSERT_TRUE(plain) << name;
    EXPECT_EQ(plain->status, 200);
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << name;
    EXPECT_TRUE(plain->body == content) << name;

    // Brotli is ranked higher, but the test accepts only gzip or no encoding, so the server must
    // skip an encoding it does not produce.
    httplib::Result offered = get("/patch/" + name, "br;q=1, gzip;q=0.5");
    ASSERT_TRUE(offered) << name;
    const bool compressed = offered->get_header_value("Content-Encoding") == "gzip";
    EXPECT_EQ(compressed, compressible.count(name) > 0) << name;
    // gunzip runs only when the server chose gzip, because the client does not decompress.
    EXPECT_TRUE((compressed ? gunzip(offered->body) : offered->body) == content) << name;
  }
  // Weights count: a withdrawn gzip stays withdrawn, also beside "*".
  for (const auto& [offer, compressed] :
       std::vector<std::pair<std::string, bool>>{{"gzip;q=0, identity", false},
                                                 {"gzip;q=0.0, *", false},
                                                 {"deflate", false},
                                                 {"*", true},
                                                 {"x-gzip;q=0.1", true},
                                                 {"GZIP", true}}) {
    // Each offer is sent for tiledata.mul, the one file the server compresses, so only the
    // encoding choice decides the header.
    httplib::Result res = get("/patch/tiledata.mul", offer);
    ASSERT_TRUE(res) << offer;
    EXPECT_EQ(res->has_header("Content-Encoding"), compressed) << offer;
  }
}

// Worked numbers for the 614400-byte file, whose last byte is 614399: "bytes=-5" means the last
// five bytes, 614395–614399. "bytes=614000-700000" is cut down to 614399, giving 400 bytes.
// "-700000" asks for more than exists and gets all 614400. A first byte at or past the end, or a
// suffix of zero bytes, gets 416.
TEST_F(ShardServiceTest, RangesAreAnsweredOnThePlainBytesAsStaticServersDo) {
  struct RangeCase {
    std::string file;
    std::string range;
    int status;
    std::string contentRange;  // empty: none sent
    size_t first = 0;
    size_t length = 0;
  };
  const std::string size = std::to_string(600 * 1024);
  const std::vector<RangeCase> cases{
      {"hues.mul", "bytes=0-9", 206, "bytes 0-9/" + size, 0, 10},
      {"hues.mul", "bytes=614390-", 206, "bytes 614390-614399/" + size, 614390, 10},
      {"hues.mul", "bytes=-5", 206, "bytes 614395-614399/" + size, 614395, 5},
      {"hues.mul", "bytes=614000-700000", 206, "bytes 614000-614399/" + size, 614000, 400},
      {"hues.mul", "bytes=-700000", 206, "bytes 0-614399/" + size, 0, 614400},
      {"tiledata.mul", "bytes=100-199", 206, "bytes 100-199/100000", 100, 100},
      {"hues.mul", "bytes=614400-", 416, "bytes */" + size},
      {"hues.mul", "bytes=700000-800000", 416, "bytes */" + size},
      {"hues.mul", "bytes=-0", 416, "bytes */" + size},
      {"hues.mul", "bytes=9-0", 416, ""},
      {"empty.mul", "bytes=0-", 416, "bytes */0"},
      // Several ranges would need a multipart reply; the whole file is as good an answer.
      {"hues.mul", "bytes=0-1,5-6", 200, "", 0, 614400},
  };
  // gzip is offered on every request, yet no Content-Encoding is allowed, so partial replies
  // always carry the plain bytes.
  for (const RangeCase& c : cases) {
    const std::string label = c.file + " " + c.range;
    httplib::Result res =
        clientFor(shard.port)
            ->Get(("/patch/" + c.file).c_str(), {{"Range", c.range}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res) << label;
    EXPECT_EQ(res->status, c.status) << label;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << label;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << label;
    // The body of a 416 reply is not checked; only its status and Content-Range are.
    if (c.status == 416) continue;
    EXPECT_TRUE(res->body == files[c.file].substr(c.first, c.length)) << label;
  }

  // A range of a file that has changed since (another If-Range) is answered with all of it.
  httplib::Result whole = get("/patch/hues.mul", "identity");
  ASSERT_TRUE(whole);
  // The full reply's ETag and Last-Modified are then sent back as If-Range. A matching validator
  // gives 206 with 10 bytes. A stranger tag or an old date gives 200 with all 614400 bytes.
  const std::string tag = whole->get_header_value("ETag");
  const std::string date = whole->get_header_value("Last-Modified");
  EXPECT_FALSE(tag.empty());
  for (const auto& [validator, status] : std::vector<std::pair<std::string, int>>{
           {tag, 206}, {date, 206}, {"\"another\"", 200}, {"Thu, 01 Jan 1970 00:00:00 GMT", 200}}) {
    httplib::Result res =
        clientFor(shard.port)
            ->Get("/patch/hues.mul", {{"Range", "bytes=10-19"}, {"If-Range", validator}});
    ASSERT_TRUE(res) << validator;
    EXPECT_EQ(res->status, status) << validator;
    EXPECT_EQ(res->body.size(), status == 206 ? 10u : files["hues.mul"].size()) << validator;
  }
  // The corrupt switch reaches ranges too, so a resumed download can be seen to fail.
  httplib::Result corrupt =
      clientFor(testServer.port)->Get("/patch/broken.mul", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(corrupt);
  EXPECT_EQ(corrupt->body, std::string("\x9e") + "bc");
}

// The digest the test server lists is the one of the bytes on disk, while the body it sends
// differs in its first byte, with or without gzip.
TEST_F(ShardServiceTest, CorruptSwitchFlipsTheFirstByteButKeepsTheTrueDigest) {
  json manifest = json::parse(get("/patch/manifest.json", "identity", testServer.port)->body);
  for (const json& entry : manifest.at("files")) {
    if (entry.at("name") == "broken.mul") {
      EXPECT_EQ(entry.at("sha256"), sha256sumOf(root, {"broken.mul"})["broken.mul"]);
    }
  }
  std::string expected = files["broken.mul"];
  // ~ inverts every bit of the first byte, the change the test server is expected to make.
  expected[0] = static_cast<char>(~expected[0]);
  for (const char* encoding : {"identity", "gzip"}) {
    httplib::Result res = get("/patch/broken.mul", encoding, testServer.port);
    ASSERT_TRUE(res);
    std::string body = res->has_header("Content-Encoding") ? gunzip(res->body) : res->body;
    EXPECT_TRUE(body == expected) << encoding;
  }
}

// Each target tries a way out of the root or onto something that is not a plain top-level file:
// encoded or literal "..", encoded slash and backslash, the root and sub-folder themselves, a name
// with "..", an encoded NUL, a missing file, and the signature name while no key is set. Each gets
// 404.
TEST_F(ShardServiceTest, NamesOutsideTheFolderOrNotPlainFilesAreRefused) {
  for (const char* path :
       {"/patch/..%2Fsecret.txt", "/patch/%2e%2e%2fsecret.txt", "/patch/../secret.txt", "/patch/..",
        "/patch/", "/patch/sub", "/patch/sub/inner.mul", "/patch/sub%2Finner.mul",
        "/patch/sub%5Cinner.mul", "/patch/a..b.mul", "/patch/art.idx%00.txt", "/patch/missing.mul",
        "/patch/manifest.json.sig"}) {
    httplib::Result res = get(path, "identity");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    // No reply body may contain the word "outside" from secret.txt.
    EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
  }
}

TEST_F(ShardServiceTest, EchoReportsTheRequestAndItsConnection) {
  // With keep-alive, the second request reuses the connection, which the echoed remote_port shows.
  std::unique_ptr<httplib::Client> first = clientFor(testServer.port);
  first->set_keep_alive(true);
  httplib::Result posted =
      first->Post("/test/echo?x=1", {{"X-Probe", "one"}}, "ping", "text/plain");
  ASSERT_TRUE(posted);
  json echo = json::parse(posted->body);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("path"), "/test/echo");
  EXPECT_EQ(echo.at("target"), "/test/echo?x=1");
  EXPECT_EQ(echo.at("body"), "ping");
  EXPECT_EQ(echo.at("headers").at("x-probe"), "one");
  EXPECT_EQ(echo.at("headers").at("content-type"), "text/plain");
  // The client's address is reported apart from the headers, never mixed in among them.
  EXPECT_FALSE(echo.at("headers").contains("remote_addr"));

  json again = json::parse(first->Get("/test/echo")->body);
  EXPECT_EQ(again.at("remote_port"), echo.at("remote_port")) << "one kept-alive connection";
  json other = json::parse(clientFor(testServer.port)->Get("/test/echo")->body);
  EXPECT_NE(other.at("remote_port"), echo.at("remote_port")) << "a second connection";
}

TEST_F(ShardServiceTest, RedirectsCountDownToAnEcho) {
  std::unique_ptr<httplib::Client> client = clientFor(testServer.port);
  // For each redirect code, /test/redirect/N answers with that code and a Location for N-1
  // carrying the same query. With absolute=1 the Location holds scheme, host and port.
  for (int code : {301, 302, 303, 307, 308}) {
    std::string c = std::to_string(code);
    httplib::Result relative = client->Get(("/test/redirect/2?code=" + c).c_str());
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->status, code);
    EXPECT_EQ(relative->get_header_value("Location"), "/test/redirect/1?code=" + c);
    httplib::Result absolute = client->Get(("/test/redirect/1?code=" + c + "&absolute=1").c_str());
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->get_header_value("Location"),
              "http://127.0.0.1:" + std::to_string(testServer.port) + "/test/redirect/0?code=" + c +
                  "&absolute=1");
  }
  // Without a code the redirect is 302. A code that is not a redirect, such as 200, is refused
  // with 400.
  EXPECT_EQ(client->Get("/test/redirect/1")->status, 302);
  EXPECT_EQ(client->Get("/test/redirect/1?code=200")->status, 400);
  // The location is passed percent-encoded and sent back decoded in the Location header.
  httplib::Result away =
      client->Get("/test/redirect-to?code=308&location=http%3A%2F%2F127.0.0.1%3A9%2Fx%3Fy%3D1");
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status, 308);
  EXPECT_EQ(away->get_header_value("Location"), "http://127.0.0.1:9/x?y=1");
  // A location of "/" is refused with 400, while the absolute URL above is accepted.
  EXPECT_EQ(client->Get("/test/redirect-to?location=%2F")->status, 400);

  // Following redirects, the client goes 3 → 2 → 1 → 0 and ends at the echo of /test/redirect/0.
  client->set_follow_location(true);
  httplib::Result followed = client->Get("/test/redirect/3?code=307&absolute=1");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(json::parse(followed->body).at("path"), "/test/redirect/0");
}

TEST_F(ShardServiceTest, StatusGzipAndProxyRoutes) {
  std::unique_ptr<httplib::Client> client = clientFor(testServer.port);
  httplib::Result status = client->Get("/test/status/503?body=down");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);
  EXPECT_EQ(status->body, "down");

  std::string text;
  // The body the /test/gzip route is expected to send: 100 copies of one sentence.
  for (int i = 0; i < 100; ++i) text += "The quick brown fox jumps over the lazy dog.\n";
  httplib::Result packed = get("/test/gzip", "gzip", testServer.port);
  ASSERT_TRUE(packed);
  // X-Was-Compressed reports the server's own choice, matching the Content-Encoding it sent.
  EXPECT_EQ(packed->get_header_value("X-Was-Compressed"), "1");
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(packed->body), text);
  httplib::Result plain = get("/test/gzip", "identity", testServer.port);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("X-Was-Compressed"), "0");
  EXPECT_EQ(plain->body, text);

  // A request in absolute form, as sent to a proxy. The test server answers it with JSON naming
  // the URL, and Connection: close ends the exchange after that one reply.
  std::string proxied =
      rawExchange(testServer.port,
                  "GET http://127.0.0.1:1/some/where?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                  "Connection: close\r\n\r\n");
  EXPECT_NE(proxied.find("200 OK"), std::string::npos) << proxied;
  EXPECT_NE(proxied.find(R"({"proxied":"http://127.0.0.1:1/some/where?x=1","method":"GET"})"),
            std::string::npos)
      << proxied;
}

TEST_F(ShardServiceTest, BrokenTransfersEndAsTheirNamesSay) {
  std::unique_ptr<httplib::Client> client = clientFor(testServer.port);
  // Two seconds of trickle is expected to give two dots, well within the client's 10 s read limit.
  httplib::Result trickle = client->Get("/test/trickle?seconds=2");
  ASSERT_TRUE(trickle);
  EXPECT_EQ(trickle->body, "..");

  // The head promises 100000 bytes, but only 1000 follow before the server closes. rawReply,
  // seeing an incomplete reply, reads on until that close.
  RawReply truncated = rawReply(testServer.port, "GET /test/truncated HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(truncated.text.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(truncated.text.size() - (truncated.text.find("\r\n\r\n") + 4), 1000u);
  EXPECT_TRUE(truncated.closedByServer);

  // Nothing is sent, and the connection must close after about a second, before rawReply's own 5 s
  // limit.
  RawReply silent =
      rawReply(testServer.port, "GET /test/silent?seconds=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(silent.text, "");
  EXPECT_TRUE(silent.closedByServer) << "closed after its second, not left to the client's limit";
  // httplib reports the cut-short body as a failed request.
  EXPECT_FALSE(clientFor(testServer.port)->Get("/test/truncated"));
}

TEST_F(ShardServiceTest, BadRequestsLeaveTheServiceRunning) {
  // A request line that is not one is not answered at all: the connection is closed.
  RawReply nonsense = rawReply(shard.port, "NONSENSE\r\n\r\n");
  EXPECT_EQ(nonsense.text, "");
  EXPECT_TRUE(nonsense.closedByServer);
  EXPECT_NE(rawExchange(testServer.port, "NONSENSE\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(rawExchange(shard.port, "NONSENSE / HTTP/1.1\r\nHost: x\r\n\r\n").find("400"),
            std::string::npos);
  // A target with a second "?" is refused with 400.
  EXPECT_NE(rawExchange(shard.port, "GET /a?b?c HTTP/1.1\r\nHost: x\r\n\r\n").find("400"),
            std::string::npos);
  // 2 << 20 is 2 MiB of body, and the service must answer 413 instead of reading it as
  // registration data.
  std::string huge(2 << 20, 'x');
  httplib::Result tooLarge = clientFor(shard.port)->Post("/register", huge, "application/json");
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);
  EXPECT_EQ(clientFor(testServer.port)->Get("/test/redirect/200")->status, 400);
  EXPECT_EQ(clientFor(testServer.port)->Get("/test/trickle?seconds=301")->status, 400);
  // After all of the above, the service still answers a normal request.
  EXPECT_EQ(get("/patch/manifest.json", "identity")->status, 200);
}

// A file rewritten with new content and a new length must show its new digest in the next
// manifest.
TEST(ShardManifest, FollowsAFileThatChanged) {
  std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch");
  writeFile(base + "/patch/map0.mul", "first");
  Result<ShardProcess> shard =
      startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  // The single file is always the first entry, and its digest is read anew on each call.
  auto digestNow = [&] {
    json manifest = json::parse(clientFor(shard.value.port)->Get("/patch/manifest.json")->body);
    return manifest.at("files").at(0).at("sha256").get<std::string>();
  };
  EXPECT_EQ(digestNow(), sha256sumOf(base + "/patch", {"map0.mul"})["map0.mul"]);
  writeFile(base + "/patch/map0.mul", "second, longer");
  EXPECT_EQ(digestNow(), sha256sumOf(base + "/patch", {"map0.mul"})["map0.mul"]);
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

// Same size, same modification time, same inode: only the change time shows the new bytes.
TEST(ShardManifest, FollowsAFileRewrittenInPlaceWithItsTimePutBack) {
  std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch");
  const std::string file = base + "/patch/map0.mul";
  writeFile(file, "first");
  Result<ShardProcess> shard =
      startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  auto digestNow = [&] {
    json manifest = json::parse(clientFor(shard.value.port)->Get("/patch/manifest.json")->body);
    return manifest.at("files").at(0).at("sha256").get<std::string>();
  };
  EXPECT_EQ(digestNow(), sha256sumOf(base + "/patch", {"map0.mul"})["map0.mul"]);
  // Single quotes keep the temporary path whole for the shell.
  const std::string quoted = "'" + file + "'";
  // The second and third writes keep the size and get back the time of the one before.
  for (const std::string& command :
       {"printf FIRST > " + quoted + ".new && cp --preserve=timestamps " + quoted + ".new " +
            quoted + " && rm " + quoted + ".new",
        "printf again > " + quoted + " && touch -d @1000000000 " + quoted,
        "printf AGAIN > " + quoted + " && touch -d @1000000000 " + quoted}) {
    // succeeds runs the string as a shell command; each step must work before the digest is
    // checked.
    ASSERT_TRUE(succeeds(command)) << command;
    EXPECT_EQ(digestNow(), sha256sumOf(base + "/patch", {"map0.mul"})["map0.mul"]) << command;
  }
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

// A folder with what an operator's mistake or a hostile local user can put there: pipes where a
// file and its precompressed copy would be, and links leading in and out of the folder.
struct OddFolder {
  std::string base = makeTemporaryFolder();
  std::string root = base + "/patch";
  std::string hues = sampleText(20000);
  OddFolder() {
    std::filesystem::create_directories(root);
    writeFile(root + "/hues.mul", hues);
    writeFile(base + "/secret.txt", "outside the patch folder");
    ::mkfifo((root + "/hues.mul.gz").c_str(), 0644);
    ::mkfifo((root + "/pipe.mul").c_str(), 0644);
    std::filesystem::create_symlink(base + "/secret.txt", root + "/outside.mul");
    std::filesystem::create_symlink("hues.mul", root + "/inside.mul");
  }
  // Removes base with everything in it, links and FIFOs included.
  ~OddFolder() { removeFolder(base); }
};

std::vector<std::string> manifestNames(const json& manifest) {
  std::vector<std::string> names;
  for (const json& entry : manifest.at("files")) names.push_back(entry.at("name"));
  return names;
}

// Standard error goes to a file so the one warning can be compared in full. There must be exactly
// one line, for outside.mul and not for the pipes.
TEST(ShardOddFiles, PipesAreNeverOpenedAndLinksOutOfTheRootAreLeftOut) {
  OddFolder folder;
  const std::string errors = folder.base + "/stderr.txt";
  Result<ShardProcess> shard = startShard(
      {"--root", folder.root, "--accounts", folder.base + "/accounts", "--connections", "100"},
      errors);
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  EXPECT_EQ(readFile(errors),
            "emberholt-shard: left out \"outside.mul\": a symbolic link that leads out of the "
            "root (--follow-outside-links serves it)\n");
  // Requests that would each hang a worker for ever if the pipe were opened: more than there are
  // workers, all at once.
  std::vector<std::thread> clients;
  std::atomic<int> notFound{0};
  // 80 requests at once, alternating between the pipe and the pipe named as hues.mul's copy. The
  // service was started with --connections 100, and each request must come back 404.
  for (int i = 0; i < 80; ++i) {
    clients.emplace_back([&, i] {
      const char* path = i % 2 ? "/patch/pipe.mul" : "/patch/hues.mul.gz";
      httplib::Result res = clientFor(shard.value.port)->Get(path);
      // Atomic, because all the threads count into it.
      if (res && res->status == 404) ++notFound;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(notFound, 80);
  for (const char* path : {"/patch/outside.mul", "/patch/pipe.mul"}) {
    httplib::Result res = clientFor(shard.value.port)->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // hues.mul offered with gzip: compressed on the fly, never the pipe beside it.
  httplib::Result hues =
      clientFor(shard.value.port)->Get("/patch/hues.mul", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(hues);
  EXPECT_EQ(hues->status, 200);
  EXPECT_TRUE(gunzip(hues->body) == folder.hues);
  // A link that stays inside the root is served with the bytes of its target.
  httplib::Result inside = clientFor(shard.value.port)->Get("/patch/inside.mul");
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->body == folder.hues);
  httplib::Result manifest = clientFor(shard.value.port)->Get("/patch/manifest.json");
  ASSERT_TRUE(manifest);
  // The manifest leaves out both FIFOs and the outside link, and lists the inside link under its
  // own name.
  EXPECT_EQ(manifestNames(json::parse(manifest->body)),
            (std::vector<std::string>{"hues.mul", "inside.mul"}));
  EXPECT_TRUE(stopShard(shard.value));
}

// The option adds outside.mul to the manifest and serves secret.txt's content. The FIFO stays
// refused.
TEST(ShardOddFiles, AnOptionFollowsLinksOutOfTheRoot) {
  OddFolder folder;
  Result<ShardProcess> shard = startShard(
      {"--root", folder.root, "--accounts", folder.base + "/accounts", "--follow-outside-links"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  httplib::Result manifest = clientFor(shard.value.port)->Get("/patch/manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifestNames(json::parse(manifest->body)),
            (std::vector<std::string>{"hues.mul", "inside.mul", "outside.mul"}));
  httplib::Result outside = clientFor(shard.value.port)->Get("/patch/outside.mul");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->body, "outside the patch folder");
  EXPECT_EQ(clientFor(shard.value.port)->Get("/patch/pipe.mul")->status, 404);
  EXPECT_TRUE(stopShard(shard.value));
}

// The kernel's notice of changes covers the root only: a file that a link in the root leads to
// is followed by listing the folder again at each request.
TEST(ShardManifest, FollowsAFileBehindALinkAndTheFolderReplaced) {
  std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch/sub");
  // The only top-level entry is the link deep.mul, whose target is in a sub-folder.
  writeFile(base + "/patch/sub/deep.mul", "first");
  std::filesystem::create_symlink("sub/deep.mul", base + "/patch/deep.mul");
  Result<ShardProcess> shard =
      startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  auto listed = [&] {
    return json::parse(clientFor(shard.value.port)->Get("/patch/manifest.json")->body).at("files");
  };
  EXPECT_EQ(listed().at(0).at("sha256"), sha256sumOf(base + "/patch", {"deep.mul"})["deep.mul"]);
  // The file behind the link changes without any change in the root itself. The next manifest must
  // still show the new digest.
  writeFile(base + "/patch/sub/deep.mul", "second, longer");
  EXPECT_EQ(listed().at(0).at("sha256"), sha256sumOf(base + "/patch", {"deep.mul"})["deep.mul"]);
  // The root itself swapped for another folder under its name.
  std::filesystem::create_directories(base + "/other");
  writeFile(base + "/other/map0.mul", "map");
  // The old root is moved away and another folder takes its name. The next listing must come from
  // the new folder at the same path.
  std::filesystem::rename(base + "/patch", base + "/old");
  std::filesystem::rename(base + "/other", base + "/patch");
  EXPECT_EQ(listed().at(0).at("name"), "map0.mul");
  // A file added to the swapped-in folder appears at the next request: two entries.
  writeFile(base + "/patch/map1.mul", "map");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

TEST(ShardPatchNames, AnEncodedSegmentIsDecodedOnceIntoTheFileName) {
  std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch");
  // Names with characters that percent-encoding treats specially: a number sign, a literal
  // percent, a space, a plus, and non-ASCII bytes.
  const std::map<std::string, std::string> files = {
      {"map#2.mul", "number sign"}, {"map%41.mul", "percent sign"},
      {"mapA.mul", "the letter"},   {"a b.mul", "blank"},
      {"a+b.mul", "plus"},          {"\xc3\xa5sa.mul", "non-ASCII"}};
  for (const auto& [name, content] : files) writeFile(base + "/patch/" + name, content);
  Result<ShardProcess> shard =
      startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  const struct {
    const char* target;
    const char* name;
  } cases[] = {
      {"/patch/map%232.mul", "map#2.mul"},       {"/patch/map%2541.mul", "map%41.mul"},
      {"/patch/map%41.mul", "mapA.mul"},         {"/patch/a%20b.mul", "a b.mul"},
      {"/patch/a%2Bb.mul", "a+b.mul"},           {"/patch/a+b.mul", "a+b.mul"},
      {"/patch/%C3%A5sa.mul", "\xc3\xa5sa.mul"}, {"/patch/%c3%a5sa.mul", "\xc3\xa5sa.mul"},
  };
  for (const auto& c : cases) {
    httplib::Result res = clientFor(shard.value.port)->Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->body, files.at(c.name)) << c.target;
  }
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

// Whether a file is worth compressing is decided for each state of it, not once for its name.
TEST(ShardManifest, CompressionFollowsWhatTheFileHolds) {
  std::string base = makeTemporaryFolder();
  std::filesystem::create_directories(base + "/patch");
  writeFile(base + "/patch/map0.mul", sampleBytes(100000));
  Result<ShardProcess> shard =
      startShard({"--root", base + "/patch", "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  auto fetch = [&] {
    return clientFor(shard.value.port)->Get("/patch/map0.mul", {{"Accept-Encoding", "gzip"}});
  };
  httplib::Result packed = fetch();
  ASSERT_TRUE(packed);
  // gzip was offered, yet the first content is sent without compression.
  EXPECT_FALSE(packed->has_header("Content-Encoding"));
  const std::string text = sampleText(100000);
  writeFile(base + "/patch/map0.mul", text);
  httplib::Result compressed = fetch();
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_TRUE(gunzip(compressed->body) == text);
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

// A folder published with --gzip: the copies are sent for gzip offers while they are current.
TEST(ShardPrecompressed, TheCopyThatPublishMadeIsSentAsItIs) {
  std::string base = makeTemporaryFolder();
  const std::string root = base + "/patch";
  std::filesystem::create_directories(root);
  const std::string text = sampleText(200000);
  writeFile(root + "/text.mul", text);
  writeFile(root + "/packed.mul", sampleBytes(100000));
  // publish --gzip must exit with 0 and leave a non-empty text.mul.gz beside text.mul.
  ASSERT_EQ(runShardCommand({"publish", root, "--gzip"}).exitStatus, 0);
  const std::string copy = readFile(root + "/text.mul.gz");
  ASSERT_FALSE(copy.empty());
  Result<ShardProcess> shard = startShard({"--root", root, "--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  std::unique_ptr<httplib::Client> client = clientFor(shard.value.port);

  std::vector<std::string> listed;
  const json manifest = json::parse(client->Get("/patch/manifest.json")->body);
  for (const json& entry : manifest.at("files")) {
    listed.push_back(entry.at("name"));
  }
  // The .gz copy is not listed as a file of its own.
  EXPECT_EQ(listed, (std::vector<std::string>{"packed.mul", "text.mul"}));
  httplib::Result sent = client->Get("/patch/text.mul", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->get_header_value("Content-Encoding"), "gzip");
  // Content-Length equal to the copy's size, and an identical body, show that the stored copy was
  // sent as it is rather than compressed anew.
  EXPECT_EQ(sent->get_header_value("Content-Length"), std::to_string(copy.size()));
  EXPECT_TRUE(sent->body == copy);
  httplib::Result plain = client->Get("/patch/text.mul");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_TRUE(plain->body == text);

  // Changed after the copy was made: the copy is stale and is not sent.
  const std::string newer = text + "one line more\n";
  // The file is made newer than its copy. The gzip reply must decode to the new content, whatever
  // it was made from.
  writeFile(root + "/text.mul", newer);
  httplib::Result fresh = client->Get("/patch/text.mul", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(gunzip(fresh->body) == newer);
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

// Each case runs against the accounts made by the cases before it.
struct RegistrationCase {
  std::string body;
  int status;
  json reply;
};

// Each test gets a fresh folder and calls start itself. TearDown's stopShard returns true at once
// if no server was started.
class ShardRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    base = makeTemporaryFolder();
    std::filesystem::create_directories(base + "/patch");
  }
  void TearDown() override {
    EXPECT_TRUE(stopShard(shard));
    removeFolder(base);
  }
  // The extra options come after the fixed root and accounts options.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--root", base + "/patch", "--accounts", base + "/accounts"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    Result<ShardProcess> started = startShard(arguments);
    ASSERT_TRUE(started.ok()) << started.error->message;
    shard = started.value;
  }
  // The password hash takes a while, and many at once on a busy machine (or a sanitizer build)
  // longer still.
  httplib::Result post(const std::string& body) {
    std::unique_ptr<httplib::Client> client = clientFor(shard.port);
    // Raised from clientFor's 10 s, as the password hash may take long under load.
    client->set_read_timeout(120);
    return client->Post("/register", body, "application/json");
  }
  void expectReplies(const std::vector<RegistrationCase>& cases) {
    for (const RegistrationCase& c : cases) {
      httplib::Result res = post(c.body);
      ASSERT_TRUE(res) << c.body;
      EXPECT_EQ(res->status, c.status) << c.body;
      // Parsing without exceptions turns a body that is not JSON into a discarded value, which
      // fails the comparison instead of throwing.
      EXPECT_EQ(json::parse(res->body, nullptr, false), c.reply) << c.body;
    }
  }

  std::string base;
  ShardProcess shard;
};

// The cases set out the rules: names are compared without regard to case (ALICE1 is taken); a
// machine holds one account; names run from 3 to 16 letters and digits and start with a letter;
// passwords run from 6 to 16 characters without blanks, and non-ASCII bytes are allowed in them
// but not in names.
TEST_F(ShardRegistration, EachReplyCode) {
  // --attempts 100 keeps the rate limit out of the way of these 23 requests.
  start({"--attempts", "100"});
  auto error = [](const char* code) { return json{{"error", code}}; };
  std::string password = "secret12";
  expectReplies({
      {registration("Alice1", "machine-1", password).dump(), 200, {{"account", "Alice1"}}},
      {registration("ALICE1", "machine-2", password).dump(), 409, error("name_taken")},
      {registration("Bobby", "machine-1", password).dump(),
       409,
       {{"error", "machine_has_account"}, {"account", "Alice1"}}},
      {registration("Bob", "machine-3", "sixsix").dump(), 200, {{"account", "Bob"}}},
      {registration("A234567890123456", "machine-4", "1234567890123456").dump(),
       200,
       {{"account", "A234567890123456"}}},
      {registration("", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("ab", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("1abc", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("abc_d", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("Abc d", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("A2345678901234567", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("\xc3\x85sa12", "machine-5", password).dump(), 400, error("bad_name")},
      {registration("Carl1", "machine-5", "").dump(), 400, error("bad_password")},
      {registration("Carl1", "machine-5", "12345").dump(), 400, error("bad_password")},
      {registration("Carl1", "machine-5", "12345678901234567").dump(), 400, error("bad_password")},
      {registration("Carl1", "machine-5", "pass word").dump(), 400, error("bad_password")},
      {registration("Carl1", "machine-5", "pass\tword").dump(), 400, error("bad_password")},
      {"not json", 400, error("bad_request")},
      {"[]", 400, error("bad_request")},
      {R"({"account":"Carl1","password":"secret12"})", 400, error("bad_request")},
      {R"({"account":5,"machine":"machine-5","password":"secret12"})", 400, error("bad_request")},
      {registration("Carl1", "machine-5", "l\xc3\xb6senord").dump(), 200, {{"account", "Carl1"}}},
  });
  // Without --test-routes the test paths do not exist.
  EXPECT_EQ(clientFor(shard.port)->Get("/test/echo")->status, 404);
}

TEST_F(ShardRegistration, TooManyAttemptsFromOneAddress) {
  // Three attempts per window. The two refused requests count too, so the fourth, although valid,
  // gets 429.
  start({"--attempts", "3", "--window", "600"});
  expectReplies({
      {registration("ab", "machine-1", "secret12").dump(), 400, {{"error", "bad_name"}}},
      {"not json", 400, {{"error", "bad_request"}}},
      {registration("Alice1", "machine-1", "secret12").dump(), 200, {{"account", "Alice1"}}},
      {registration("Bobby", "machine-2", "secret12").dump(), 429, {{"error", "too_many"}}},
  });
}

TEST_F(ShardRegistration, AccountsHoldNoPasswordAndSurviveARestart) {
  start();
  const std::string password = "Hunter2isMine";
  expectReplies(
      {{registration("Keeper1", "machine-1", password).dump(), 200, {{"account", "Keeper1"}}}});
  const std::string folder = base + "/accounts";
  const std::string file = folder + "/accounts.sqlite3";
  // storedAccounts gives the stored rows as JSON. Neither it nor the raw file may contain the
  // password or its first seven characters.
  std::string stored = storedAccounts(folder);
  EXPECT_NE(stored.find("Keeper1"), std::string::npos);
  EXPECT_EQ(stored.find(password), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Hunter2"), std::string::npos) << stored;
  EXPECT_EQ(readFile(file).find("Hunter2"), std::string::npos);
  json account = json::parse(stored).at("accounts").at(0);
  // Only the lengths of hash and salt are checked, plus the algorithm name and an iteration count
  // above 10000.
  EXPECT_EQ(account.at("hash").get<std::string>().size(), 64u);
  EXPECT_EQ(account.at("salt").get<std::string>().size(), 32u);
  EXPECT_EQ(account.at("algorithm"), "pbkdf2-sha256");
  EXPECT_GT(account.at("iterations").get<int>(), 10000);
  // The database and its two side files must all be readable and writable by the owner only.
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
  }

  // After a restart, the case-blind name check and the machine's binding must still work from the
  // stored data.
  ASSERT_TRUE(stopShard(shard));
  start();
  expectReplies({
      {registration("keeper1", "machine-2", password).dump(), 409, {{"error", "name_taken"}}},
      {registration("Other1", "machine-1", password).dump(),
       409,
       {{"error", "machine_has_account"}, {"account", "Keeper1"}}},
  });
}

// Every account answered with 200 is in the database at once: a killed service loses none.
TEST_F(ShardRegistration, NoAnsweredAccountIsLostWhenTheServiceIsKilled) {
  start({"--attempts", "100"});
  for (int i = 0; i < 5; ++i) {
    std::string name = "Kept" + std::to_string(i);
    expectReplies({{registration(name, "machine-" + std::to_string(i), "secret12").dump(),
                    200,
                    {{"account", name}}}});
  }
  ::kill(shard.pid, SIGKILL);
  stopShard(shard);  // only reaps it
  // Parsed without exceptions, so a store left unreadable by the kill shows up as a failed
  // assertion.
  json stored = json::parse(storedAccounts(base + "/accounts"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << storedAccounts(base + "/accounts");
  EXPECT_EQ(stored.at("accounts").size(), 5u);
}

// ... nor does a power cut: the write-ahead log is synced after the account is written to it
// and before the reply, and the folder was synced when the log was made, as strace sees it.
TEST_F(ShardRegistration, AnAnsweredAccountIsSyncedBeforeTheReply) {
  const std::string trace = base + "/trace.txt";
  ShardProcess traced;
  {
    // strace follows children (-f), prints the path behind each descriptor in angle brackets (-y),
    // and logs only opens, writes, sends and syncs to the trace file.
    Result<ShardProcess> started =
        startShard({"--root", base + "/patch", "--accounts", base + "/accounts"}, "",
                   {"/usr/bin/strace", "-f", "-y", "-qq", "-s", "64", "-o", trace, "-e",
                    "trace=openat,pwrite64,write,writev,sendto,sendmsg,fsync,fdatasync"});
    ASSERT_TRUE(started.ok()) << started.error->message;
    traced = started.value;
  }
  // Only the port is copied. shard.pid stays -1, so post() reaches the traced service while
  // TearDown's stopShard leaves it alone.
  shard.port = traced.port;
  expectReplies(
      {{registration("Durable1", "machine-1", "secret12").dump(), 200, {{"account", "Durable1"}}}});
  // The service is strace's child: ended first, so that strace ends with it.
  std::string children = readFile("/proc/" + std::to_string(traced.pid) + "/task/" +
                                  std::to_string(traced.pid) + "/children");
  ShardProcess service{std::atoi(children.c_str()), 0};
  ASSERT_GT(service.pid, 0);
  ::kill(service.pid, SIGTERM);
  // Waits for strace to end after the service does, so the trace is complete before it is read.
  EXPECT_TRUE(stopShard(traced));
  const std::string log = readFile(trace);
  const std::string folder = base + "/accounts";
  // The trailing ">" matches the end of -y's "<path>" annotation, so the longer -shm and database
  // names do not match.
  const std::string wal = folder + "/accounts.sqlite3-wal>";
  // A text not found counts as position 0, so the comparisons below fail instead of indexing out
  // of range.
  auto lastBefore = [&](const std::string& text, size_t end) {
    size_t at = log.rfind(text, end);
    return at == std::string::npos ? 0 : at;
  };
  // Quotes appear escaped because strace prints buffers as C strings.
  size_t reply = log.find(R"({\"account\":\"Durable1\"})");
  ASSERT_NE(reply, std::string::npos) << log;
  size_t lastWrite = lastBefore("pwrite64(", reply);
  // The last write before the reply goes to the log, and a sync of the log follows it.
  ASSERT_LT(log.find(wal, lastWrite), log.find('\n', lastWrite)) << log.substr(lastWrite, 200);
  size_t synced = std::max(lastBefore("fdatasync(", reply), lastBefore("fsync(", reply));
  EXPECT_GT(synced, lastWrite) << log.substr(lastWrite, reply - lastWrite);
  // The descriptor of that sync, shown after "<", must be the write-ahead log.
  EXPECT_EQ(log.substr(log.find('<', synced), wal.size() + 1), "<" + wal);
  // The open with O_CREAT is the moment the log was made.
  size_t walMade = log.find(folder + "/accounts.sqlite3-wal\", O_RDWR|O_CREAT");
  ASSERT_NE(walMade, std::string::npos) << log;
  // A successful call whose only argument is the folder's descriptor, found after the log was made
  // and before the reply: the folder's sync.
  size_t folderSynced = log.find("<" + folder + ">) = 0", walMade);
  EXPECT_NE(folderSynced, std::string::npos) << "the folder is synced once the log is made";
  EXPECT_LT(folderSynced, reply);
  // WAL is kept in the database file itself (its read and write versions, bytes 18 and 19).
  const std::string header = readFile(folder + "/accounts.sqlite3").substr(0, 20);
  EXPECT_EQ(header.substr(18, 2), std::string("\x02\x02"));
}

// Racers for one name (or one machine): the unique indices let exactly one through, and the
// others get the reply a taken name (or machine) gets.
TEST_F(ShardRegistration, OfSixteenRacersForOneNameOrMachineExactlyOneSucceeds) {
  // A high attempt limit, so 32 requests from one address are never turned away.
  start({"--attempts", "1000"});
  constexpr int racers = 16;
  struct Race {
    const char* what;
    std::function<json(int)> request;
  };
  const std::vector<Race> races = {
      {"one name",
       [](int i) { return registration("Racer1", "name-race-" + std::to_string(i), "secret12"); }},
      {"one machine",
       [](int i) {
         return registration("Machine" + std::to_string(i), "machine-race", "secret12");
       }},
  };
  for (const Race& race : races) {
    // Slots start as status 0 and null. A request that failed outright counts as no winner and
    // then fails the 409 check.
    std::vector<std::pair<int, json>> replies(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
      threads.emplace_back([&, i] {
        httplib::Result res = post(race.request(i).dump());
        // Each thread writes only its own slot, so no lock is needed.
        if (res) replies[i] = {res->status, json::parse(res->body, nullptr, false)};
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<json> winners;
    for (const auto& [status, reply] : replies) {
      if (status == 200) winners.push_back(reply);
    }
    ASSERT_EQ(winners.size(), 1u) << race.what;
    const std::string winner = winners[0].at("account");
    // Losers of the name race get the taken-name reply. Losers of the machine race get the machine
    // reply naming the winner.
    const json lost = std::string(race.what) == "one name"
                          ? json{{"error", "name_taken"}}
                          : json{{"error", "machine_has_account"}, {"account", winner}};
    for (const auto& [status, reply] : replies) {
      if (status == 200) continue;
      EXPECT_EQ(status, 409) << race.what;
      EXPECT_EQ(reply, lost) << race.what;
    }
  }
  // One account from each race, two in all.
  json stored = json::parse(storedAccounts(base + "/accounts"));
  EXPECT_EQ(stored.at("accounts").size(), 2u);
}

// The accounts file of earlier versions is taken in once, and kept as it was.
TEST_F(ShardRegistration, AnAccountsFileIsTakenInOnceAndKept) {
  std::filesystem::create_directories(base + "/accounts");
  // An accounts file in the older JSON form, with one account, in place before the first start.
  const json earlier = {{"accounts",
                         {{{"name", "Old1"},
                           {"machine", "machine-old"},
                           {"algorithm", "pbkdf2-sha256"},
                           {"iterations", 200000},
                           {"salt", std::string(32, 'a')},
                           {"hash", std::string(64, 'b')}}}}};
  const std::string file = base + "/accounts/accounts.json";
  writeFile(file, earlier.dump(2));
  start();
  expectReplies({
      {registration("OLD1", "machine-2", "secret12").dump(), 409, {{"error", "name_taken"}}},
      {registration("New1", "machine-old", "secret12").dump(),
       409,
       {{"error", "machine_has_account"}, {"account", "Old1"}}},
      {registration("New1", "machine-new", "secret12").dump(), 200, {{"account", "New1"}}},
  });
  // Taking the file in must leave it byte for byte as written.
  EXPECT_EQ(readFile(file), earlier.dump(2));
  json stored = json::parse(storedAccounts(base + "/accounts"));
  ASSERT_EQ(stored.at("accounts").size(), 2u);
  // The imported account must keep every field, its hash and salt included.
  EXPECT_EQ(stored.at("accounts").at(0), earlier.at("accounts").at(0));
  // Taken in already: a restart neither doubles it nor stumbles over it.
  ASSERT_TRUE(stopShard(shard));
  start();
  // After a restart the store must be unchanged: no second import and no failure.
  EXPECT_EQ(json::parse(storedAccounts(base + "/accounts")), stored);
}

TEST_F(ShardRegistration, DamagedAccountsFileOrAccountsInsideThePatchFolderStopTheStart) {
  std::filesystem::create_directories(base + "/accounts");
  // Cut-off JSON must make the start fail and be left as it was. An accounts folder equal to the
  // patch root must also stop the start.
  writeFile(base + "/accounts/accounts.json", "{\"accounts\": [");
  EXPECT_FALSE(startShard({"--root", base + "/patch", "--accounts", base + "/accounts"}).ok());
  EXPECT_EQ(readFile(base + "/accounts/accounts.json"), "{\"accounts\": [");
  EXPECT_FALSE(startShard({"--root", base + "/patch", "--accounts", base + "/patch"}).ok());
}

// ---- HTTPS and signed manifests, with certificates and keys made by openssl for each test ----

class ShardSecurity : public ::testing::Test {
 protected:
  // Each test makes its own certificates with the script and two key pairs. Below, shard-key.pem
  // is used to sign, shard.pem to verify, and the P-384 pair to check that such a key is refused.
  void SetUp() override {
    base = makeTemporaryFolder();
    std::filesystem::create_directories(base + "/patch");
    writeFile(base + "/patch/map0.mul", "first map");
    ASSERT_TRUE(succeeds(std::string(EMBERHOLT_TEST_CERTS_SCRIPT) + " " + certs()));
    ASSERT_TRUE(makeKeyPair(base + "/shard", "prime256v1"));
    ASSERT_TRUE(makeKeyPair(base + "/p384", "secp384r1"));
  }
  void TearDown() override {
    EXPECT_TRUE(stopShard(shard));
    removeFolder(base);
  }
  std::string certs() const { return base + "/certs"; }
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"--root", base + "/patch", "--accounts", base + "/accounts"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    Result<ShardProcess> started = startShard(arguments);
    ASSERT_TRUE(started.ok()) << started.error->message;
    shard = started.value;
  }
  // True when openssl itself finds signature valid over content with the shard's public key.
  bool opensslVerifies(const std::string& content, const std::string& signature) {
    // Content and signature are written to files because the openssl check reads them from disk.
    writeFile(base + "/checked", content);
    writeFile(base + "/checked.sig", signature);
    return ::opensslVerifies(base + "/shard.pem", base + "/checked.sig", base + "/checked");
  }

  std::string base;
  ShardProcess shard;
};

TEST_F(ShardSecurity, ServesHttpsWithTheGivenCertificateOnly) {
  start({"--tls-cert", certs() + "/good.pem", "--tls-key", certs() + "/good.key"});
  // The client checks the server's certificate against the test CA and connects by the name
  // "localhost".
  httplib::SSLClient secure("localhost", shard.port);
  secure.set_ca_cert_path((certs() + "/ca.pem").c_str());
  secure.enable_server_certificate_verification(true);
  httplib::Result manifest = secure.Get("/patch/manifest.json");
  ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
  EXPECT_EQ(manifest->status, 200);
  EXPECT_NE(manifest->body.find("map0.mul"), std::string::npos);
  // A plain HTTP request to the TLS port must get no reply at all.
  EXPECT_FALSE(clientFor(shard.port)->Get("/patch/manifest.json")) << "plain HTTP on the port";
}

TEST_F(ShardSecurity, SignsTheManifestItServesAndSignsAgainWhenItChanges) {
  // A file of the signature's name is neither listed nor served in its place.
  writeFile(base + "/patch/manifest.json.sig", "stale");
  start({"--sign-key", base + "/shard-key.pem"});
  std::unique_ptr<httplib::Client> client = clientFor(shard.port);
  const std::string first = client->Get("/patch/manifest.json")->body;
  httplib::Result firstSignature = client->Get("/patch/manifest.json.sig");
  ASSERT_TRUE(firstSignature);
  EXPECT_EQ(firstSignature->status, 200);
  EXPECT_EQ(first.find("manifest.json.sig"), std::string::npos) << first;
  EXPECT_TRUE(opensslVerifies(first, firstSignature->body));

  writeFile(base + "/patch/map1.mul", "second map");
  const std::string second = client->Get("/patch/manifest.json")->body;
  const std::string secondSignature = client->Get("/patch/manifest.json.sig")->body;
  EXPECT_NE(second, first);
  EXPECT_TRUE(opensslVerifies(second, secondSignature));
  // The first signature must not verify the second manifest, which shows the signature was made
  // anew.
  EXPECT_FALSE(opensslVerifies(second, firstSignature->body));
}

// The key stays on a trusted machine: publish signs the folder there, and the service, without a
// key, answers the manifest's exact published bytes and the signature publish wrote, never a
// manifest of its own that the signature does not cover.
TEST_F(ShardSecurity, ServesThePublishedManifestAndItsSignatureWithoutAKeyOfItsOwn) {
  const std::string folder = base + "/patch";
  // Listed by the service's own manifest, left out by publish.
  writeFile(folder + "/map0.mul.orig", "a backup");
  // A stale signature file sits in the folder to show it is not served while nothing signs.
  writeFile(folder + "/manifest.json.sig", "stale");
  start({});
  std::unique_ptr<httplib::Client> client = clientFor(shard.port);
  // Status and body as one string, or "no reply", so each check compares a single value.
  const auto served = [&client](const std::string& path) {
    httplib::Result res = client->Get(path);
    return res ? std::to_string(res->status) + " " + res->body : std::string("no reply");
  };
  // Not prepared by publish: the service's own manifest, and no signature can cover it.
  EXPECT_NE(served("/patch/manifest.json").find("map0.mul.orig"), std::string::npos);
  EXPECT_EQ(served("/patch/manifest.json.sig"), "404 no such file\n");

  const auto publish = [&](const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"publish", folder};
    arguments.insert(arguments.end(), options.begin(), options.end());
    CommandResult result = runShardCommand(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  };
  // publish writes manifest.json and manifest.json.sig into the folder, and the running service
  // must serve those bytes unchanged.
  publish({"--sign-key", base + "/shard-key.pem"});
  const std::string manifest = readFile(folder + "/manifest.json");
  EXPECT_EQ(served("/patch/manifest.json"), "200 " + manifest);
  EXPECT_EQ(manifest.find("map0.mul.orig"), std::string::npos);
  EXPECT_EQ(served("/patch/manifest.json.sig"), "200 " + readFile(folder + "/manifest.json.sig"));
  EXPECT_TRUE(opensslVerifies(manifest, client->Get("/patch/manifest.json.sig")->body));
  // A file put in the folder reaches players with the next publish, not before.
  writeFile(folder + "/map1.mul", "second map");
  // The new file is not in the served manifest until the next publish.
  EXPECT_EQ(served("/patch/manifest.json"), "200 " + manifest);
  publish({"--sign-key", base + "/shard-key.pem"});
  const std::string second = readFile(folder + "/manifest.json");
  EXPECT_NE(second.find("map1.mul"), std::string::npos);
  EXPECT_EQ(served("/patch/manifest.json"), "200 " + second);
  EXPECT_TRUE(opensslVerifies(second, client->Get("/patch/manifest.json.sig")->body));
  // Published unsigned: the published bytes, and no signature.
  publish({"--unsigned"});
  EXPECT_EQ(served("/patch/manifest.json"), "200 " + readFile(folder + "/manifest.json"));
  EXPECT_EQ(served("/patch/manifest.json.sig"), "404 no such file\n");

  // With a key of its own (for development) the service signs what it serves: still the bytes
  // that publish wrote.
  EXPECT_TRUE(stopShard(shard));
  start({"--sign-key", base + "/shard-key.pem"});
  client = clientFor(shard.port);
  // Started with a key over an unsigned published manifest, the service serves those bytes and
  // signs them itself.
  const std::string unsignedManifest = readFile(folder + "/manifest.json");
  EXPECT_EQ(served("/patch/manifest.json"), "200 " + unsignedManifest);
  EXPECT_TRUE(opensslVerifies(unsignedManifest, client->Get("/patch/manifest.json.sig")->body));
}

// ECDSA signatures differ each time they are made, which shows when the service signed again: only
// when the manifest's content changed, and after SIGHUP, which makes it read the folder anew.
TEST_F(ShardSecurity, TheManifestIsSignedOncePerChangeAndAgainAfterSighup) {
  start({"--sign-key", base + "/shard-key.pem"});
  std::unique_ptr<httplib::Client> client = clientFor(shard.port);
  auto signature = [&] {
    httplib::Result res = client->Get("/patch/manifest.json.sig");
    return res && res->status == 200 ? res->body : std::string("<no signature>");
  };
  const std::string manifest = client->Get("/patch/manifest.json")->body;
  const std::string first = signature();
  ASSERT_TRUE(opensslVerifies(manifest, first));
  // Asking again returns the very same signature, so it was not made anew.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signature(), first);
  // Touched: the folder changed, the manifest did not.
  ASSERT_TRUE(succeeds("touch '" + base + "/patch/map0.mul'"));
  EXPECT_EQ(client->Get("/patch/manifest.json")->body, manifest);
  EXPECT_EQ(signature(), first);

  // After SIGHUP, the signature is polled up to 100 times at 20 ms, about 2 s, until it differs.
  ASSERT_EQ(::kill(shard.pid, SIGHUP), 0);
  std::string renewed = first;
  for (int i = 0; i < 100 && renewed == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    renewed = signature();
  }
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(opensslVerifies(manifest, renewed));
  EXPECT_EQ(client->Get("/patch/manifest.json")->body, manifest);
  EXPECT_EQ(signature(), renewed);

  // Changed content gives a new manifest, and the signature served with it must verify.
  writeFile(base + "/patch/map0.mul", "first map, changed");
  const std::string changed = client->Get("/patch/manifest.json")->body;
  EXPECT_NE(changed, manifest);
  EXPECT_TRUE(opensslVerifies(changed, signature()));
}

TEST_F(ShardSecurity, UnusableCertificatesAndKeysStopTheStart) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a certificate without its key", {"--tls-cert", certs() + "/good.pem"}},
      {"a key without its certificate", {"--tls-key", certs() + "/good.key"}},
      {"the key of another certificate",
       {"--tls-cert", certs() + "/good.pem", "--tls-key", certs() + "/expired.key"}},
      {"a missing certificate",
       {"--tls-cert", base + "/missing.pem", "--tls-key", certs() + "/good.key"}},
      {"a public key to sign with", {"--sign-key", base + "/shard.pem"}},
      {"a P-384 key to sign with", {"--sign-key", base + "/p384-key.pem"}},
      {"a missing key to sign with", {"--sign-key", base + "/missing-key.pem"}},
  };
  // Each bad option set must keep the service from starting. One that starts anyway is stopped so
  // no process stays behind.
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--root", base + "/patch", "--accounts", base + "/accounts"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Result<ShardProcess> started = startShard(arguments);
    EXPECT_FALSE(started.ok()) << c.what;
    if (started.ok()) stopShard(started.value);
  }
}

TEST(ShardCommandLine, WithoutARootOnlyRegistrationsAreTaken) {
  // Each argument set lacks --root: none at all, a port alone, or options that need a patch
  // folder. Each must exit with status 2 and print nothing on standard output.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{},
        {"--port", "1"},
        {"--accounts", "/nonexistent", "--sign-key", "k.pem"},
        {"--accounts", "/nonexistent", "--corrupt", "a.mul"}}) {
    CommandResult result = runShardCommand(arguments);
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_EQ(result.out, "");
  }
  std::string base = makeTemporaryFolder();
  // With only an accounts folder the service starts. It answers the manifest with 404 and still
  // takes a registration.
  Result<ShardProcess> shard = startShard({"--accounts", base + "/accounts"});
  ASSERT_TRUE(shard.ok()) << shard.error->message;
  EXPECT_EQ(clientFor(shard.value.port)->Get("/patch/manifest.json")->status, 404);
  httplib::Result res =
      clientFor(shard.value.port)
          ->Post("/register", registration("Solo1", "m-1", "secret12").dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(stopShard(shard.value));
  removeFolder(base);
}

}  // namespace
