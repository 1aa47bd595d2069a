// The HTTP client over libcurl.
#include <strings.h>

#include <curl/curl.h>

#include <cstdlib>

#include "../url_rules.h"
#include "http_backend.h"

namespace {

// One easy handle for the whole run: curl keeps its connections (and name cache) in it.
CURL* keptEasyHandle = nullptr;

// What the callbacks of one request see. Curl reports the heads of redirects and interim replies
// too; the last head seen tells whether the final reply had begun when a transfer failed.
struct Transfer {
  const BodySink* sink = nullptr;
  bool sinkStopped = false;
  long headStatus = 0;
  bool headHasLocation = false;
  bool headEnded = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    const size_t blank = line.find(' ');
    transfer.headStatus = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    transfer.headHasLocation = false;
    transfer.headEnded = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer.headEnded = true;
  } else if (startsWithNoCase(line, "location:")) {
    transfer.headHasLocation = true;
  }
  return size * count;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  if (!(*transfer.sink)(std::string_view(data, size * count))) {
    transfer.sinkStopped = true;
    return 0;  // anything short of the piece's size makes curl end the transfer
  }
  return size * count;
}

// Whether the last head seen belongs to the reply that the caller receives, rather than to an
// interim reply or a redirect that curl follows (any 3xx with a Location).
bool finalHeadArrived(const Transfer& transfer) {
  if (!transfer.headEnded || transfer.headStatus < 200) return false;
  const bool followed =
      transfer.headStatus >= 300 && transfer.headStatus < 400 && transfer.headHasLocation;
  return !followed;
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

}  // namespace

Result<HttpReply> httpSend(const HttpRequest& request, const BodySink& sink) {
  const Result<CURL*> kept = keptHandle();
  if (!kept.ok()) return kept.error;
  CURL* handle = kept.value;
  // A reset forgets the last request's options but keeps the open connections.
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.sink = &sink;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = headerList(request);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // Curl turns a POST into a body-less GET after 301, 302 and 303 and repeats it after 307 and
  // 308; it counts the redirects it has followed and fails at the one past the limit.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
  // Curl's overall time-out runs from the start of the transfer across all redirects.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(httpTimeout().count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  setProxy(handle);
  setMethod(handle, request);

  const CURLcode outcome = curl_easy_perform(handle);
  curl_slist_free_all(headers);

  HttpReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (outcome == CURLE_OK) return reply;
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
