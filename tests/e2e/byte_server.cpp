/*
 * Runs an HTTP/1.1 server on a loopback port that the system picks. An acceptor thread starts one
 * thread per connection, and each of these reads one request head, logs it and answers it by the
 * script set with serve. The content maps and the request log are guarded by lock, while stopping
 * and bodyBytesSent are atomics used without it. The destructor sets stopping and shuts the
 * listener so that accept fails. It then joins the acceptor and every connection thread; paced,
 * silent and endless sends look at stopping between steps.
 */
#include "byte_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace {

constexpr auto tick = std::chrono::milliseconds(100);

// Writes all bytes; false once the peer is gone.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so
    // the caller sees false and the test process keeps running.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Sleeps for the time in ticks; false when the server stops meanwhile.
bool waitFor(const ByteServer& server, std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (server.stopping) return false;
    // Sleeps at most one tick, or less when the end is nearer, so stopping is checked about ten
    // times a second.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        tick, end - std::chrono::steady_clock::now()));
  }
  return !server.stopping;
}

// Sends the bytes at the pace given (0: at once), in one piece per tick.
bool sendPaced(ByteServer& server, int fd, std::string_view bytes, double perSecond,
               bool countAsBody) {
  // Each tick sends a tenth of the rate: 2000 bytes per second gives 200-byte pieces. Below 10
  // bytes per second the piece is still 1 byte, so the real pace is then 10 bytes per second.
  const size_t piece =
      perSecond > 0 ? std::max<size_t>(1, static_cast<size_t>(perSecond / 10)) : bytes.size();
  while (!bytes.empty()) {
    const std::string_view now = bytes.substr(0, piece);
    if (!sendAll(fd, now)) return false;
    if (countAsBody) server.bodyBytesSent += now.size();
    bytes.remove_prefix(now.size());
    // There is no wait after the last piece, so a paced body ends as soon as its bytes are out.
    if (perSecond > 0 && !bytes.empty() && !waitFor(server, tick)) return false;
  }
  return true;
}

// The request head, up to its blank line.
std::string readHead(int fd) {
  std::string head;
  char buffer[4096];
  // Stops at the blank line, at 64 KiB, or when the peer closes or fails. Bytes read past the
  // blank line are kept but not used.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  return head;
}

SeenRequest parseRequest(const std::string& head) {
  SeenRequest request;
  const size_t blank = head.find(' ');
  if (blank != std::string::npos) {
    // The path is the text between the first two blanks: "GET /a.bin HTTP/1.1" gives "/a.bin".
    request.path = head.substr(blank + 1, head.find(' ', blank + 1) - blank - 1);
  }
  for (size_t line = head.find("\r\n"); line != std::string::npos;
       line = head.find("\r\n", line + 2)) {
    const std::string_view rest = std::string_view(head).substr(line + 2);
    // Only the spellings "Range:" and "range:" are matched. The value runs to the end of its line,
    // with leading blanks removed.
    if (rest.substr(0, 6) == "Range:" || rest.substr(0, 6) == "range:") {
      const std::string_view value = rest.substr(6, rest.find("\r\n") - 6);
      request.range = std::string(value.substr(value.find_first_not_of(' ')));
    }
  }
  return request;
}

struct Reply {
  std::string status = "200 OK";
  std::vector<std::string> headers;
  std::string body;
};

// The reply that the content and the answer give to the request.
Reply replyFor(const std::string& content, const ByteAnswer& answer, const SeenRequest& seen) {
  Reply reply;
  const std::string total = std::to_string(content.size());
  size_t first = 0;
  // last starts at the final byte, which an open range "bytes=FIRST-" keeps.
  size_t last = content.empty() ? 0 : content.size() - 1;  // "bytes=FIRST-LAST" or "bytes=FIRST-"
  const bool ranged = !seen.range.empty() && seen.range.rfind("bytes=", 0) == 0;
  if (ranged) {
    first = std::stoull(seen.range.substr(6));
    const size_t dash = seen.range.find('-');
    if (dash != std::string::npos && dash + 1 < seen.range.size()) {
      // A LAST past the content is cut to the final byte: "bytes=5-999" on 10 bytes gives 5-9.
      last = std::min(last, static_cast<size_t>(std::stoull(seen.range.substr(dash + 1))));
    }
  }
  const bool outside = first >= content.size();
  using Range = ByteAnswer::Range;
  // refused answers 416 to every ranged request, while honoured answers 416 only when FIRST is at
  // or past the end.
  if (ranged && (answer.range == Range::refused || (answer.range == Range::honoured && outside))) {
    reply.status = "416 Range Not Satisfiable";
    reply.headers.push_back("Content-Range: bytes */" + total);
  } else if (ranged && answer.range != Range::ignored) {
    // elsewhere sends from half the asked offset to the end and says so in Content-Range:
    // "bytes=8-" on 20 bytes gives "bytes 4-19/20".
    if (answer.range == Range::elsewhere) first = first / 2;
    reply.status = "206 Partial Content";
    if (answer.range == Range::elsewhere) last = content.size() - 1;
    reply.body = content.substr(first, last >= first ? last - first + 1 : 0);
    reply.headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(last) + "/" + total);
  } else {
    // A request without a usable Range header, or one met by ignored, gets the whole content with
    // 200.
    reply.body = content;
  }
  reply.headers.push_back("Content-Length: " + std::to_string(reply.body.size()));
  return reply;
}

