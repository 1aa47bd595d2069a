// What the two HTTP backends share: the client's fixed settings and its reading of the
// environment. Only the backends include this.
#pragma once

#include <chrono>
#include <string>

#include "http.h"

constexpr char userAgent[] = "Emberholt-Launcher/" EMBERHOLT_VERSION;
// Redirects followed in a row; the next one ends the request.
constexpr int maxRedirects = 9;
constexpr char stoppedByReceiver[] = "transfer stopped by the receiver";

// The error for one redirect past the limit, in curl's words.
std::string tooManyRedirectsText();

// The overall time-out per request that setHttpTimeout gave.
std::chrono::milliseconds httpTimeout();

// HTTP_PROXY, else http_proxy; empty when neither is set.
std::string proxyVariable();
// NO_PROXY, else no_proxy; empty when neither is set.
std::string noProxyVariable();
