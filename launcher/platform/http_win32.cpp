// The HTTP client over WinHTTP, with its own redirects, deadline and gzip.
#include <zlib.h>
#include "http_watch_win32.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "../base/url_rules.h"
#include "http_backend.h"

namespace {

// WinHTTP keeps its connections per session. A proxy is a setting of the session, because a
// proxy set on a single request is not honoured everywhere (Wine ignores it); so requests through
// a proxy have a session of their own, opened again when the proxy in the environment changes.
struct HttpSessions {
  HINTERNET direct = nullptr;
  HINTERNET proxied = nullptr;
  std::string proxiedThrough;
};
HttpSessions kept;

struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// A request handle, which the request's watch may have closed already.
struct WatchedCloser {
  RequestWatch* watch = nullptr;
  void operator()(void* handle) const { closeWatchedRequest(*watch, handle); }
};
using RequestHandle = std::unique_ptr<void, WatchedCloser>;

// Bodies are read in pieces up to this size: each call into WinHTTP costs much under Wine.
constexpr DWORD readPieceLimit = static_cast<DWORD>(httpBodyPieceLimit);

// Where FormatMessage knows no text for a WinHTTP code (Wine's module carries none), the text that
// Windows gives for it.
std::string winhttpErrorText(DWORD code) {
  static const struct {
    DWORD code;
    const char* text;
  } known[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
      {ERROR_WINHTTP_SECURE_INVALID_CA, "The certificate authority is invalid or incorrect"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "The date in the certificate is invalid or has expired"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "The host name in the certificate is invalid or does not match"},
      {ERROR_WINHTTP_SECURE_INVALID_CERT, "The certificate is invalid"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The certificate has been revoked"},
  };
  const std::string text = errorText(code, GetModuleHandleW(L"winhttp.dll"));
  if (text != "error " + std::to_string(code)) return text;
  for (const auto& entry : known) {
    if (entry.code == code) return entry.text;
  }
  return text;
}

Error lastWinhttpError() {
  const DWORD code = GetLastError();
  // Windows bounds the head itself and says so with its own code.
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    return failure(headTooLargeText, ErrorKind::replyTooLarge);
  }
  // Wine hands on the socket's own code where Windows gives WinHTTP's.
  return failure(winhttpErrorText(code == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : code));
}

// The error of a call that failed, or that the watch cut short.
Error callError(RequestWatch& watch) {
  Error own = lastWinhttpError();
  switch (watchVerdict(watch)) {
    case WatchVerdict::late:
      return failure(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
    case WatchVerdict::headTooLarge:
      return failure(headTooLargeText, ErrorKind::replyTooLarge);
    case WatchVerdict::none:
      break;
  }
  return own;
}

// A call that went through while the watch cancelled it still ends the request: Wine takes a
// head whose connection was shut down under it as complete.
Status cutShort(RequestWatch& watch) {
  if (watchVerdict(watch) == WatchVerdict::none) return std::nullopt;
  SetLastError(0);
  return callError(watch);
}

HINTERNET openSession(DWORD access, const wchar_t* proxy) {
  return WinHttpOpen(widen(userAgent).c_str(), access, proxy, WINHTTP_NO_PROXY_BYPASS, 0);
}

// The session for a request to host: through the proxy of the environment (whose variable names
// do not depend on letter case here), unless the host goes direct.
Result<HINTERNET> sessionFor(std::string_view host) {
  const std::string proxy = proxyServer(proxyVariable());
  if (proxy.empty() || goesDirect(host, directHosts(noProxyVariable()))) {
    if (!kept.direct)
      kept.direct = openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME);
    if (!kept.direct) return lastWinhttpError();
    return kept.direct;
  }
  if (kept.proxied && kept.proxiedThrough != proxy) {
    WinHttpCloseHandle(kept.proxied);
    kept.proxied = nullptr;
  }
  if (!kept.proxied) {
    kept.proxied = openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, widen(proxy).c_str());
    kept.proxiedThrough = proxy;
  }
  if (!kept.proxied) return lastWinhttpError();
  return kept.proxied;
}

