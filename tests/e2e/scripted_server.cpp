#include "scripted_server.h"

#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

namespace {

std::unique_ptr<httplib::Server> plainOrSecure(const std::string& certificate,
                                               const std::string& key) {
  // With an empty certificate the server speaks plain HTTP and the key is ignored.
  if (certificate.empty()) return std::make_unique<httplib::Server>();
  auto secure = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  if (!secure->is_valid()) throw std::runtime_error("cannot serve HTTPS with " + certificate);
  return secure;
}

}  // namespace

ScriptedServer::ScriptedServer(const std::string& certificate, const std::string& key)
    : owned(plainOrSecure(certificate, key)), server(*owned) {
  const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
    // The reply is copied out while the lock is held. beforeReply and the sending then run without
    // the lock, so a hook can call reply() without deadlocking.
    ScriptedReply scripted;
    {
      std::lock_guard<std::mutex> guard(lock);
      requests.push_back(request.method + " " + request.path);
      received.push_back(
          {request.method, request.path, request.get_header_value("Content-Type"), request.body});
      if (request.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        gzipOffered = true;
      }
      // operator[] leaves an empty queue behind for paths that were never queued. Each request
      // uses up the front entry of the queue, ahead of any fixed reply.
      std::vector<ScriptedReply>& waiting = queued[request.path];
      const auto found = replies.find(request.path);
      if (!waiting.empty()) {
        scripted = waiting.front();
        waiting.erase(waiting.begin());
      } else if (found != replies.end()) {
        scripted = found->second;
      } else {
        response.status = 404;
        response.set_content("404 page not found", "text/plain");
        return;
      }
    }
    if (scripted.beforeReply) scripted.beforeReply();
    response.status = scripted.status;
    if (!scripted.location.empty()) response.set_header("Location", scripted.location);
    if (scripted.pausePerByte.count() > 0) {
      const std::string body = scripted.body;
      const std::chrono::milliseconds pause = scripted.pausePerByte;
      response.set_content_provider(
          body.size(), scripted.contentType.c_str(),
          [this, body, pause](size_t offset, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(pause);
            return server.is_running() && sink.write(body.data() + offset, 1);
          });
      return;
    }
    if (scripted.cutAfter == std::string::npos) {
      response.set_content(scripted.body, scripted.contentType.c_str());
      return;
    }
    // Announces the whole length, sends the first part, then drops the connection.
    const std::string body = scripted.body;
    const size_t cut = scripted.cutAfter;
    response.set_content_provider(body.size(), scripted.contentType.c_str(),
                                  [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                    // For a 1000-byte body cut at 400, the first call writes bytes
                                    // 0 to 399. The next call, at offset 400, returns false, so
                                    // the connection ends short of the 1000 bytes that were
                                    // announced.
                                    if (offset >= cut) return false;
                                    sink.write(body.data() + offset, cut - offset);
                                    return true;
                                  });
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread = std::thread([this] { server.listen_after_bind(); });
  // A stop before the accept loop runs would be lost and leave the loop running for good.
  for (int waited = 0; !server.is_running() && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedServer::~ScriptedServer() {
  // The stop has to come before the join, because listen_after_bind only returns once the server
  // is stopped.
  server.stop();
  thread.join();
}

void ScriptedServer::reply(const std::string& path, ScriptedReply scripted) {
  std::lock_guard<std::mutex> guard(lock);
  replies[path] = std::move(scripted);
}

void ScriptedServer::replyInTurn(const std::string& path, std::vector<ScriptedReply> inOrder) {
  std::lock_guard<std::mutex> guard(lock);
  // A new list replaces whatever is left of the earlier one for that path.
  queued[path] = std::move(inOrder);
}

std::vector<ReceivedRequest> ScriptedServer::receivedRequests() {
  std::lock_guard<std::mutex> guard(lock);
  return received;
}

std::vector<std::string> ScriptedServer::seen() {
  std::lock_guard<std::mutex> guard(lock);
  return requests;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits, high nibble first, so 0xA3 becomes "a3".
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

std::string manifestFor(const std::vector<PatchFile>& files) {
  std::string json = "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) json += ",";
    // The size is the byte count of the content, and the digest is taken over those same bytes.
    json += "{\"name\":\"" + files[i].name +
            "\",\"size\":" + std::to_string(files[i].content.size()) + ",\"sha256\":\"" +
            sha256Hex(files[i].content) + "\"}";
  }
  return json + "]}";
}
