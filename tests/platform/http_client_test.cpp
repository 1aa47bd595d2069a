// The HTTP client against a local server with test routes, whose base address
// ("http://127.0.0.1:PORT") comes in EMBERHOLT_TEST_SERVER; without it the tests are skipped.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace {

// On both platforms an empty value removes the variable; elsewhere than Windows, unsetenv does it.
void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());  // an empty value removes the variable
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

// Both spellings are listed, so that clearProxy leaves none of them from the shell that runs the
// tests.
const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Each test starts with no proxy variables and a 3 s limit; TearDown restores a 60000 ms limit.
// Without EMBERHOLT_TEST_SERVER the test body does not run.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("EMBERHOLT_TEST_SERVER");
    if (!server || !*server) {
      GTEST_SKIP() << "EMBERHOLT_TEST_SERVER is not set: no local test server to talk to";
    }
    base = server;
    clearProxy();
    // Short enough that the time-out cases take seconds.
    setHttpTimeout(std::chrono::seconds(3));
  }

  void TearDown() override {
    clearProxy();
    setHttpTimeout(std::chrono::milliseconds(60000));
  }

  static void clearProxy() {
    for (const char* name : proxyVariables) setEnvironment(name, "");
  }

  // EXPECT rather than ASSERT: a failed request is recorded and its value is still returned. A
  // Content-Type header is added only when there is a body.
  HttpWholeReply fetch(const std::string& url, const std::string& method = "GET",
                       const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    if (!body.empty()) request.headers.push_back({"Content-Type", "text/plain"});
    const Result<HttpWholeReply> reply = httpFetch(request);
    // The streamed message, and with it reply.error, is evaluated only when the expectation fails,
    // so it is read only for a failed reply.
    EXPECT_TRUE(reply.ok()) << method << " " << url << ": " << reply.error->message;
    EXPECT_TRUE(reply.value.bodyError.ok()) << url << ": " << reply.value.bodyError->message;
    return reply.value;
  }

  // The request ends with an error that says something.
  void expectFailure(const std::string& url) {
    HttpRequest request;
    request.url = url;
    const Result<HttpWholeReply> reply = httpFetch(request);
    EXPECT_FALSE(reply.ok()) << url << " answered " << reply.value.status;
    // A reply that succeeded has no error to inspect.
    if (reply.ok()) return;
    EXPECT_FALSE(reply.error->message.empty());
  }

  std::string base;
};

nlohmann::json echoOf(const HttpWholeReply& reply) {
  // Parsing with exceptions off gives a discarded value for a body that is not JSON. The caller
  // then gets an empty object, so value() lookups fall back to their defaults.
  nlohmann::json echo = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_TRUE(echo.is_object()) << reply.body;
  return echo.is_object() ? echo : nlohmann::json::object();
}

// The value of a request header as the server saw it; names are matched without regard to case.
std::string headerOf(const nlohmann::json& echo, const std::string& name) {
  // A reply without a "headers" object gives "" for every name.
  if (!echo.contains("headers") || !echo["headers"].is_object()) return "";
  for (const auto& [key, value] : echo["headers"].items()) {
    if (lowerCase(key) == lowerCase(name) && value.is_string()) return value.get<std::string>();
  }
  return "";
}

// The chain of nine ends on a path starting with "/test/redirect/0". With ten redirects the client
// gives up, for both codes.
TEST_F(HttpClientTest, FollowsNineRedirectsInARowAndFailsAtTheTenth) {
  for (const char* code : {"302", "307"}) {
    const HttpWholeReply nine = fetch(base + "/test/redirect/9?code=" + code);
    EXPECT_EQ(nine.status, 200) << code;
    // rfind at position 0 works as a starts-with test.
    EXPECT_EQ(echoOf(nine).value("path", "").rfind("/test/redirect/0", 0), 0u) << nine.body;
    expectFailure(base + "/test/redirect/10?code=" + code);
  }
}

