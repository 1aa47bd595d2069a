// What the two HTTP backends share: the client's fixed settings and its reading of the
// environment. Only the backends include this.
#pragma once

#include <chrono>
#include <string>

#include "http.h"

// The product word follows the shard's name (a build setting), then the launcher's version.
constexpr char userAgent[] = EMBERHOLT_USER_AGENT;
// Redirects followed in a row; the next one ends the request.
constexpr int maxRedirects = 9;
constexpr char stoppedByReceiver[] = "transfer stopped by the receiver";

// Where a request goes, as each backend's own URL parser reads it: scheme and host in lower case,
// the port filled in when the address leaves it out.
struct HttpOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
};

// Nothing when a request that began at first may be redirected to next; otherwise the error that
// ends it: https never gives way to another scheme, and a request with sameOriginRedirectsOnly
// never leaves first's scheme, host and port.
Status redirectRefusal(const HttpRequest& request, const HttpOrigin& first, const HttpOrigin& next);

// The error for one redirect past the limit, in curl's words.
std::string tooManyRedirectsText();

// HTTP_PROXY, else http_proxy; empty when neither is set.
std::string proxyVariable();
// NO_PROXY, else no_proxy; empty when neither is set.
std::string noProxyVariable();
