#include "http_service.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "compression.h"

namespace {

using Clock = std::chrono::steady_clock;

// A body past the limit is read and dropped up to here, so that a client still writing it can
// read the 413; past this the connection is answered at once and closed.
constexpr size_t largestDiscardedBody = 16 << 20;
// Bodies held by all connections together, so that many clients at the limit at once cannot
// exhaust memory; past it a request is answered 503.
constexpr size_t largestHeldBodies = 64 << 20;
constexpr unsigned pollingThreads = 8;
constexpr unsigned mostConnections = 1000;
// The routes' std::regex recurses once per character of a path of up to longestTarget: the
// stack is not left to the system's default.
constexpr size_t threadStack = 8 << 20;
constexpr size_t replyBlockSize = 64 * 1024;
// As long as the HTTP library of the routes allowed, and far longer than any of their names.
constexpr size_t longestTarget = 8192;
constexpr auto deadlineCheckInterval = std::chrono::milliseconds(200);

std::atomic<size_t> heldBodyBytes{0};

// What the front end keeps per connection: the head's deadline for the watcher, and the request
// being read (one at a time: the library reads the next head only after the reply).
struct ConnectionState {
  int fd = -1;
  bool awaitingHead = true;  // guarded by the service's watch mutex
  Clock::time_point headDeadline;
  std::string target;
  bool headArrived = false;
  bool bodyTooLarge = false;
  std::string body;
  size_t bodyBytesRead = 0;
};

}  // namespace

struct HttpService {
  const HttpRoutes* routes = nullptr;
  HttpServiceSetup setup;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::mutex watchMutex;
  std::condition_variable watchSignal;
  bool stopping = false;
  std::set<ConnectionState*> connections;
  std::thread watcher;
};

namespace {

void releaseBody(ConnectionState& state) {
  heldBodyBytes -= state.body.size();
  std::string().swap(state.body);
}

// A head that has not arrived in time ends its connection: shutting the socket down makes the
// library's next read see the end and close it. The library tells of the close before it closes
// the descriptor, under the same mutex, so a descriptor number here is never another's.
void watchHeadDeadlines(HttpService& service) {
  std::unique_lock<std::mutex> lock(service.watchMutex);
  while (!service.stopping) {
    service.watchSignal.wait_for(lock, deadlineCheckInterval);
    const Clock::time_point now = Clock::now();
    for (ConnectionState* state : service.connections) {
      if (state->awaitingHead && state->headDeadline <= now) {
        state->awaitingHead = false;
        ::shutdown(state->fd, SHUT_RDWR);
      }
    }
  }
}

void awaitHead(HttpService& service, ConnectionState& state) {
  std::lock_guard<std::mutex> lock(service.watchMutex);
  state.awaitingHead = true;
  state.headDeadline = Clock::now() + std::chrono::seconds(requestHeadSeconds);
}

void headArrived(HttpService& service, ConnectionState& state) {
  std::lock_guard<std::mutex> lock(service.watchMutex);
  state.awaitingHead = false;
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  HttpService& service = *static_cast<HttpService*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* state = new (std::nothrow) ConnectionState;
    *socketContext = state;
    if (!state || !info) return;
    state->fd = info->connect_fd;
    awaitHead(service, *state);
    try {
      std::lock_guard<std::mutex> lock(service.watchMutex);
      service.connections.insert(state);
    } catch (...) {
      // Unwatched, this connection is still bounded by the silence time-out.
    }
    return;
  }
  auto* state = static_cast<ConnectionState*>(*socketContext);
  if (!state) return;
  {
    std::lock_guard<std::mutex> lock(service.watchMutex);
    service.connections.erase(state);
  }
  releaseBody(*state);
  delete state;
  *socketContext = nullptr;
}

ConnectionState* stateOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

