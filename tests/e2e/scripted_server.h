// A stand-in for the shard's HTTP service inside the test process, on 127.0.0.1, whose replies a
// test scripts: what the manifest says, what each file request gets, the answers to posted
// registrations, and faults on the way.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";  // a text type is sent gzip-compressed
  size_t cutAfter = std::string::npos;  // the connection is dropped after this many body bytes
  std::string location{};               // a Location header, for redirects
  std::chrono::milliseconds pausePerByte{0};  // the body sent a byte at a time, this far apart
  std::function<void()> beforeReply{};        // run as the request comes, before the reply is sent
};

// A request with a body, as it arrived.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

struct ScriptedServer {
  std::unique_ptr<httplib::Server> owned;  // plain HTTP, or HTTPS with a certificate
  httplib::Server& server;
  std::thread thread;
  int port = 0;
  std::mutex lock;
  std::map<std::string, ScriptedReply> replies;  // by path; anything else gets 404
  std::vector<std::string> requests;             // method and path of each request, in order
  std::vector<ReceivedRequest> received;         // every request in full, in order
  std::map<std::string, std::vector<ScriptedReply>> queued;  // by path, used up before replies
  bool gzipOffered = false;

  // HTTPS when given a PEM certificate and its key.
  explicit ScriptedServer(const std::string& certificate = "", const std::string& key = "");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void reply(const std::string& path, ScriptedReply scripted);
  // One reply for each coming request to the path, in order; replies take over after them.
  void replyInTurn(const std::string& path, std::vector<ScriptedReply> inOrder);
  std::vector<ReceivedRequest> receivedRequests();
  std::vector<std::string> seen();
};

// The SHA-256 digest text of the bytes.
std::string sha256Hex(const std::string& bytes);

struct PatchFile {
  std::string name;
  std::string content;
};

// A manifest listing the files with their true sizes and digests.
std::string manifestFor(const std::vector<PatchFile>& files);
