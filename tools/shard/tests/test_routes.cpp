/*
 * Adds HTTP routes that behave oddly on purpose, so that client tests can drive redirects,
 * arbitrary statuses, slow or silent peers, bodies shorter than announced, and gzip negotiation
 * against a real server. Each handler reads its settings from the path capture or the query and
 * answers 400 when they fall out of range. Long waits go through waitUnlessStopping, so a stopping
 * service cuts them short. The proxy route is separate because it matches every path, which means
 * the other routes must be registered before it.
 */
#include "test_routes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "compression.h"
#include "numbers.h"
#include "service_stop.h"

namespace {

// This is the upper bound for the seconds parameter of /test/trickle and /test/silent.
constexpr long longestWaitSeconds = 300;
constexpr long longestRedirectChain = 100;
// The truncated reply announces this many bytes but sends only truncatedSentLength of them.
constexpr size_t truncatedAnnouncedLength = 100000;
constexpr size_t truncatedSentLength = 1000;

using Handler = httplib::Server::Handler;

// Registers one handler for six methods, so each test route answers whichever of them a test uses.
void onAnyMethod(httplib::Server& server, const std::string& pattern, const Handler& handler) {
  server.Get(pattern, handler);
  server.Post(pattern, handler);
  server.Put(pattern, handler);
  server.Patch(pattern, handler);
  server.Delete(pattern, handler);
  server.Options(pattern, handler);
}

std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The library files the peer's and its own address among the headers; they were never sent.
bool isLibraryPseudoHeader(const std::string& name) {
  static const std::set<std::string> names{"remote_addr", "remote_port", "local_addr",
                                           "local_port"};
  // The lookup uses the lowercased name, so the case the library uses for these entries does not
  // matter.
  return names.count(lowerASCII(name)) > 0;
}

void replyBadRequest(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(why + "\n", "text/plain");
}

std::optional<long> secondsParameter(const httplib::Request& req) {
  // A missing parameter defaults to 5 seconds. A value the bounds 0..longestWaitSeconds reject
  // comes back empty, and the callers turn that into a 400.
  if (!req.has_param("seconds")) return 5;
  return boundedNumber(req.get_param_value("seconds"), 0, longestWaitSeconds);
}

void echo(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    if (isLibraryPseudoHeader(name)) continue;
    std::string key = lowerASCII(name);
    // Header names are lowercased, and repeats are joined with ", " in the order req.headers
    // yields them. For example, "X-A: 1" followed by "x-a: 2" becomes "x-a": "1, 2".
    headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + value : value;
  }
  nlohmann::ordered_json reply = {{"method", req.method}, {"path", req.path},
                                  {"target", req.target}, {"body", req.body},
                                  {"headers", headers},   {"remote_port", req.remote_port}};
  // Bodies and headers need not be UTF-8; replacing keeps the echo from failing on them.
  res.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void redirect(const httplib::Request& req, httplib::Response& res) {
  // This is the hop count from the path. For example, /test/redirect/2?code=307 points to
  // /test/redirect/1?code=307, which points to /test/redirect/0. That last request is echoed, so a
  // test can see the method and body that survived the chain.
  std::optional<long> remaining = boundedNumber(req.matches[1].str(), 0, longestRedirectChain);
  std::string codeText = req.has_param("code") ? req.get_param_value("code") : "302";
  // The code must fall in 300..399 and also be one of the five listed codes. That rules out 300,
  // 304 and the other non-redirect codes.
  std::optional<long> code = boundedNumber(codeText, 300, 399);
  static const std::set<long> redirectCodes{301, 302, 303, 307, 308};
  if (!remaining || !code || redirectCodes.count(*code) == 0) {
    return replyBadRequest(res, "bad redirect");
  }
  if (*remaining == 0) return echo(req, res);
  // With absolute=1, each hop keeps asking for an absolute Location. The flag is carried into the
  // next URL.
  bool absolute = req.get_param_value("absolute") == "1";
  std::string location = "/test/redirect/" + std::to_string(*remaining - 1) +
                         "?code=" + std::to_string(*code) + (absolute ? "&absolute=1" : "");
  if (absolute) {
    std::string host = req.get_header_value("Host");
    // With no Host header, the server's own address and port stand in.
    if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
    location = "http://" + host + location;
  }
  res.status = static_cast<int>(*code);
  res.set_header("Location", location);
}

// One redirect to wherever the test names, as a server that sends clients away would.
void redirectTo(const httplib::Request& req, httplib::Response& res) {
  std::optional<long> code = boundedNumber(req.get_param_value("code"), 300, 399);
  // Unlike redirect, any code from 300 to 399 is accepted here, and the location is sent exactly
  // as given.
  if (!code || !req.has_param("location")) return replyBadRequest(res, "bad redirect");
  res.status = static_cast<int>(*code);
  res.set_header("Location", req.get_param_value("location"));
}

void statusReply(const httplib::Request& req, httplib::Response& res) {
  // The status comes from the path and must lie in 200..599.
  std::optional<long> code = boundedNumber(req.matches[1].str(), 200, 599);
  if (!code) return replyBadRequest(res, "bad status");
  res.status = static_cast<int>(*code);
  // These two codes carry no body by definition.
  if (*code != 204 && *code != 304) res.set_content(req.get_param_value("body"), "text/plain");
}

void trickle(const httplib::Request& req, httplib::Response& res) {
  std::optional<long> seconds = secondsParameter(req);
  if (!seconds) return replyBadRequest(res, "bad seconds");
  // Zero seconds gives an empty reply at once, without using a provider.
  if (*seconds == 0) return res.set_content("", "text/plain");
  // The reply announces one byte per second. Each provider call waits a second and then writes one
  // dot, so 3 seconds yields "..." over about three seconds. If the wait returns false, the
  // provider fails and the reply ends short.
  res.set_content_provider(static_cast<size_t>(*seconds), "text/plain",
                           [](size_t, size_t, httplib::DataSink& sink) {
                             if (!waitUnlessStopping(std::chrono::seconds(1))) return false;
                             return sink.write(".", 1);
                           });
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  // Other address families give -1, which matches no request port.
  return -1;
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  // The text stays empty for families other than IPv4 and IPv6.
  return text;
}

bool isConnectionOf(int fd, const httplib::Request& req) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  // A descriptor counts as this request's connection only if the local port, the peer port and the
  // peer address all match. A listening socket fails getpeername, so it never matches.
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
         portOf(local) == req.local_port &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
         portOf(peer) == req.remote_port && addressText(peer) == req.remote_addr;
}