// Called with the request line; the target is kept as sent, since the library's own decoding
// would end a name at an encoded NUL.
void* onRequestLine(void*, const char* uri, MHD_Connection* connection) {
  ConnectionState* state = stateOf(connection);
  if (!state) return nullptr;
  try {
    state->target = uri;
  } catch (...) {
    state->target.clear();
  }
  state->headArrived = false;
  state->bodyTooLarge = false;
  state->bodyBytesRead = 0;
  releaseBody(*state);
  return nullptr;
}

void onRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  ConnectionState* state = stateOf(connection);
  if (!state) return;
  releaseBody(*state);
  awaitHead(*static_cast<HttpService*>(cls), *state);
}

size_t noDecoding(void*, MHD_Connection*, char* text) {
  return std::strlen(text);
}

// ---- requests ----

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded once, as cpp-httplib decodes a path; plus becomes a blank only in a query.
std::string decodeURL(const std::string& text, bool plusIsBlank) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      decoded += ' ';
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

void addQueryParameters(const std::string& query, httplib::Params& params) {
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t equals = item.find('=');
    if (!item.empty()) {
      params.emplace(decodeURL(item.substr(0, equals), true),
                     equals == std::string::npos ? "" : decodeURL(item.substr(equals + 1), true));
    }
    start = end + 1;
  }
}

MHD_Result addHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Request*>(cls)->headers.emplace(key, value ? value : "");
  return MHD_YES;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

int portOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return -1;
}

void fillAddresses(MHD_Connection* connection, const ConnectionState& state,
                   httplib::Request& req) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info && info->client_addr) {
    req.remote_addr = addressText(info->client_addr);
    req.remote_port = portOf(info->client_addr);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(state.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    req.local_addr = addressText(reinterpret_cast<sockaddr*>(&local));
    req.local_port = portOf(reinterpret_cast<sockaddr*>(&local));
  }
}

bool isRegexBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t skipDigits(const std::string& text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// "bytes=" and ranges of digits, each reading forwards, as cpp-httplib accepts them; anything
// else is answered 416 before a route sees it. Parsed by hand rather than by std::regex, whose
// matching recurses once per character and would exhaust the stack on a long header.
bool parseRanges(const std::string& header, httplib::Ranges& ranges) {
  if (header.rfind("bytes=", 0) != 0) return false;
  size_t at = 6;
  try {
    for (bool first = true;; first = false) {
      while (!first && at < header.size() && isRegexBlank(header[at])) ++at;
      const size_t firstEnd = skipDigits(header, at);
      if (firstEnd >= header.size() || header[firstEnd] != '-') return false;
      const size_t lastEnd = skipDigits(header, firstEnd + 1);
      const std::string firstText = header.substr(at, firstEnd - at);
      const std::string lastText = header.substr(firstEnd + 1, lastEnd - firstEnd - 1);
      const long long low = firstText.empty() ? -1 : std::stoll(firstText);
      const long long high = lastText.empty() ? -1 : std::stoll(lastText);
      if (low != -1 && high != -1 && low > high) return false;
      ranges.emplace_back(low, high);
      if (lastEnd == header.size()) return true;
      if (header[lastEnd] != ',') return false;
      at = lastEnd + 1;
    }
  } catch (const std::exception&) {
    return false;  // a number past the largest
  }
}

// ---- replies ----

struct Reply {
  int status = 200;
  httplib::Response response;
};

void plainReply(httplib::Response& res, int status, const std::string& text = "") {
  res.status = status;
  if (!text.empty()) res.set_content(text, "text/plain");
}

bool isCompressibleType(const std::string& type) {
  return (type.rfind("text/", 0) == 0 && type != "text/event-stream") || type == "image/svg+xml" ||
         type == "application/javascript" || type == "application/json" ||
         type == "application/xml" || type == "application/xhtml+xml";
}

Result<std::string> brotliText(const std::string& text) {
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t length = packed.size();
  if (packed.empty() ||
      !BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                             text.size(), reinterpret_cast<const uint8_t*>(text.data()), &length,
                             reinterpret_cast<uint8_t*>(packed.data()))) {
    return failure("brotli compression failed");
  }
  packed.resize(length);
  return packed;
}

