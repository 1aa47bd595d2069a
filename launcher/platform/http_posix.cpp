// The HTTP client over libcurl.
#include <strings.h>

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "../base/url_rules.h"
#include "environment.h"
#include "http_backend.h"

namespace {

// One easy handle for the whole run: curl keeps its connections (and name cache) in it.
CURL* keptEasyHandle = nullptr;

using Clock = std::chrono::steady_clock;

// What the callbacks of one request see. Curl reports the heads of redirects and interim replies
// too; the last head seen tells whether the final reply had begun when a transfer failed.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpOrigin origin;       // where the request began
  Status redirectRefused;  // set when a redirect was not to be followed
  const BodySink* sink = nullptr;
  const HeadSink* onHead = nullptr;
  bool sinkStopped = false;
  long headStatus = 0;
  bool headHasLocation = false;
  bool headEnded = false;
  size_t headSize = 0;
  bool headTooLarge = false;
  HttpHead head;  // what the head seen last says about its body
  // The reply head must have ended by then; curl bounds only the connection on its own.
  std::optional<Clock::time_point> headDeadline;
  bool headLate = false;
  // After the head, the longest wait for the next byte.
  std::optional<Clock::duration> silenceLimit;
  Clock::time_point lastByteAt;
  curl_off_t bodyBytes = 0;
  bool silent = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The value of a header line, blanks and the line end trimmed.
std::string headerLineValue(std::string_view line, size_t nameSize) {
  line.remove_prefix(nameSize);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && std::string_view(" \t\r\n").find(line.back()) != std::string_view::npos) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

void noteHeaderLine(Transfer& transfer, std::string_view line) {
  HttpHead& head = transfer.head;
  if (startsWithNoCase(line, "location:")) {
    transfer.headHasLocation = true;
  } else if (startsWithNoCase(line, "content-range:")) {
    head.contentRange = headerLineValue(line, 14);
  } else if (startsWithNoCase(line, "content-encoding:")) {
    const std::string coding = headerLineValue(line, 17);
    head.compressed = !coding.empty() && strcasecmp(coding.c_str(), "identity") != 0;
  } else if (startsWithNoCase(line, "content-length:")) {
    const std::string digits = headerLineValue(line, 15);
    char* end = nullptr;
    const unsigned long long length = std::strtoull(digits.c_str(), &end, 10);
    if (!digits.empty() && *end == '\0') head.contentLength = length;
  }
}

// Whether the last head seen belongs to the reply that the caller receives, rather than to an
// interim reply or a redirect that curl follows (any 3xx with a Location).
bool finalHeadArrived(const Transfer& transfer) {
  if (!transfer.headEnded || transfer.headStatus < 200) return false;
  const bool followed =
      transfer.headStatus >= 300 && transfer.headStatus < 400 && transfer.headHasLocation;
  return !followed;
}

struct UrlFreer {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The origin of an address as curl itself reads it; a relative one is read against base with
// the flags that curl resolves a Location with.
std::optional<HttpOrigin> originOf(const char* address, const char* base = nullptr) {
  const std::unique_ptr<CURLU, UrlFreer> url(curl_url());
  if (!url || (base && curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) ||
      curl_url_set(url.get(), CURLUPART_URL, address,
                   base ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  HttpOrigin origin;
  for (const auto& [part, text] :
       {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host}}) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
    *text = value;
    curl_free(value);
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  origin.port = std::atol(port);
  curl_free(port);
  return origin;
}

const char* currentAddress(const Transfer& transfer) {
  char* address = nullptr;
  curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &address);
  return address ? address : "";
}

// True when the redirect that a Location line announces is not to be followed: it ends the
// transfer before curl even connects there.
bool refusesLocation(Transfer& transfer, std::string_view line) {
  std::string location(line.substr(line.find(':') + 1));
  const size_t start = location.find_first_not_of(" \t");
  const size_t end = location.find_last_not_of(" \t\r\n");
  location = start > end || end == std::string::npos ? "" : location.substr(start, end - start + 1);
  const std::optional<HttpOrigin> next = originOf(location.c_str(), currentAddress(transfer));
  // An address curl cannot read either ends the transfer on curl's side.
  if (!next) return false;
  transfer.redirectRefused = redirectRefusal(*transfer.request, transfer.origin, *next);
  return !transfer.redirectRefused.ok();
}

// Curl calls this once a connection for the next request stands and before a byte of that
// request is sent, after every redirect too: whatever curl made of a Location, nothing is sent
// where the request may not go.
int beforeEachRequest(void* user, char*, char*, int, int) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::optional<HttpOrigin> next = originOf(currentAddress(transfer));
  transfer.redirectRefused = next ? redirectRefusal(*transfer.request, transfer.origin, *next)
                                  : failure("redirect to an unreadable address refused");
  return !transfer.redirectRefused.ok() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    const size_t blank = line.find(' ');
    transfer.headStatus = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    transfer.headHasLocation = false;
    transfer.headEnded = false;
    transfer.headSize = 0;
    transfer.head = HttpHead{};
  }
  transfer.headSize += line.size();
  transfer.lastByteAt = Clock::now();
  if (transfer.headSize > httpHeadLimit) {
    transfer.headTooLarge = true;
    return 0;  // anything short of the line's size makes curl end the transfer
  }
  if (line == "\r\n" || line == "\n") {
    transfer.headEnded = true;
    if (finalHeadArrived(transfer)) {
      transfer.headDeadline.reset();
      transfer.head.status = transfer.headStatus;
      if (transfer.onHead && *transfer.onHead && !(*transfer.onHead)(transfer.head)) {
        transfer.sinkStopped = true;
        return 0;
      }
    }
  } else {
    const bool redirect = transfer.headStatus >= 300 && transfer.headStatus < 400;
    if (redirect && startsWithNoCase(line, "location:") && refusesLocation(transfer, line)) {
      return 0;  // curl ends the transfer
    }
    noteHeaderLine(transfer, line);
  }
  return size * count;
}

