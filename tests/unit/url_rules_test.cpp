/*
 * Checks URL helpers. They resolve references against a base, using the RFC 3986 examples and
 * redirect cases, and decide which hosts bypass a proxy under a NO_PROXY-style list. They also
 * read host and port from a proxy variable and percent-encode a name as one path segment.
 */
#include "base/url_rules.h"

#include <gtest/gtest.h>

namespace {

struct Resolution {
  const char* reference;
  const char* target;
};

// The examples of RFC 3986 section 5.4, against its base "http://a/b/c/d;p?q".
const Resolution rfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q"},
    {"g#s", "http://a/b/c/g"},
    {";x", "http://a/b/c/;x"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
};

TEST(ResolveReference, FollowsTheRfcExamples) {
  for (const Resolution& example : rfcExamples) {
    EXPECT_EQ(resolveReference("http://a/b/c/d;p?q", example.reference), example.target)
        << "reference " << example.reference;
  }
}

// A relative path replaces the last segment "5" and brings its own query. "//" keeps only the
// scheme, and a base with no path gets "/" before "x". An absolute reference loses its fragment
// "#top".
TEST(ResolveReference, KeepsTheServerOfTheRequestForLocationsWithoutOne) {
  const char* base = "http://127.0.0.1:2594/test/redirect/5?code=302";
  EXPECT_EQ(resolveReference(base, "4?code=302"), "http://127.0.0.1:2594/test/redirect/4?code=302");
  EXPECT_EQ(resolveReference(base, "/patch/a.mul"), "http://127.0.0.1:2594/patch/a.mul");
  EXPECT_EQ(resolveReference(base, "//127.0.0.1:9/x"), "http://127.0.0.1:9/x");
  EXPECT_EQ(resolveReference("http://127.0.0.1:2594", "x"), "http://127.0.0.1:2594/x");
  EXPECT_EQ(resolveReference(base, "http://other:1/y#top"), "http://other:1/y");
}

struct Bypass {
  const char* host;
  const char* noProxy;
  bool direct;
};

const Bypass bypassCases[] = {
    {"localhost", "", true},
    {"127.0.0.1", "", true},
    {"[::1]", "", true},
    {"LocalHost", "", true},
    {"127.0.0.2", "", false},
    {"shard.example", "", false},
    {"shard.example", "*", true},
    {"shard.example", " other.example , shard.example ", true},
    {"Shard.Example", "shard.example", true},
    {"play.shard.example", "shard.example", true},
    {"play.shard.example", ".shard.example", true},
    {"shard.example", ".shard.example", true},
    {"badshard.example", "shard.example", false},
    {"shard.example.org", "shard.example", false},
    {"127.0.0.2", "127.0.0.2", true},
    {"shard.example", ",,", false},
};

TEST(GoesDirect, MatchesHostsAndTheirSubdomainsAndAlwaysLoopback) {
  for (const Bypass& row : bypassCases) {
    // The raw list goes through directHosts first, as it would in use, so goesDirect sees the
    // normalized form.
    EXPECT_EQ(goesDirect(row.host, directHosts(row.noProxy)), row.direct)
        << row.host << " with NO_PROXY \"" << row.noProxy << "\"";
  }
}

TEST(DirectHosts, NamesEveryHostOnlyForAStar) {
  EXPECT_EQ(directHosts(" * "), "*");
  // Blanks around entries are dropped and the three loopback names are appended. A lone "*", after
  // trimming, is returned as it is.
  EXPECT_EQ(directHosts("a.example, b.example"), "a.example,b.example,localhost,127.0.0.1,::1");
}

TEST(ProxyServer, TakesHostAndPortOfTheVariable) {
  EXPECT_EQ(proxyServer("http://127.0.0.1:3128/"), "127.0.0.1:3128");
  EXPECT_EQ(proxyServer("127.0.0.1:3128"), "127.0.0.1:3128");
  // Leading and trailing blanks go, the scheme is removed in any letter case, and so is a trailing
  // slash.
  EXPECT_EQ(proxyServer("  HTTP://proxy.example:8080  "), "proxy.example:8080");
  EXPECT_EQ(proxyServer(""), "");
}

// Every byte outside A-Z, a-z, 0-9 and "-._~" becomes % and two upper-case hex digits. This
// includes "%" itself, so "%41" is not taken as already encoded, and it covers slashes and each
// byte of a UTF-8 character.
TEST(EncodedPathSegment, KeepsOnlyUnreservedCharacters) {
  const struct {
    const char* name;
    const char* segment;
  } cases[] = {
      {"hues.mul", "hues.mul"},      {"Az09-._~", "Az09-._~"},
      {"map#2.mul", "map%232.mul"},  {"map%41.mul", "map%2541.mul"},
      {"a b.mul", "a%20b.mul"},      {"a+b?c=d&e", "a%2Bb%3Fc%3Dd%26e"},
      {"sub/x\\y", "sub%2Fx%5Cy"},   {"\xc3\xa5sa.mul", "%C3%A5sa.mul"},
      {"\x7f\x01\xff", "%7F%01%FF"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedPathSegment(c.name), c.segment) << c.name;
  // Built with an explicit length of 3 so the NUL byte is kept. The whole string must be encoded,
  // not cut at the NUL.
  EXPECT_EQ(encodedPathSegment(std::string("a\0b", 3)), "a%00b");
}

}  // namespace