// Text and JSON replies are compressed for a client that mentions brotli or gzip, as the route
// code has always had it from its HTTP library; files are compressed by the routes themselves.
void compressText(const httplib::Request& req, httplib::Response& res) {
  if (res.content_provider_ || res.body.empty() || res.has_header("Content-Encoding")) return;
  if (!isCompressibleType(res.get_header_value("Content-Type"))) return;
  const std::string offered = req.get_header_value("Accept-Encoding");
  const bool brotli = offered.find("br") != std::string::npos;
  if (!brotli && offered.find("gzip") == std::string::npos) return;
  Result<std::string> packed = brotli ? brotliText(res.body) : gzipText(res.body);
  if (!packed.ok()) return;
  res.body = std::move(packed.value);
  res.set_header("Content-Encoding", brotli ? "br" : "gzip");
}

// A reply streamed from a route's content provider, a piece at a time as the socket takes it.
struct StreamedReply {
  httplib::ContentProvider provider;
  httplib::ContentProviderResourceReleaser releaser;
  size_t length = 0;  // for a provider with a length
  bool chunked = false;
  std::string pending;
  size_t pendingAt = 0;
  size_t produced = 0;
  bool done = false;
};

ssize_t readStreamed(void* cls, uint64_t, char* buffer, size_t most) {
  auto& reply = *static_cast<StreamedReply*>(cls);
  try {
    if (reply.pendingAt == reply.pending.size()) {
      reply.pending.clear();
      reply.pendingAt = 0;
      httplib::DataSink sink;
      sink.write = [&reply](const char* data, size_t length) {
        reply.pending.append(data, length);
        return true;
      };
      sink.done = [&reply] { reply.done = true; };
      sink.is_writable = [] { return true; };
      // A provider may write nothing on a call; a few calls give it the chance to go on.
      for (int call = 0; call < 16 && reply.pending.empty() && !reply.done; ++call) {
        if (!reply.chunked && reply.produced >= reply.length) break;
        if (!reply.provider(reply.produced, reply.length - reply.produced, sink)) {
          return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        reply.produced += reply.pending.size();
      }
      if (reply.pending.empty()) {
        if (reply.done || !reply.chunked) {
          return reply.chunked ? MHD_CONTENT_READER_END_OF_STREAM
                               : MHD_CONTENT_READER_END_WITH_ERROR;
        }
        return 0;
      }
    }
    const size_t length = std::min(most, reply.pending.size() - reply.pendingAt);
    std::memcpy(buffer, reply.pending.data() + reply.pendingAt, length);
    reply.pendingAt += length;
    return static_cast<ssize_t>(length);
  } catch (...) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

void freeStreamed(void* cls) {
  auto* reply = static_cast<StreamedReply*>(cls);
  if (reply->releaser) {
    try {
      reply->releaser(reply->done || (!reply->chunked && reply->produced >= reply->length));
    } catch (...) {
      // Nothing is left to tell.
    }
  }
  delete reply;
}

MHD_Response* libraryResponse(httplib::Response& res) {
  if (!res.content_provider_) {
    return MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  auto* reply = new StreamedReply;
  reply->provider = std::move(res.content_provider_);
  reply->releaser = std::move(res.content_provider_resource_releaser_);
  res.content_provider_resource_releaser_ = nullptr;
  reply->chunked = res.is_chunked_content_provider_;
  reply->length = res.content_length_;
  MHD_Response* response =
      MHD_create_response_from_callback(reply->chunked ? MHD_SIZE_UNKNOWN : reply->length,
                                        replyBlockSize, readStreamed, reply, freeStreamed);
  if (!response) freeStreamed(reply);
  return response;
}

MHD_Result queueReply(MHD_Connection* connection, httplib::Response& res) {
  MHD_Response* response = libraryResponse(res);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : res.headers) {
    // The library writes the framing itself.
    if (equalIgnoringCase(name, "Content-Length") || equalIgnoringCase(name, "Transfer-Encoding")) {
      continue;
    }
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result queuePlain(MHD_Connection* connection, int status, const std::string& text = "") {
  httplib::Response res;
  plainReply(res, status, text);
  return queueReply(connection, res);
}

bool isKnownMethod(const std::string& method) {
  static const std::set<std::string> methods{"GET",    "HEAD",    "POST", "PUT",
                                             "DELETE", "OPTIONS", "PATCH"};
  return methods.count(method) > 0;
}

void logRequest(const httplib::Request& req, int status) {
  std::fprintf(stderr, "%s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(),
               req.target.c_str(), status);
}

// The route's answer to a request whose head and body are complete.
void answer(const HttpService& service, httplib::Request& req, httplib::Response& res) {
  // Routes are matched by std::regex, which recurses once per character of the path.
  if (req.target.size() > longestTarget) return plainReply(res, 414);
  const size_t query = req.target.find('?');
  const std::string queryText = query == std::string::npos ? "" : req.target.substr(query + 1);
  // A second '?' was always refused by the HTTP library.
  if (!isKnownMethod(req.method) || req.target.empty() ||
      queryText.find('?') != std::string::npos) {
    return plainReply(res, 400);
  }
  req.path = decodeURL(req.target.substr(0, query), false);
  addQueryParameters(queryText, req.params);
  if (req.has_header("Range") && !parseRanges(req.get_header_value("Range"), req.ranges)) {
    return plainReply(res, 416);
  }
  const HttpRoute* route = findRoute(*service.routes, req.method, req.path, req.matches);
  if (!route) return plainReply(res, 404);
  try {
    route->handler(req, res);
  } catch (...) {
    res = httplib::Response();
    return plainReply(res, 500, "internal error\n");
  }
  if (res.status == -1) res.status = 200;
  compressText(req, res);
}

MHD_Result replyToRequest(HttpService& service, MHD_Connection* connection, ConnectionState& state,
                          const char* method, const char* version) {
  httplib::Request req;
  req.method = method;
  req.version = version;
  req.target = state.target;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, addHeader, &req);
  fillAddresses(connection, state, req);
  req.body = std::move(state.body);
  heldBodyBytes -= req.body.size();
  state.body.clear();
  httplib::Response res;
  if (state.bodyTooLarge) {
    plainReply(res, 413);
  } else {
    answer(service, req, res);
  }
  if (service.setup.log) logRequest(req, res.status);
  return queueReply(connection, res);
}

// Before any body: refusals that need only the head.
std::optional<int> refusalOfHead(MHD_Connection* connection, ConnectionState& state) {
  const char* encoding =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Encoding");
  // A compressed body would have to be inflated to be bounded; no client of the service sends one.
  if (encoding && !equalIgnoringCase(encoding, "identity")) return 415;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  if (length) {
    const unsigned long long announced = std::strtoull(length, nullptr, 10);
    if (announced > largestDiscardedBody) return 413;
    if (announced > largestRequestBody) state.bodyTooLarge = true;
  }
  return std::nullopt;
}

void takeBodyPiece(ConnectionState& state, const char* data, size_t length) {
  state.bodyBytesRead += length;
  if (state.bodyBytesRead > largestRequestBody) state.bodyTooLarge = true;
  if (state.bodyTooLarge) {
    releaseBody(state);
    return;
  }
  state.body.append(data, length);
  heldBodyBytes += length;
}

MHD_Result handleRequest(HttpService& service, MHD_Connection* connection, const char* method,
                         const char* version, const char* upload, size_t* uploadSize) {
  ConnectionState* state = stateOf(connection);
  if (!state) return MHD_NO;
  if (!state->headArrived) {
    state->headArrived = true;
    headArrived(service, *state);
    if (std::optional<int> refusal = refusalOfHead(connection, *state)) {
      return queuePlain(connection, *refusal);
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    const size_t length = *uploadSize;
    *uploadSize = 0;
    if (heldBodyBytes + length > largestHeldBodies && !state->bodyTooLarge) {
      releaseBody(*state);
      return queuePlain(connection, 503);
    }
    takeBodyPiece(*state, upload, length);
    if (state->bodyBytesRead > largestDiscardedBody) return queuePlain(connection, 413);
    return MHD_YES;
  }
  return replyToRequest(service, connection, *state, method, version);
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                     const char* version, const char* upload, size_t* uploadSize, void**) {
  // Nothing may leave a callback of the C library; a failed allocation ends this connection only.
  try {
    return handleRequest(*static_cast<HttpService*>(cls), connection, method, version, upload,
                         uploadSize);
  } catch (...) {
    return MHD_NO;
  }
}

// ---- listening ----

int listeningSocket(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* candidate = found; candidate && fd < 0; candidate = candidate->ai_next) {
    fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                  candidate->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || ::listen(fd, 511) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

int localPortOf(int fd, int& family) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  family = local.ss_family;
  return portOf(reinterpret_cast<sockaddr*>(&local));
}

// Each connection needs a descriptor; the soft limit is raised to what the system allows, and
// the connection limit kept below it.
unsigned connectionLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t spare = 64;
  if (files.rlim_cur <= spare * 2) return static_cast<unsigned>(files.rlim_cur / 2);
  return static_cast<unsigned>(std::min<rlim_t>(mostConnections, files.rlim_cur - spare));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

}  // namespace

void HttpServiceStop::operator()(HttpService* service) const {
  if (service->daemon) MHD_stop_daemon(service->daemon);
  {
    std::lock_guard<std::mutex> lock(service->watchMutex);
    service->stopping = true;
  }
  service->watchSignal.notify_all();
  if (service->watcher.joinable()) service->watcher.join();
  delete service;
}

Result<std::pair<std::string, std::string>> readTlsPair(const std::string& certificatePath,
                                                        const std::string& keyPath) {
  std::string certificate = fileText(certificatePath);
  std::string key = fileText(keyPath);
  if (certificate.empty() || key.empty()) return failure("cannot read them");
  std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
      BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!x509 || !privateKey || X509_check_private_key(x509.get(), privateKey.get()) != 1) {
    return failure("not a certificate and its private key");
  }
  return std::make_pair(certificate, key);
}

Result<HttpServicePtr> startHttpService(const HttpRoutes& routes, const HttpServiceSetup& setup) {
  HttpServicePtr service(new HttpService);
  service->routes = &routes;
  service->setup = setup;
  const int fd = listeningSocket(setup.bindAddress, setup.port);
  if (fd < 0) return failure("cannot listen");
  int family = AF_INET;
  service->port = localPortOf(fd, family);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  const bool tls = !setup.tlsCertificate.empty();
  if (tls) flags |= MHD_USE_TLS;
  service->watcher = std::thread(watchHeadDeadlines, std::ref(*service));
  HttpService* self = service.get();
  auto callback = [](auto function) { return reinterpret_cast<intptr_t>(function); };
  std::vector<MHD_OptionItem> options{
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, pollingThreads, nullptr},
      {MHD_OPTION_THREAD_STACK_SIZE, static_cast<intptr_t>(threadStack), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, connectionLimit(), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, setup.connectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(largestRequestHead), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, silentConnectionSeconds, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, callback(onConnection), self},
      {MHD_OPTION_NOTIFY_COMPLETED, callback(onRequestDone), self},
      {MHD_OPTION_URI_LOG_CALLBACK, callback(onRequestLine), self},
      {MHD_OPTION_UNESCAPE_CALLBACK, callback(noDecoding), nullptr}};
  if (tls) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(setup.tlsCertificate.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(setup.tlsKey.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  service->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, self, MHD_OPTION_ARRAY,
                                     options.data(), MHD_OPTION_END);
  if (!service->daemon) {
    ::close(fd);
    return failure("cannot start the HTTP service");
  }
  return Result<HttpServicePtr>(std::move(service));
}

int listeningPort(const HttpService& service) {
  return service.port;
}