// Called by curl at least once a second while a transfer runs, data or not. Curl's own low-speed
// limit looks at an average over several seconds, which stretches a silence.
int onProgress(void* user, curl_off_t, curl_off_t bodyBytes, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  if (transfer.request->heartbeat) transfer.request->heartbeat();
  const Clock::time_point now = Clock::now();
  if (bodyBytes != transfer.bodyBytes) {
    transfer.bodyBytes = bodyBytes;
    transfer.lastByteAt = now;
  }
  if (transfer.headDeadline && now >= *transfer.headDeadline) {
    transfer.headLate = true;
    return 1;
  }
  if (transfer.silenceLimit && now - transfer.lastByteAt >= *transfer.silenceLimit) {
    transfer.silent = true;
    return 1;
  }
  return 0;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  if (!(*transfer.sink)(std::string_view(data, size * count))) {
    transfer.sinkStopped = true;
    return 0;  // anything short of the piece's size makes curl end the transfer
  }
  return size * count;
}

// Certificates are checked against the system's store, or where OpenSSL's own variables point,
// and the host name must match; neither is ever switched off.
void setTrust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string file = environmentVariable("SSL_CERT_FILE");
  const std::string folder = environmentVariable("SSL_CERT_DIR");
  if (!file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, file.c_str());
  if (!folder.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, folder.c_str());
}

Result<CURL*> keptHandle() {
  if (!keptEasyHandle) {
    const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (started != CURLE_OK) return failure(curl_easy_strerror(started));
    keptEasyHandle = curl_easy_init();
    if (!keptEasyHandle) return failure("curl_easy_init failed");
  }
  return keptEasyHandle;
}

bool names(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (header.name.size() == name.size() && startsWithNoCase(header.name, name)) return true;
  }
  return false;
}

// The caller's headers, and empty entries that switch off curl's own Accept, Expect and (for a
// body without one named) Content-Type, so that the server sees only what the caller names.
curl_slist* headerList(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const HttpHeader& header : request.headers) {
    list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
  }
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!names(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  return list;
}

void setMethod(CURL* handle, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  // POST from memory, so that curl can send the body again after a 307 or 308. Another method
  // keeps its name after every redirect.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  if (request.method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void setProxy(CURL* handle) {
  const std::string proxy = proxyVariable();
  const std::string direct = directHosts(noProxyVariable());
  // An empty proxy text turns off curl's own reading of the environment, which knows only the
  // lower-case http_proxy.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, direct.c_str());
}

// The limits of the request: all of it, or the head and then the silences between body bytes.
void setTimeLimit(CURL* handle, HttpTimeLimit kind, Transfer& transfer) {
  const long limit = static_cast<long>(httpTimeout().count());
  if (kind == HttpTimeLimit::wholeRequest) {
    // Curl's overall time-out runs from the start of the transfer across all redirects.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit);
  } else {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit);
    transfer.lastByteAt = Clock::now();
    transfer.headDeadline = transfer.lastByteAt + httpTimeout();
    transfer.silenceLimit = httpTimeout();
  }
  // The progress callback keeps the limits after the head, and beats the request's heartbeat.
  if (kind == HttpTimeLimit::headThenSilence || transfer.request->heartbeat) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
}

std::string headLateText() {
  return "Operation timed out after " + std::to_string(httpTimeout().count()) +
         " milliseconds waiting for the reply head";
}

std::string silenceText() {
  return "Operation timed out: no byte received for " + std::to_string(httpTimeout().count()) +
         " milliseconds";
}

}  // namespace

Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink,
                           const HeadSink& onHead) {
  const Result<CURL*> kept = keptHandle();
  if (!kept.ok()) return kept.error;
  CURL* handle = kept.value;
  // A reset forgets the last request's options but keeps the open connections.
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.handle = handle;
  transfer.request = &request;
  transfer.sink = &sink;
  transfer.onHead = &onHead;
  if (const std::optional<HttpOrigin> origin = originOf(request.url.c_str())) {
    transfer.origin = *origin;
  }
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = headerList(request);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                   request.offersCompression ? "gzip" : "identity");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // Curl turns a POST into a body-less GET after 301, 302 and 303 and repeats it after 307 and
  // 308; it counts the redirects it has followed and fails at the one past the limit.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
  setTimeLimit(handle, request.timeLimit, transfer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  // Curl receives into a buffer of this size; its default of 16 KiB makes a big body tens of
  // thousands of receives and polls.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(httpBodyPieceLimit));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, beforeEachRequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  setTrust(handle);
  setProxy(handle);
  setMethod(handle, request);

  const CURLcode outcome = curl_easy_perform(handle);
  curl_slist_free_all(headers);

  HttpReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (outcome == CURLE_OK) return reply;
  if (transfer.headTooLarge) return failure(headTooLargeText, ErrorKind::replyTooLarge);
  if (transfer.headLate) return failure(headLateText());
  if (transfer.silent) {
    reply.status = transfer.headStatus;
    reply.bodyError = failure(silenceText());
    return reply;
  }
  if (!transfer.redirectRefused.ok()) return transfer.redirectRefused;
  const std::string text = *errorText ? errorText : curl_easy_strerror(outcome);
  if (transfer.sinkStopped) {
    reply.bodyError = failure(stoppedByReceiver);
  } else if (finalHeadArrived(transfer)) {
    reply.bodyError = failure(text);
  } else {
    return failure(text);
  }
  reply.status = transfer.headStatus;
  return reply;
}
