// The one HTTP/1.1 client of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // "http://host:port/path"
  std::vector<HttpHeader> headers;  // only what the caller names, e.g. Content-Type
  std::string body;
};

// Receives the final reply's body piece by piece, compression already undone. Returning false
// stops the transfer; the reply then carries the body error "transfer stopped by the receiver".
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpReply {
  long status = 0;
  // The head arrived but reading the body failed: connection lost, time-out, bad compressed data,
  // or the sink stopped it.
  Status bodyError;
};

// The overall time-out of every request from now on: from its start until the last byte of the
// body, redirects included. 60 seconds unless set.
void setHttpTimeout(std::chrono::milliseconds timeout);

// Sends the request, following redirects. An error means that no final reply head arrived (bad
// address, name lookup, connection, time-out, too many redirects); its text is the library's
// own. Besides the caller's headers the server sees only the client's own: User-Agent,
// Accept-Encoding (gzip), Content-Length and the like. A proxy comes from HTTP_PROXY or
// http_proxy; NO_PROXY or no_proxy lists hosts that go direct, as localhost and 127.0.0.1 always
// do. Connections are kept for the whole run.
Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink);

struct HttpWholeReply {
  long status = 0;
  std::string body;
  Status bodyError;  // the head arrived but the body could not be read to its end
};

// httpSend with the body gathered in memory, at most bodyLimit bytes of it: a longer body is
// cut off there, and bodyError says that the transfer was stopped. The error is httpSend's.
Result<HttpWholeReply> httpFetch(const HttpRequest& request, size_t bodyLimit = SIZE_MAX);