// 301, 302 and 303 turn the POST into a GET with no body; 307 and 308 send it again unchanged.
TEST_F(HttpClientTest, PostAfterARedirectBecomesABodylessGetOrIsRepeated) {
  const struct {
    const char* code;
    const char* method;
    const char* body;
  } rows[] = {{"301", "GET", ""},
              {"302", "GET", ""},
              {"303", "GET", ""},
              {"307", "POST", "payload"},
              {"308", "POST", "payload"}};
  for (const auto& row : rows) {
    const nlohmann::json echo =
        echoOf(fetch(base + "/test/redirect/1?code=" + row.code, "POST", "payload"));
    EXPECT_EQ(echo.value("method", ""), row.method) << row.code;
    EXPECT_EQ(echo.value("body", ""), row.body) << row.code;
  }
}

TEST_F(HttpClientTest, SendsTheCallersHeadersBodyAndItsOwnUserAgent) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/test/echo";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = R"({"account":"tester"})";
  const Result<HttpWholeReply> reply = httpFetch(request);
  ASSERT_TRUE(reply.ok()) << reply.error->message;
  const nlohmann::json echo = echoOf(reply.value);
  EXPECT_EQ(echo.value("method", ""), "POST");
  EXPECT_EQ(echo.value("body", ""), request.body);
  EXPECT_EQ(headerOf(echo, "Content-Type"), "application/json");
  // The body {"account":"tester"} is 20 bytes, so the header must read "20".
  EXPECT_EQ(headerOf(echo, "Content-Length"), std::to_string(request.body.size()));
  // The build's product word and the same version as the executable's version record.
  EXPECT_EQ(headerOf(echo, "User-Agent"), EMBERHOLT_USER_AGENT);
  // gzip is offered by default, and no Cookie header is sent.
  EXPECT_NE(lowerCase(headerOf(echo, "Accept-Encoding")).find("gzip"), std::string::npos);
  EXPECT_EQ(headerOf(echo, "Cookie"), "");
}

TEST_F(HttpClientTest, ARequestWithoutCompressionOffersIdentityOnly) {
  HttpRequest request;
  request.url = base + "/test/echo";
  // When compression is turned off, Accept-Encoding is exactly "identity".
  request.offersCompression = false;
  const Result<HttpWholeReply> reply = httpFetch(request);
  ASSERT_TRUE(reply.ok()) << reply.error->message;
  const nlohmann::json echo = echoOf(reply.value);
  EXPECT_EQ(headerOf(echo, "Accept-Encoding"), "identity");
}

TEST_F(HttpClientTest, UndoesGzipBeforeTheBodyReachesTheCaller) {
  const HttpWholeReply reply = fetch(base + "/test/gzip");
  EXPECT_EQ(reply.status, 200);
  ASSERT_FALSE(reply.body.empty());
  // 1f 8b are the first two bytes of any gzip stream, so a body that starts with them was handed
  // on still compressed.
  EXPECT_NE(reply.body.substr(0, 2), "\x1f\x8b") << "the body is still gzip";
}

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextRequest) {
  const nlohmann::json first = echoOf(fetch(base + "/test/echo"));
  const nlohmann::json second = echoOf(fetch(base + "/test/echo"));
  ASSERT_TRUE(first.contains("remote_port"));
  // The server sees the same client port only when both requests went over one connection.
  EXPECT_EQ(first["remote_port"], second["remote_port"]);
}

TEST_F(HttpClientTest, HandsOnAnyStatusWithItsBody) {
  // A 404 or 500 is not an error: the reply succeeds and keeps its body.
  for (const long status : {200L, 404L, 500L}) {
    const HttpWholeReply reply =
        fetch(base + "/test/status/" + std::to_string(status) + "?body=plain");
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, "plain") << status;
  }
}

TEST_F(HttpClientTest, SilentServerEndsWithAnError) {
  // The server stays silent for 10 s, past the fixture's 3 s limit.
  expectFailure(base + "/test/silent?seconds=10");
}

TEST_F(HttpClientTest, TricklingBodyIsCutOffByTheOverallTimeOut) {
  HttpRequest request;
  request.url = base + "/test/trickle?seconds=10";
  const Result<HttpWholeReply> reply = httpFetch(request);
  ASSERT_TRUE(reply.ok()) << reply.error->message;
  EXPECT_EQ(reply.value.status, 200);
  EXPECT_FALSE(reply.value.bodyError.ok());
  // The head arrives, so the reply itself succeeds; the body is cut off at the overall limit,
  // before it is complete.
  EXPECT_LT(reply.value.body.size(), 10u);
}

