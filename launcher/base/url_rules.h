// Lexical address rules of the HTTP client: where a redirect leads, which hosts skip the proxy,
// and how a name travels inside a path.
#pragma once

#include <string>
#include <string_view>

// The address that a reference (such as a Location value) names when read against base, by the
// resolution rules of RFC 3986 section 5. The fragment is dropped: it never travels in a request.
std::string resolveReference(std::string_view base, std::string_view reference);

// The hosts that go direct, in the comma-separated NO_PROXY form: those of noProxy followed by
// localhost, 127.0.0.1 and ::1, which always do; just "*" when noProxy names every host.
std::string directHosts(std::string_view noProxy);

// True when host is named in a list made by directHosts: exactly, or as a subdomain of an entry
// (a leading dot on an entry is ignored). Letter case does not count; "[::1]" matches "::1".
bool goesDirect(std::string_view host, std::string_view directHostList);

// The "host:port" of a proxy variable's value such as "http://proxy:3128/" or "proxy:3128".
std::string proxyServer(std::string_view value);

// The text as one segment of an address's path: every byte but the unreserved characters of
// RFC 3986 (ASCII letters and digits, "-", ".", "_" and "~") written as "%" and two upper-case
// hexadecimal digits, so that "#", "?", "%", "/" and blanks arrive as part of the name.
std::string encodedPathSegment(std::string_view text);
