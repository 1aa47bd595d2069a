// The one HTTP/1.1 client of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../base/error.h"

struct HttpHeader {
  std::string name;
  std::string value;
};

// How the client's time limit (setHttpTimeout) bounds a request.
enum class HttpTimeLimit {
  // From the start of the request to the last byte of the body, redirects included.
  wholeRequest,
  // From the start of the request to the end of the final reply's head; after it, the body may
  // take as long as it takes while bytes keep coming, and a silence of the limit ends it.
  headThenSilence,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // "http://host:port/path"
  std::vector<HttpHeader> headers;  // only what the caller names, e.g. Content-Type
  std::string body;
  HttpTimeLimit timeLimit = HttpTimeLimit::wholeRequest;
  // For a body that must reach no one else, such as a password: a redirect to another scheme,
  // host or port ends the request with an error instead of being followed.
  bool sameOriginRedirectsOnly = false;
  // Off for a request of a range: the server is offered no compression (Accept-Encoding:
  // identity), since a range of a compressed copy cannot continue the plain bytes asked for, and
  // some servers send a whole compressed copy, or a range of it, to a range that offers gzip.
  bool offersCompression = true;
  // When given, called now and then for as long as the request runs, about once a second at the
  // least, whether bytes come or not: a chance to show that the launcher still waits. It may run
  // on another thread than the sinks, and at the same time as they do.
  std::function<void()> heartbeat;
};

// What the final reply's head says about its body, handed on before the first body byte.
struct HttpHead {
  long status = 0;
  std::string contentRange;                    // empty when the head has none
  std::optional<std::uint64_t> contentLength;  // of the body as sent, compressed or not
  bool compressed = false;                     // a Content-Encoding that the client undoes
};
// Returning false stops the transfer before the body, as a body sink's false does.
using HeadSink = std::function<bool(const HttpHead& head)>;

// Receives the final reply's body piece by piece, compression already undone. Returning false
// stops the transfer; the reply then carries the body error "transfer stopped by the receiver".
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpReply {
  long status = 0;
  // The head arrived but reading the body failed: connection lost, time-out, bad compressed data,
  // or the sink stopped it.
  Status bodyError;
};

// The time limit of every request from now on, applied as the request's HttpTimeLimit says.
// 60 seconds unless set.
void setHttpTimeout(std::chrono::milliseconds timeout);
// The time limit that setHttpTimeout gave.
std::chrono::milliseconds httpTimeout();

// The largest body piece handed to a sink: what each receive from the network may bring, so that a
// big body comes in few large receives, and the size in which downloads are written.
constexpr std::size_t httpBodyPieceLimit = 1u << 20;

// The longest reply head read, status line and header lines of one reply together; a longer one
// ends the request with the error headTooLargeText, of the kind ErrorKind::replyTooLarge.
constexpr std::size_t httpHeadLimit = 64u << 10;
constexpr char headTooLargeText[] = "reply head larger than 64 KiB";

// Sends the request, following redirects. An error means that no final reply head arrived (bad
// address, name lookup, connection, TLS, time-out, too many redirects, a redirect refused, a head
// past httpHeadLimit); its text is the library's own, the client's for a refused redirect, or
// headTooLargeText. An https address gets its certificate checked against the system's trust store
// (natively SSL_CERT_FILE and SSL_CERT_DIR replace the built-in bundle, as for OpenSSL's own
// programs) and its host name matched, and its redirects must keep to https; nothing turns that
// off. Besides the caller's headers the server sees only the client's own: User-Agent,
// Accept-Encoding (gzip, or identity where offersCompression is off), Content-Length and the like.
// A proxy comes from HTTP_PROXY or http_proxy; NO_PROXY or no_proxy lists hosts that go direct, as
// localhost and 127.0.0.1 always do. Connections are kept for the whole run. onHead, when given,
// sees the final reply's head before its body.
Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink,
                           const HeadSink& onHead = nullptr);

struct HttpWholeReply {
  long status = 0;
  std::string body;
  Status bodyError;  // the head arrived but the body could not be read to its end
};

// httpSend with the body gathered in memory, at most bodyLimit bytes of it: a longer body is
// cut off there, and bodyError says that the transfer was stopped. The error is httpSend's.
Result<HttpWholeReply> httpFetch(const HttpRequest& request, size_t bodyLimit = SIZE_MAX);