// A game file's request: the limit bounds the wait for the head and each silence in the body,
// not the body as a whole.
TEST_F(HttpClientTest, HeadThenSilenceLimitLetsASlowBodyThroughButNoSilentServer) {
  // The trickling body takes about 5 s but never falls silent for 3 s, so it arrives whole in at
  // least 4 s. The silent server fails after about 3 s; the lower bound of 2.5 allows for timer
  // slack.
  const struct {
    const char* path;
    bool replies;
    std::string body;
    double leastSeconds;
    double mostSeconds;
  } rows[] = {
      {"/test/trickle?seconds=5", true, ".....", 4, 8},
      {"/test/silent?seconds=10", false, "", 2.5, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    HttpRequest request;
    request.url = base + row.path;
    request.timeLimit = HttpTimeLimit::headThenSilence;
    const auto start = std::chrono::steady_clock::now();
    const Result<HttpWholeReply> reply = httpFetch(request);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, row.leastSeconds);
    EXPECT_LT(took, row.mostSeconds);
    EXPECT_EQ(reply.ok(), row.replies);
    if (!reply.ok()) continue;
    EXPECT_TRUE(reply.value.bodyError.ok()) << reply.value.bodyError->message;
    EXPECT_EQ(reply.value.body, row.body);
  }
}

// One watch after another, in one process: a request cut short by its deadline leaves the next
// ones watched as closely, and one that ended well does too.
TEST_F(HttpClientTest, RequestsInARowAreEachHeldToTheirOwnDeadline) {
  const struct {
    const char* path;
    bool replies;
  } rows[] = {
      {"/test/silent?seconds=10", false},
      {"/test/silent?seconds=10", false},
      {"/test/echo", true},
      {"/test/silent?seconds=10", false},
  };
  // The bounds of 2.5 s and 8 s on every silent request show that the limit from an earlier
  // request neither cuts the next one short nor lets it run long.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    HttpRequest request;
    request.url = base + row.path;
    const auto start = std::chrono::steady_clock::now();
    const Result<HttpWholeReply> reply = httpFetch(request);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reply.ok(), row.replies);
    EXPECT_LT(took, 8);
    if (!row.replies) {
      EXPECT_GE(took, 2.5);
    }
  }
}

// httpSend takes a body callback and then a head callback. With two 307 redirects, the
// intermediate heads must not reach the head callback.
TEST_F(HttpClientTest, TheFinalHeadIsHandedOnBeforeTheBody) {
  // The service compresses its text replies when offered gzip, as it is here.
  const struct {
    const char* path;
    long status;
  } rows[] = {
      {"/test/status/404?body=plain", 404},
      {"/test/redirect/2?code=307", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    HttpRequest request;
    request.url = base + row.path;
    std::vector<HttpHead> heads;
    const Result<HttpReply> reply = httpSend(
        request,
        [&](std::string_view) {
          EXPECT_EQ(heads.size(), 1u);  // the head came first, and only the final one
          return true;
        },
        [&](const HttpHead& head) {
          heads.push_back(head);
          return true;
        });
    ASSERT_TRUE(reply.ok()) << reply.error->message;
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].status, row.status);
  }
  // What the head says of the body: compressed, or its length as announced.
  HttpRequest gzip;
  gzip.url = base + "/test/gzip";
  HttpHead compressed;
  // Only the head is wanted here, so the result is dropped.
  ignoreError(httpSend(
      gzip, [](std::string_view) { return true; },
      [&](const HttpHead& head) {
        compressed = head;
        return true;
      }));
  EXPECT_TRUE(compressed.compressed);
  HttpRequest truncated;
  truncated.url = base + "/test/truncated";
  HttpHead announced;
  ignoreError(httpSend(
      truncated, [](std::string_view) { return true; },
      [&](const HttpHead& head) {
        announced = head;
        return true;
      }));
  EXPECT_FALSE(announced.compressed);
  // The truncated route announces 100000 bytes; the BrokenOrRefused test shows that its body then
  // ends early.
  EXPECT_EQ(announced.contentLength, std::optional<std::uint64_t>(100000));
  // A head refused stops the transfer before any of the body.
  HttpRequest request;
  request.url = base + "/test/echo";
  bool bodySeen = false;
  const Result<HttpReply> refused = httpSend(
      request,
      [&](std::string_view) {
        bodySeen = true;
        return true;
      },
      [](const HttpHead&) { return false; });
  // Refusing the head is not a request error: the reply succeeds and carries a body error instead.
  ASSERT_TRUE(refused.ok()) << refused.error->message;
  ASSERT_FALSE(refused.value.bodyError.ok());
  EXPECT_EQ(refused.value.bodyError->message, "transfer stopped by the receiver");
  EXPECT_FALSE(bodySeen);
  // A request after a refused one still gets through.
  EXPECT_EQ(fetch(base + "/test/echo").status, 200);
}