// WinHTTP knows only time-outs per step; each step may wait for the whole limit, and the
// request's watch holds the deadline. The receive time-out is then the silence allowed between
// body bytes. Set once per request: setting them costs much under Wine.
Status setTimeLimits(HINTERNET request) {
  const int wait = static_cast<int>(std::min<long long>(httpTimeout().count(), INT_MAX));
  if (!WinHttpSetTimeouts(request, wait, wait, wait, wait)) return lastWinhttpError();
  DWORD headWait = static_cast<DWORD>(wait);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
  // Windows ends a longer head itself; Wine accepts the setting and ignores it.
  DWORD headSize = static_cast<DWORD>(httpHeadLimit);
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headSize, sizeof headSize);
  return std::nullopt;
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query
};

Result<Target> crackURL(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return failure(winhttpErrorText(wide.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failure(winhttpErrorText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.object.erase(std::min(target.object.find(L'#'), target.object.size()));
  if (target.object.empty()) target.object = L"/";
  return target;
}

std::optional<std::string> headerValue(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

HttpOrigin originOf(const Target& target) {
  std::string host = narrow(target.host);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {target.secure ? "https" : "http", host, static_cast<long>(target.port)};
}

// One request and response of a redirect chain. The body is the caller's own, never copied:
// the only copy of a secret in it is the one the caller wipes.
struct Hop {
  std::string method;
  std::string url;
  std::string_view body;
};

struct Exchange {
  InternetHandle connection;
  RequestHandle request;
  DWORD status = 0;
};

// The caller's headers and the offer of gzip, which this client undoes itself, or of no
// compression at all.
std::wstring headerBlock(const std::vector<HttpHeader>& headers, bool offersCompression) {
  std::wstring block =
      offersCompression ? L"Accept-Encoding: gzip\r\n" : L"Accept-Encoding: identity\r\n";
  for (const HttpHeader& header : headers) {
    block += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }
  return block;
}

// The size of the head as WinHTTP keeps it, status line and header lines with their line ends.
size_t headSize(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  return size / sizeof(wchar_t);
}

// Sends one hop and waits for its reply head.
Result<Exchange> exchange(Hop& hop, const HttpRequest& request, RequestWatch& watch) {
  const Result<Target> target = crackURL(hop.url);
  if (!target.ok()) return target.error;
  const Result<HINTERNET> session = sessionFor(narrow(target.value.host));
  if (!session.ok()) return session.error;
  Exchange sent;
  sent.request = RequestHandle(nullptr, WatchedCloser{&watch});
  sent.connection.reset(
      WinHttpConnect(session.value, target.value.host.c_str(), target.value.port, 0));
  if (!sent.connection) return lastWinhttpError();
  sent.request.reset(WinHttpOpenRequest(sent.connection.get(), widen(hop.method).c_str(),
                                        target.value.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.value.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!sent.request) return lastWinhttpError();
  watchRequest(watch, sent.request.get());
  // Redirects are followed here, where the limit and the method rules are the same on every
  // Windows; cookies are never kept.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(sent.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                        sizeof features)) {
    return lastWinhttpError();
  }
  const std::wstring block = headerBlock(request.headers, request.offersCompression);
  const DWORD size = static_cast<DWORD>(hop.body.size());
  if (Status refused = setTimeLimits(sent.request.get()); !refused.ok()) return refused;
  if (!WinHttpSendRequest(sent.request.get(), block.c_str(), static_cast<DWORD>(-1),
                          size ? const_cast<char*>(hop.body.data()) : WINHTTP_NO_REQUEST_DATA, size,
                          size, 0)) {
    return callError(watch);
  }
  if (!WinHttpReceiveResponse(sent.request.get(), nullptr)) return callError(watch);
  DWORD statusSize = sizeof sent.status;
  if (!WinHttpQueryHeaders(
          sent.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &sent.status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return callError(watch);
  }
  if (Status cut = cutShort(watch); !cut.ok()) return cut;
  // A head that came whole and quickly passes the watch; its size is checked here, where Wine
  // keeps no bound of its own.
  if (headSize(sent.request.get()) > httpHeadLimit) {
    return failure(headTooLargeText, ErrorKind::replyTooLarge);
  }
  return sent;
}

// Reads a reply body to its end. Each read takes what has arrived, up to the piece limit, so that
// no read waits for more than the next bytes.
template <typename Take>
Status readBody(HINTERNET request, RequestWatch& watch, Take&& take) {
  std::vector<char> buffer;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return callError(watch);
    if (available == 0) return cutShort(watch);
    const DWORD wanted = std::min(available, readPieceLimit);
    if (buffer.size() < wanted) buffer.resize(wanted);
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), wanted, &got)) return callError(watch);
    if (got == 0) return cutShort(watch);
    if (Status stop = take(std::string_view(buffer.data(), got)); !stop.ok()) return stop;
  }
}

// Hands body bytes to the sink, undoing gzip when the reply came compressed. WinHTTP's own
// decompression is missing on older Windows and in Wine.
struct BodyReceiver {
  const BodySink* sink = nullptr;
  // Wine ends a body quietly when the connection closes before the announced length.
  std::optional<unsigned long long> announcedSize;
  unsigned long long receivedSize = 0;
  bool gzip = false;
  bool anyInput = false;
  bool memberEnded = false;
  z_stream stream{};
};

Status handOn(const BodyReceiver& receiver, std::string_view piece) {
  if (piece.empty() || (*receiver.sink)(piece)) return std::nullopt;
  return failure(stoppedByReceiver);
}

Status inflatePiece(BodyReceiver& receiver, std::string_view piece) {
  z_stream& stream = receiver.stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  unsigned char out[65536];
  do {
    if (receiver.memberEnded) {
      if (stream.avail_in == 0) break;
      inflateReset(&stream);  // another gzip member follows
      receiver.memberEnded = false;
    }
    stream.next_out = out;
    stream.avail_out = sizeof out;
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      return failure(std::string("gzip: ") + (stream.msg ? stream.msg : zError(result)));
    }
    const std::string_view produced(reinterpret_cast<const char*>(out),
                                    sizeof out - stream.avail_out);
    if (Status stop = handOn(receiver, produced); !stop.ok()) return stop;
    if (result == Z_STREAM_END) receiver.memberEnded = true;
    if (result == Z_BUF_ERROR) break;  // all input taken, nothing more to give out yet
  } while (stream.avail_in > 0 || stream.avail_out == 0);
  return std::nullopt;
}

