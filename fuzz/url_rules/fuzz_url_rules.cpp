// The HTTP client's address rules. The input is cut at NUL bytes into a base address, a
// reference, a NO_PROXY value and a host.
#include "base/url_rules.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view shardBase = "http://shard.test:2594/patch/manifest.json?x=1";

// RFC 3986 appendix B: a reference names another server only with a scheme or an authority.
bool namesAServer(std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  const size_t schemeEnd = reference.find_first_of(":/?");
  const bool scheme =
      schemeEnd != std::string_view::npos && schemeEnd > 0 && reference[schemeEnd] == ':';
  return scheme || reference.substr(0, 2) == "//";
}

void checkResolution(const std::string& base, const std::string& reference) {
  const std::string resolved = resolveReference(base, reference);
  require(resolved.find('#') == std::string::npos, "a resolved address has no fragment", resolved);
  const std::string onShard = resolveReference(shardBase, reference);
  if (!namesAServer(reference)) {
    require(onShard.rfind("http://shard.test:2594/", 0) == 0,
            "a reference without a server stays on the request's server", onShard);
  }
  require(resolveReference(onShard, "") == onShard, "an empty reference names the address itself",
          onShard);
}

void checkDirectHosts(const std::string& noProxy, const std::string& host) {
  const std::string list = directHosts(noProxy);
  for (const char* loopback : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]"}) {
    require(goesDirect(loopback, list), "loopback always goes direct", list);
  }
  if (goesDirect(host, noProxy)) {
    require(goesDirect(host, list), "a host named in NO_PROXY goes direct", host);
  }
  require(proxyServer(noProxy).find('/') == std::string::npos, "a proxy server has no path",
          proxyServer(noProxy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = nulSeparatedParts(inputText(data, size));
  parts.resize(4);
  checkResolution(parts[0], parts[1]);
  checkDirectHosts(parts[2], parts[3]);
  return 0;
}