std::string headText(const Reply& reply, size_t padding) {
  std::string head = "HTTP/1.1 " + reply.status + "\r\nContent-Type: application/octet-stream\r\n";
  for (const std::string& header : reply.headers) head += header + "\r\n";
  // Padding lines of about 95 bytes are added until the head reaches the padding size. The head
  // may therefore pass it by up to one line, plus the closing lines.
  for (size_t i = 0; head.size() < padding; ++i) {
    head += "X-Padding-" + std::to_string(i) + ": " + std::string(80, 'p') + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

void sendEndlessHead(ByteServer& server, int fd) {
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "X-Again: " + std::string(40, 'a') + "\r\n";
    return text;
  }();
  // Repeats the same 100 header lines, never a blank line, until the peer is gone or the server
  // stops.
  while (!server.stopping && sendAll(fd, lines)) {
  }
}

void answer(ByteServer& server, int fd) {
  const SeenRequest seen = parseRequest(readHead(fd));
  std::string content;
  ByteAnswer scripted;
  bool known = false;
  {
    // The request is logged and the next in-turn answer taken under the lock, so connections
    // running at once each take a different answer.
    std::lock_guard<std::mutex> held(server.lock);
    server.requests.push_back(seen);
    known = server.contents.count(seen.path) > 0;
    if (known) {
      content = server.contents[seen.path];
      std::vector<ByteAnswer>& waiting = server.inTurn[seen.path];
      if (!waiting.empty()) {
        scripted = waiting.front();
        waiting.erase(waiting.begin());
      } else {
        scripted = server.answers[seen.path];
      }
    }
  }
  // A path never given to serve gets a fixed 404.
  if (!known) {
    sendAll(fd,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    return;
  }
  if (scripted.endlessHead) return sendEndlessHead(server, fd);
  const Reply reply = replyFor(content, scripted, seen);
  if (!sendPaced(server, fd, headText(reply, scripted.headPadding), scripted.headBytesPerSecond,
                 false)) {
    return;
  }
  const std::string_view body = reply.body;
  // The body goes out only up to the smaller cut. After a dropAfter cut the connection closes at
  // once; after a silentAfter cut inside the body it first stays silent for silence.
  const size_t cut = std::min(scripted.dropAfter, scripted.silentAfter);
  if (!sendPaced(server, fd, body.substr(0, cut), scripted.bytesPerSecond, true)) return;
  if (scripted.silentAfter < body.size()) waitFor(server, scripted.silence);
}

void serveConnection(ByteServer& server, int fd) {
  // After the answer the write side is shut and the socket closed. Every reply says Connection:
  // close, so the end of the stream is what ends the body.
  answer(server, fd);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

ByteServer::ByteServer() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed port lets the system choose one, and getsockname reads the chosen port back.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  acceptor = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes accept fail. A connection accepted just as stopping is set
      // is closed without an answer.
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard<std::mutex> held(lock);
      // Connection threads are kept, not detached, so the destructor can join them.
      connections.emplace_back(serveConnection, std::ref(*this), fd);
    }
  });
}

ByteServer::~ByteServer() {
  stopping = true;
  ::shutdown(listener, SHUT_RDWR);
  // The acceptor is joined before the listener is closed, so accept never runs on a closed
  // descriptor.
  acceptor.join();
  ::close(listener);
  for (std::thread& connection : connections) connection.join();
}

void ByteServer::serve(const std::string& path, const std::string& content,
                       std::vector<ByteAnswer> answersInTurn) {
  std::lock_guard<std::mutex> held(lock);
  contents[path] = content;
  // The last in-turn answer also becomes the standing answer once the list is used up. When none
  // is given, a default ByteAnswer honours ranges at full speed.
  answers[path] = answersInTurn.empty() ? ByteAnswer{} : answersInTurn.back();
  inTurn[path] = std::move(answersInTurn);
}

std::vector<SeenRequest> ByteServer::seen() {
  std::lock_guard<std::mutex> held(lock);
  return requests;
}
