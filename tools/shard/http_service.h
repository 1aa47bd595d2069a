// The service's HTTP front end for clients on the internet, on libmicrohttpd: every connection
// is served by a few event-driven threads, so slow or idle connections hold only their socket and
// a small buffer, never a worker; a request head is bounded in size and in time as a whole; a
// client address has a bounded number of connections; bodies are bounded by the bytes read.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http_routes.h"

struct HttpServiceSetup {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // 0 picks a free one
  // PEM texts; HTTPS only when both are given.
  std::string tlsCertificate;
  std::string tlsKey;
  int connectionsPerAddress = 16;
  bool log = false;
};

// The limits, fixed for every service, and what the tests hold it to.
constexpr size_t largestRequestHead = 64 * 1024;  // more is answered 431
constexpr int requestHeadSeconds = 10;            // from connect or the last reply to the head
constexpr size_t largestRequestBody = 1 << 20;    // more is answered 413
constexpr unsigned silentConnectionSeconds = 30;  // nothing sent or read for that long

struct HttpService;
struct HttpServiceStop {
  void operator()(HttpService* service) const;
};
using HttpServicePtr = std::unique_ptr<HttpService, HttpServiceStop>;

// Reads a certificate (or chain) and its private key; an error when either cannot be read or the
// key is not the certificate's.
Result<std::pair<std::string, std::string>> readTlsPair(const std::string& certificatePath,
                                                        const std::string& keyPath);

// Listens and serves the routes until the result is released. The error says only that it could
// not listen; the routes are read, never copied, and must outlive the service.
Result<HttpServicePtr> startHttpService(const HttpRoutes& routes, const HttpServiceSetup& setup);

int listeningPort(const HttpService& service);
