/*
 * Resolves a reference such as a redirect target against a base address, builds and checks the
 * list of hosts that bypass the proxy, pulls the host and port out of a proxy setting, and
 * percent-encodes one path segment. resolveReference splits both addresses into Components, takes
 * each part from the reference or the base depending on which parts the reference has, removes dot
 * segments and joins the parts again. directHosts and goesDirect both split their lists with
 * entries, so blanks around commas and empty entries never count. No state is kept between calls.
 */
#include "base/url_rules.h"

#include <cctype>
#include <optional>
#include <vector>

namespace {

struct Components {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

// The split of RFC 3986 appendix B: scheme, authority, path, query; the fragment is left off.
Components split(std::string_view url) {
  Components parts;
  // The fragment is cut first, so a ':', '/' or '?' inside it is never read as part of the scheme,
  // path or query.
  const size_t fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const size_t schemeEnd = url.find_first_of(":/?");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && url[schemeEnd] == ':') {
    parts.scheme = std::string(url.substr(0, schemeEnd));
    url.remove_prefix(schemeEnd + 1);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const size_t authorityEnd = url.find_first_of("/?");
    parts.authority = std::string(url.substr(0, authorityEnd));
    // With no '/' or '?' after the authority, nothing is left, so the path is empty and there is
    // no query.
    url = authorityEnd == std::string_view::npos ? std::string_view() : url.substr(authorityEnd);
  }
  const size_t queryStart = url.find('?');
  parts.path = std::string(url.substr(0, queryStart));
  if (queryStart != std::string_view::npos) parts.query = std::string(url.substr(queryStart + 1));
  return parts;
}

void dropLastSegment(std::string& output) {
  const size_t slash = output.rfind('/');
  // Erases from the last '/' on, so "/a/b" becomes "/a"; with no '/' the output is cleared.
  output.erase(slash == std::string::npos ? 0 : slash);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  while (!input.empty()) {
    if (startsWith(input, "../")) {
      input.erase(0, 3);
    } else if (startsWith(input, "./")) {
      input.erase(0, 2);
    } else if (startsWith(input, "/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (startsWith(input, "/../")) {
      input.erase(0, 3);
      dropLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      dropLastSegment(output);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Searching from 1 keeps a leading '/' with its segment; npos takes the rest of the input.
      const size_t next = input.find('/', 1);
      output += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return output;
}

std::string merge(const Components& base, std::string_view referencePath) {
  if (base.authority && base.path.empty()) return "/" + std::string(referencePath);
  const size_t slash = base.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
  return folder + std::string(referencePath);
}

std::string compose(const Components& parts) {
  std::string url;
  if (parts.scheme) url += *parts.scheme + ":";
  if (parts.authority) url += "//" + *parts.authority;
  url += parts.path;
  if (parts.query) url += "?" + *parts.query;
  return url;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // Each byte goes through unsigned char, because std::tolower on a negative char value is
  // undefined.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> found;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    // Empty entries, from ",," or blanks only, are skipped, so every view handed out has at least
    // one character.
    if (!entry.empty()) found.push_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return found;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view reference) {
  const Components b = split(base);
  const Components r = split(reference);
  Components target;
  if (r.scheme) {
    target = r;
    target.path = removeDotSegments(r.path);
    return compose(target);
  }
  target.scheme = b.scheme;
  if (r.authority) {
    target.authority = r.authority;
    target.path = removeDotSegments(r.path);
    target.query = r.query;
    return compose(target);
  }
  target.authority = b.authority;
  if (r.path.empty()) {
    target.path = b.path;
    target.query = r.query ? r.query : b.query;
  } else {
    target.path = removeDotSegments(r.path.front() == '/' ? r.path : merge(b, r.path));
    target.query = r.query;
  }
  return compose(target);
}

std::string directHosts(std::string_view noProxy) {
  std::string list;
  for (const std::string_view entry : entries(noProxy)) {
    if (entry == "*") return "*";
    list += std::string(entry) + ",";
  }
  return list + "localhost,127.0.0.1,::1";
}

bool goesDirect(std::string_view host, std::string_view directHostList) {
  const std::string name = lowerCase(withoutBrackets(host));
  for (std::string_view entry : entries(directHostList)) {
    if (entry == "*") return true;
    // Because entries yields no empty entry, front() always has a character. Stripping the dot
    // makes ".b.c" and "b.c" match the same hosts.
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string wanted = lowerCase(withoutBrackets(entry));
    // An entry of just "." or "[]" is empty once stripped and is skipped.
    if (wanted.empty()) continue;
    if (name == wanted) return true;
    // Matching a suffix needs a '.' just before it: "x.b.c" matches "b.c", but "xb.c" does not.
    if (name.size() > wanted.size() &&
        name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
        name[name.size() - wanted.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string proxyServer(std::string_view value) {
  value = trimmed(value);
  const size_t schemeEnd = value.find("://");
  if (schemeEnd != std::string_view::npos) value.remove_prefix(schemeEnd + 3);
  return std::string(value.substr(0, value.find('/')));
}

std::string encodedPathSegment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // The high and low four bits of the byte index the digit table: '/' is 0x2F and becomes
      // "%2F", and a blank becomes "%20".
      encoded.push_back(hex[byte >> 4]);
      encoded.push_back(hex[byte & 0xF]);
    }
  }
  return encoded;
}