TEST_F(HttpClientTest, BrokenOrRefusedBodyIsABodyError) {
  HttpRequest request;
  request.url = base + "/test/truncated";
  const Result<HttpWholeReply> truncated = httpFetch(request);
  ASSERT_TRUE(truncated.ok()) << truncated.error->message;
  EXPECT_FALSE(truncated.value.bodyError.ok());

  request.url = base + "/test/echo";
  // A body callback that returns false stops the transfer with the same message as a refused head.
  const Result<HttpReply> stopped = httpSend(request, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped.ok()) << stopped.error->message;
  ASSERT_FALSE(stopped.value.bodyError.ok());
  EXPECT_EQ(stopped.value.bodyError->message, "transfer stopped by the receiver");
  // The client stays usable after a transfer broken off.
  EXPECT_EQ(fetch(base + "/test/echo").status, 200);
}

TEST_F(HttpClientTest, ClosedPortOrBadAddressGivesAnError) {
  expectFailure("http://127.0.0.1:1/test/echo");
  expectFailure("http://");
  expectFailure("ftp://127.0.0.1:1/x");
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  // Nothing listens on 127.0.0.2: a request there is answered only when it went to the proxy.
  const std::string port = base.substr(base.rfind(':'));
  const std::string elsewhere = "http://127.0.0.2" + port + "/x";
  const struct {
    const char* proxyVariable;
    const char* noProxyVariable;
    const char* noProxy;
    bool proxied;
  } rows[] = {{"HTTP_PROXY", "NO_PROXY", "", true},
              {"http_proxy", "NO_PROXY", "", true},
              {"HTTP_PROXY", "NO_PROXY", "other.example", true},
              {"HTTP_PROXY", "NO_PROXY", "127.0.0.2", false},
              {"HTTP_PROXY", "no_proxy", "other.example,127.0.0.2", false},
              {"HTTP_PROXY", "NO_PROXY", "*", false}};
  for (const auto& row : rows) {
    // Clearing first keeps a variable from the previous row, such as the lower-case spelling, from
    // carrying over.
    clearProxy();
    // The test server itself serves as the proxy and puts the full URL it was asked for in
    // "proxied".
    setEnvironment(row.proxyVariable, base);
    setEnvironment(row.noProxyVariable, row.noProxy);
    SCOPED_TRACE(std::string(row.proxyVariable) + " with " + row.noProxyVariable + "=" +
                 row.noProxy);
    if (row.proxied) {
      EXPECT_EQ(echoOf(fetch(elsewhere)).value("proxied", ""), elsewhere);
    } else {
      expectFailure(elsewhere);
    }
  }
}

TEST_F(HttpClientTest, LoopbackNamesNeverUseTheProxy) {
  // Any request sent through this proxy would fail, because nothing listens on port 1.
  setEnvironment("HTTP_PROXY", "http://127.0.0.1:1");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "http://" + host + base.substr(base.rfind(':')) + "/test/echo";
    EXPECT_EQ(echoOf(fetch(url)).value("method", ""), "GET") << url;
  }
}

// The text as one value of a query, every reserved character percent-encoded.
std::string queryValue(const std::string& text) {
  // Letters, digits and "-._~" are kept, and every other byte becomes %XX: "/test/echo" gives
  // "%2Ftest%2Fecho".
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // c >> 4 picks the high hex digit and c & 15 the low one: ':' (0x3A) becomes "%3A".
      encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return encoded;
}

