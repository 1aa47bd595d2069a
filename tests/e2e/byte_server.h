// A stand-in for the shard's file service on 127.0.0.1 that answers byte by byte, as a slow or
// broken line does: a head sent slowly or without end, a body cut off, held silent or trickled,
// a range honoured, ignored or answered wrongly. It counts the body bytes it sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How one request for a path is answered.
struct ByteAnswer {
  enum class Range { honoured, ignored, elsewhere, refused };
  Range range = Range::honoured;           // what a request with a Range header gets
  size_t dropAfter = std::string::npos;    // body bytes sent before the connection is dropped
  size_t silentAfter = std::string::npos;  // body bytes sent before the server falls silent,
  std::chrono::milliseconds silence{0};    // for this long, and then drops the connection
  double bytesPerSecond = 0;               // the body's pace; 0 for as fast as it goes
  double headBytesPerSecond = 0;           // the head's pace; 0 for at once
  size_t headPadding = 0;                  // bytes of extra header lines in the head
  bool endlessHead = false;                // header lines without end, as fast as they go
};

struct SeenRequest {
  std::string path;
  std::string range;  // the Range header's value, empty when there was none
};

struct ByteServer {
  int port = 0;
  int listener = -1;
  std::thread acceptor;
  std::vector<std::thread> connections;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> bodyBytesSent{0};
  std::mutex lock;
  std::map<std::string, std::string> contents;            // by path
  std::map<std::string, std::vector<ByteAnswer>> inTurn;  // by path, used up first
  std::map<std::string, ByteAnswer> answers;              // by path, after those
  std::vector<SeenRequest> requests;

  ByteServer();
  ~ByteServer();
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;

  // Serves the content at the path, each request answered as the next of the answers in turn,
  // then as the last answer (or plainly, when none is given).
  void serve(const std::string& path, const std::string& content,
             std::vector<ByteAnswer> answersInTurn = {});
  std::vector<SeenRequest> seen();
};