Status receivePiece(BodyReceiver& receiver, std::string_view piece) {
  receiver.receivedSize += piece.size();
  if (!receiver.gzip) return handOn(receiver, piece);
  receiver.anyInput = true;
  return inflatePiece(receiver, piece);
}

Status finishBody(const BodyReceiver& receiver) {
  if (receiver.announcedSize && receiver.receivedSize < *receiver.announcedSize) {
    return failure(winhttpErrorText(ERROR_WINHTTP_CONNECTION_ERROR));
  }
  if (receiver.gzip && receiver.anyInput && !receiver.memberEnded) {
    return failure("gzip: unexpected end of compressed data");
  }
  return std::nullopt;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isGzip(const std::optional<std::string>& encoding) {
  if (!encoding) return false;
  const std::string lower = lowerCase(*encoding);
  return lower == "gzip" || lower == "x-gzip";
}

// The Content-Length of a reply that carries a body sent whole rather than in chunks.
std::optional<unsigned long long> announcedSize(const Exchange& sent, const std::string& method) {
  if (method == "HEAD" || sent.status == 204 || sent.status == 304) return std::nullopt;
  if (headerValue(sent.request.get(), WINHTTP_QUERY_TRANSFER_ENCODING)) return std::nullopt;
  const std::optional<std::string> length =
      headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length || length->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return size;
}

HttpHead headOf(const Exchange& sent) {
  HttpHead head;
  head.status = static_cast<long>(sent.status);
  head.contentRange = headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_RANGE).value_or("");
  const std::optional<std::string> coding =
      headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_ENCODING);
  head.compressed = coding && !coding->empty() && lowerCase(*coding) != "identity";
  const std::optional<std::string> length =
      headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  char* end = nullptr;
  if (length && !length->empty()) {
    const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
    if (*end == '\0') head.contentLength = size;
  }
  return head;
}

