// The HTTP client over WinHTTP, with its own redirects, deadline and gzip.
#include "system_win32.h"
// After windows.h, which it builds on.
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "../url_rules.h"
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

using Clock = std::chrono::steady_clock;

struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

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
  };
  const std::string text = errorText(code, GetModuleHandleW(L"winhttp.dll"));
  if (text != "error " + std::to_string(code)) return text;
  for (const auto& entry : known) {
    if (entry.code == code) return entry.text;
  }
  return text;
}

std::string lastWinhttpError() {
  const DWORD code = GetLastError();
  // Wine hands on the socket's own code where Windows gives WinHTTP's.
  return winhttpErrorText(code == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : code);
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
    if (!kept.direct) return failure(lastWinhttpError());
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
  if (!kept.proxied) return failure(lastWinhttpError());
  return kept.proxied;
}

// WinHTTP knows only time-outs per step, so the overall one is a deadline: each step may wait
// for what is left of it, and a step begun after it has passed fails at once.
struct Deadline {
  Clock::time_point end;
};

Status applyDeadline(HINTERNET request, const Deadline& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.end - Clock::now()).count();
  if (left <= 0) return failure(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
  // 0 would mean no limit at all.
  const int wait = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), INT_MAX));
  if (!WinHttpSetTimeouts(request, wait, wait, wait, wait)) return failure(lastWinhttpError());
  DWORD headWait = static_cast<DWORD>(wait);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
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

// One request and response of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
};

struct Exchange {
  InternetHandle connection;
  InternetHandle request;
  DWORD status = 0;
};

// The caller's headers and the offer of gzip, which this client undoes itself.
std::wstring headerBlock(const std::vector<HttpHeader>& headers) {
  std::wstring block = L"Accept-Encoding: gzip\r\n";
  for (const HttpHeader& header : headers) {
    block += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }
  return block;
}

// Sends one hop and waits for its reply head.
Result<Exchange> exchange(Hop& hop, const std::vector<HttpHeader>& headers,
                          const Deadline& deadline) {
  const Result<Target> target = crackURL(hop.url);
  if (!target.ok()) return target.error;
  const Result<HINTERNET> session = sessionFor(narrow(target.value.host));
  if (!session.ok()) return session.error;
  Exchange sent;
  sent.connection.reset(
      WinHttpConnect(session.value, target.value.host.c_str(), target.value.port, 0));
  if (!sent.connection) return failure(lastWinhttpError());
  sent.request.reset(WinHttpOpenRequest(sent.connection.get(), widen(hop.method).c_str(),
                                        target.value.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.value.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!sent.request) return failure(lastWinhttpError());
  // Redirects are followed here, where the limit and the method rules are the same on every
  // Windows; cookies are never kept.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(sent.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                        sizeof features)) {
    return failure(lastWinhttpError());
  }
  const std::wstring block = headerBlock(headers);
  const DWORD size = static_cast<DWORD>(hop.body.size());
  if (Status late = applyDeadline(sent.request.get(), deadline)) {
    return late;
  }
  if (!WinHttpSendRequest(sent.request.get(), block.c_str(), static_cast<DWORD>(-1),
                          size ? static_cast<LPVOID>(hop.body.data()) : WINHTTP_NO_REQUEST_DATA,
                          size, size, 0)) {
    return failure(lastWinhttpError());
  }
  if (Status late = applyDeadline(sent.request.get(), deadline)) {
    return late;
  }
  if (!WinHttpReceiveResponse(sent.request.get(), nullptr)) {
    return failure(lastWinhttpError());
  }
  DWORD statusSize = sizeof sent.status;
  if (!WinHttpQueryHeaders(
          sent.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &sent.status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return failure(lastWinhttpError());
  }
  return sent;
}

// Reads a reply body to its end, each wait bounded by what is left of the deadline.
template <typename Take>
Status readBody(HINTERNET request, const Deadline& deadline, Take&& take) {
  std::vector<char> buffer(65536);
  for (;;) {
    if (Status late = applyDeadline(request, deadline)) return late;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return failure(lastWinhttpError());
    if (available == 0) return std::nullopt;
    DWORD got = 0;
    const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!WinHttpReadData(request, buffer.data(), wanted, &got)) return failure(lastWinhttpError());
    if (got == 0) return std::nullopt;
    if (Status stop = take(std::string_view(buffer.data(), got))) return stop;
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
    if (Status stop = handOn(receiver, produced)) return stop;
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

bool isGzip(const std::optional<std::string>& encoding) {
  if (!encoding) return false;
  std::string lower = *encoding;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

HttpReply receiveFinal(const Exchange& sent, const std::string& method, const BodySink& sink,
                       const Deadline& deadline) {
  HttpReply reply;
  reply.status = static_cast<long>(sent.status);
  BodyReceiver receiver;
  receiver.sink = &sink;
  receiver.announcedSize = announcedSize(sent, method);
  receiver.gzip = isGzip(headerValue(sent.request.get(), WINHTTP_QUERY_CONTENT_ENCODING));
  if (receiver.gzip && inflateInit2(&receiver.stream, 16 + MAX_WBITS) != Z_OK) {
    reply.bodyError = failure("gzip: cannot start decompression");
    return reply;
  }
  reply.bodyError = readBody(sent.request.get(), deadline, [&receiver](std::string_view piece) {
    return receivePiece(receiver, piece);
  });
  if (!reply.bodyError) reply.bodyError = finishBody(receiver);
  if (receiver.gzip) inflateEnd(&receiver.stream);
  return reply;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A POST goes on as a GET without a body after 301, 302 and 303, and is repeated after 307
// and 308.
void followLocation(Hop& hop, DWORD status, const std::string& location) {
  hop.url = resolveReference(hop.url, location);
  if (status <= 303 && hop.method == "POST") {
    hop.method = "GET";
    hop.body.clear();
  }
}

}  // namespace

Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink) {
  const Deadline deadline{Clock::now() + httpTimeout()};
  Hop hop{request.method, request.url, request.body};
  for (int followed = 0;; ++followed) {
    const Result<Exchange> sent = exchange(hop, request.headers, deadline);
    if (!sent.ok()) return sent.error;
    const std::optional<std::string> location =
        isRedirect(sent.value.status)
            ? headerValue(sent.value.request.get(), WINHTTP_QUERY_LOCATION)
            : std::nullopt;
    if (!location) return receiveFinal(sent.value, hop.method, sink, deadline);
    if (followed == maxRedirects) return failure(tooManyRedirectsText());
    // A redirect's body read to its end leaves the connection fit for the next hop; a failure
    // here shows up there, as the deadline or the connection.
    ignoreError(
        readBody(sent.value.request.get(), deadline, [](std::string_view) { return Status(); }));
    followLocation(hop, sent.value.status, *location);
  }
}
