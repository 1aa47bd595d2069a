// What the patcher and the registration share about the shard's HTTP service: its addresses,
// digest texts, and replies small enough to read whole.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/platform.h"

// "http://" host ":" port and the path (which begins with "/"), from cfg's Server and APIPort.
std::string serviceURL(std::string_view path);

// 64 lower-case hexadecimal digits, two per byte, high half first.
std::string digestText(const std::array<unsigned char, 32>& digest);

// The digest text of the SHA-256 of the bytes.
std::string sha256Text(std::string_view bytes);

struct HttpWholeReply {
  long status = 0;
  std::string body;
  Status bodyError;  // the head arrived but the body could not be read to its end
};

// httpSend with the body gathered in memory; the error is httpSend's.
Result<HttpWholeReply> httpFetch(const HttpRequest& request);