HttpReply receiveFinal(const Exchange& sent, const std::string& method, const BodySink& sink,
                       const HeadSink& onHead, RequestWatch& watch) {
  HttpReply reply;
  reply.status = static_cast<long>(sent.status);
  if (onHead && !onHead(headOf(sent))) {
    reply.bodyError = failure(stoppedByReceiver);
    return reply;
  }
  BodyReceiver receiver;
  receiver.sink = &sink;
  receiver.announcedSize = announcedSize(sent, method);
  receiver.gzip = isGzip(headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_ENCODING));
  if (receiver.gzip && inflateInit2(&receiver.stream, 16 + MAX_WBITS) != Z_OK) {
    reply.bodyError = failure("gzip: cannot start decompression");
    return reply;
  }
  reply.bodyError = readBody(sent.request.get(), watch, [&receiver](std::string_view piece) {
    return receivePiece(receiver, piece);
  });
  if (reply.bodyError.ok()) reply.bodyError = finishBody(receiver);
  if (receiver.gzip) inflateEnd(&receiver.stream);
  return reply;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A POST goes on as a GET without a body after 301, 302 and 303, and is repeated after 307
// and 308, unless the new address is one the request may not go to.
Status followLocation(const HttpRequest& request, Hop& hop, DWORD status,
                      const std::string& location) {
  const std::string next = resolveReference(hop.url, location);
  const Result<Target> first = crackURL(request.url);
  const Result<Target> target = crackURL(next);
  if (!target.ok()) return target.error;
  if (Status refused = redirectRefusal(request, originOf(first.value), originOf(target.value));
      !refused.ok()) {
    return refused;
  }
  hop.url = next;
  if (status <= 303 && hop.method == "POST") {
    hop.method = "GET";
    hop.body = {};
  }
  return std::nullopt;
}

// After a request that its watch cut short, none of its connections is used again: Wine may keep
// the one that was shut down under it for reuse.
void forgetSessions() {
  for (HINTERNET* session : {&kept.direct, &kept.proxied}) {
    if (*session) WinHttpCloseHandle(*session);
    *session = nullptr;
  }
  kept.proxiedThrough.clear();
}

Result<HttpReply> sendWatched(const HttpRequest& request, const BodySink& sink,
                              const HeadSink& onHead, RequestWatch& watch) {
  Hop hop{request.method, request.url, request.body};
  for (int followed = 0;; ++followed) {
    const Result<Exchange> sent = exchange(hop, request, watch);
    if (!sent.ok()) return sent.error;
    const std::optional<std::string> location =
        isRedirect(sent.value.status)
            ? headerValue(sent.value.request.get(), WINHTTP_QUERY_LOCATION)
            : std::nullopt;
    if (!location) {
      finalHeadArrived(watch);
      return receiveFinal(sent.value, hop.method, sink, onHead, watch);
    }
    if (followed == maxRedirects) return failure(tooManyRedirectsText());
    // A redirect's body read to its end leaves the connection fit for the next hop; a failure
    // here shows up there, as the deadline or the connection.
    ignoreError(
        readBody(sent.value.request.get(), watch, [](std::string_view) { return Status(); }));
    if (Status refused = followLocation(request, hop, sent.value.status, *location);
        !refused.ok()) {
      return refused;
    }
  }
}

}  // namespace

Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink,
                           const HeadSink& onHead) {
  Result<HttpReply> reply = failure("");
  {
    RequestWatch watch;
    startWatch(watch, WatchClock::now() + httpTimeout(),
               request.timeLimit == HttpTimeLimit::wholeRequest, request.heartbeat);
    reply = sendWatched(request, sink, onHead, watch);
    stopWatch(watch);
    if (watchVerdict(watch) == WatchVerdict::none) return reply;
  }
  forgetSessions();
  return reply;
}