// The library always writes a reply after a handler and hands handlers no socket, so the
// connection is found among the process's descriptors by its two addresses and shut down; the
// reply the library then writes goes nowhere.
void shutDownConnectionOf(const httplib::Request& req) {
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (!descriptors) return;
  while (struct dirent* entry = ::readdir(descriptors)) {
    // The entries "." and ".." parse as 0 and are skipped by the fd > 2 test, along with the
    // standard streams. The directory's own descriptor fails getsockname.
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && isConnectionOf(fd, req)) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(descriptors);
}

void silent(const httplib::Request& req, httplib::Response& res) {
  std::optional<long> seconds = secondsParameter(req);
  if (!seconds) return replyBadRequest(res, "bad seconds");
  // The handler waits first, then cuts the connection, so the client sees a peer that accepted the
  // request and never answered.
  waitUnlessStopping(std::chrono::seconds(*seconds));
  shutDownConnectionOf(req);
  res.set_header("Connection", "close");
}

void truncated(const httplib::Request&, httplib::Response& res) {
  // The reply announces 100000 bytes. The first call, at offset 0, writes 1000 'x' bytes. The next
  // call comes at offset 1000 and returns false, so the connection ends 99000 bytes short.
  res.set_content_provider(truncatedAnnouncedLength, "text/plain",
                           [](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             std::string part(truncatedSentLength, 'x');
                             return sink.write(part.data(), part.size());
                           });
}

// Sent through a provider with a length, which the library leaves uncompressed, so this
// reply is compressed exactly when the header says so.
void gzipReply(const httplib::Request& req, httplib::Response& res) {
  // The body is shared with the provider lambda, which runs after this handler has returned.
  auto body = std::make_shared<std::string>(gzipCheckBody());
  bool compress = offersGzip(req.get_header_value("Accept-Encoding"));
  if (compress) {
    Result<std::string> packed = gzipText(*body);
    // A compression failure is answered as a 400 carrying the library's message.
    if (!packed.ok()) return replyBadRequest(res, packed.error->message);
    *body = packed.value;
    res.set_header("Content-Encoding", "gzip");
  }
  // This header lets a test check whether the server chose to compress, independent of what its
  // client decoded.
  res.set_header("X-Was-Compressed", compress ? "1" : "0");
  res.set_header("Vary", "Accept-Encoding");
  res.set_content_provider(body->size(), "text/plain",
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

bool isAbsoluteTarget(const std::string& target) {
  std::string start = lowerASCII(target.substr(0, 8));
  return start.rfind("http://", 0) == 0 || start.rfind("https://", 0) == 0;
}

}  // namespace

std::string gzipCheckBody() {
  std::string body;
  // The body is 100 identical lines of 45 bytes, which is 4500 bytes that compress well.
  for (int line = 0; line < 100; ++line) body += "The quick brown fox jumps over the lazy dog.\n";
  return body;
}

void addTestRoutes(httplib::Server& server) {
  onAnyMethod(server, "/test/echo", echo);
  onAnyMethod(server, "/test/redirect/([0-9]+)", redirect);
  onAnyMethod(server, "/test/redirect-to", redirectTo);
  onAnyMethod(server, "/test/status/([0-9]+)", statusReply);
  onAnyMethod(server, "/test/trickle", trickle);
  onAnyMethod(server, "/test/silent", silent);
  onAnyMethod(server, "/test/truncated", truncated);
  onAnyMethod(server, "/test/gzip", gzipReply);
}

void addProxyRoute(httplib::Server& server) {
  onAnyMethod(server, ".*", [](const httplib::Request& req, httplib::Response& res) {
    if (!isAbsoluteTarget(req.target)) {
      res.status = 404;
      res.set_content("no such route\n", "text/plain");
      return;
    }
    // The JSON reports the target and method as received, so a test can confirm that its client
    // spoke to a proxy.
    nlohmann::ordered_json reply = {{"proxied", req.target}, {"method", req.method}};
    res.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
}