// A POST that the test server answers with one redirect to location.
Result<HttpWholeReply> postRedirectedTo(const std::string& server, int code,
                                        const std::string& location, bool sameOriginOnly) {
  HttpRequest request;
  request.method = "POST";
  request.url = server + "/test/redirect-to?code=" + std::to_string(code) +
                "&location=" + queryValue(location);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = R"({"password":"secret12"})";
  // When true, the client must refuse any redirect to another scheme, host or port.
  request.sameOriginRedirectsOnly = sameOriginOnly;
  return httpFetch(request);
}

TEST_F(HttpClientTest, ARequestThatAsksForItIsRedirectedOnlyWithinItsServer) {
  // Unlike the proxy test, the port is taken here without its colon.
  const std::string port = base.substr(base.rfind(':') + 1);
  const struct {
    const char* what;
    std::string location;
    bool followed;
  } cases[] = {
      {"a relative address", "/test/echo", true},
      {"the same server written out", "http://127.0.0.1:" + port + "/test/echo", true},
      {"the same server in capitals", "HTTP://127.0.0.1:" + port + "/test/echo", true},
      // Nothing listens there: a redirect that was tried would end with a connection error.
      {"another port", "http://127.0.0.1:1/test/echo", false},
      {"another name for the same server", "http://localhost:" + port + "/test/echo", false},
      {"another scheme", "https://127.0.0.1:" + port + "/test/echo", false},
      {"a reference without a scheme", "//127.0.0.2:" + port + "/test/echo", false},
  };
  for (const int code : {302, 307, 308}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(code));
      const Result<HttpWholeReply> reply = postRedirectedTo(base, code, c.location, true);
      if (c.followed) {
        ASSERT_TRUE(reply.ok()) << reply.error->message;
        EXPECT_EQ(echoOf(reply.value).value("path", ""), "/test/echo");
      } else {
        ASSERT_FALSE(reply.ok());
        // The "another port" case gets this message rather than a connection error, so the refusal
        // happens before any connection is tried.
        EXPECT_EQ(reply.error->message, "redirect to another server refused");
      }
    }
  }
  // Other requests go wherever they are sent.
  const Result<HttpWholeReply> elsewhere =
      postRedirectedTo(base, 307, "http://localhost:" + port + "/test/echo", false);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error->message;
  EXPECT_EQ(echoOf(elsewhere.value).value("body", ""), R"({"password":"secret12"})");
}

// The same test routes over HTTPS, with a certificate of the test run's own authority, which only
// this process trusts (natively through SSL_CERT_FILE, under Wine in the test prefix's root store).
class HttpsClientTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    // When the base SetUp skipped the test, nothing more is set up.
    if (IsSkipped()) return;
    // An empty EMBERHOLT_TEST_TLS_SERVER skips the HTTPS tests.
    if (!*EMBERHOLT_TEST_TLS_SERVER) GTEST_SKIP() << "no local HTTPS test server";
    setEnvironment("SSL_CERT_FILE", EMBERHOLT_TEST_AUTHORITY);
    secure = EMBERHOLT_TEST_TLS_SERVER;
  }
  void TearDown() override {
    // The certificate file is cleared before the base TearDown clears the proxy and restores the
    // limit.
    setEnvironment("SSL_CERT_FILE", "");
    HttpClientTest::TearDown();
  }

  std::string secure;
};

TEST_F(HttpsClientTest, VerifiedServerIsReachedAndItsRedirectsKeepToHttps) {
  EXPECT_EQ(echoOf(fetch(secure + "/test/echo")).value("path", ""), "/test/echo");
  const nlohmann::json repeated =
      echoOf(fetch(secure + "/test/redirect/2?code=307", "POST", "payload"));
  EXPECT_EQ(repeated.value("body", ""), "payload");
  for (const int code : {301, 302, 307}) {
    // A redirect down to plain HTTP is refused for every code, even without the same-origin
    // restriction.
    const Result<HttpWholeReply> down = postRedirectedTo(secure, code, base + "/test/echo", false);
    ASSERT_FALSE(down.ok()) << code;
    EXPECT_EQ(down.error->message, "redirect from https to http refused") << code;
  }
}

}  // namespace
