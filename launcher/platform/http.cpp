// The parts of the HTTP client that do not depend on the backend's library.
#include "http_backend.h"

#include "environment.h"

namespace {

// The one client's own setting; the backends keep its connections.
struct HttpClient {
  // Shared by setHttpTimeout and httpTimeout; 60000 ms is the 60-second default.
  std::chrono::milliseconds timeout{60000};
};
HttpClient httpClient;

std::string firstSetVariable(const char* upper, const char* lower) {
  // The upper-case name is tried first, and an empty value counts as unset, so the lower-case name
  // is used instead.
  for (const char* name : {upper, lower}) {
    std::string value = environmentVariable(name);
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

void setHttpTimeout(std::chrono::milliseconds timeout) {
  httpClient.timeout = timeout;
}

std::chrono::milliseconds httpTimeout() {
  return httpClient.timeout;
}

std::string tooManyRedirectsText() {
  return "Maximum (" + std::to_string(maxRedirects) + ") redirects followed";
}

std::string proxyVariable() {
  return firstSetVariable("HTTP_PROXY", "http_proxy");
}

std::string noProxyVariable() {
  return firstSetVariable("NO_PROXY", "no_proxy");
}

Status redirectRefusal(const HttpRequest& request, const HttpOrigin& first,
                       const HttpOrigin& next) {
  // Leaving https is refused whatever sameOriginRedirectsOnly says.
  if (first.scheme == "https" && next.scheme != "https") {
    return failure("redirect from https to " + next.scheme + " refused");
  }
  // Each hop is compared with the first origin, so a chain of redirects cannot drift to another
  // server.
  if (request.sameOriginRedirectsOnly &&
      (next.scheme != first.scheme || next.host != first.host || next.port != first.port)) {
    return failure("redirect to another server refused");
  }
  return std::nullopt;
}

Result<HttpWholeReply> httpFetch(const HttpRequest& request, size_t bodyLimit) {
  HttpWholeReply whole;
  const Result<HttpReply> reply = httpSend(request, [&](std::string_view piece) {
    // The body never grows past bodyLimit, so room cannot underflow. With a limit of 10, 8 bytes
    // held and a 5-byte piece, 2 bytes are kept and false stops the transfer.
    const size_t room = bodyLimit - whole.body.size();
    whole.body.append(piece.substr(0, room));
    return piece.size() <= room;
  });
  if (!reply.ok()) return reply.error;
  whole.status = reply.value.status;
  // Whatever body arrived before a failure is kept alongside bodyError.
  whole.bodyError = reply.value.bodyError;
  return whole;
}
