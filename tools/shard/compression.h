// gzip for replies: the game files are compressed here, not by the HTTP library, because the
// library only compresses text types and would pick brotli whenever a client mentions it.
#pragma once

#include <memory>
#include <string>

#include "error.h"

// True when an Accept-Encoding value lists gzip (or "*") without q=0.
bool offersGzip(const std::string& acceptEncoding);

Result<std::string> gzipText(const std::string& text);

struct GzipStream;
struct GzipStreamClose {
  void operator()(GzipStream* stream) const;
};
using GzipStreamPtr = std::unique_ptr<GzipStream, GzipStreamClose>;

GzipStreamPtr openGzipStream();

// Appends the compressed form of the input to output; `last` ends the gzip member.
Status gzipStreamFeed(GzipStream& stream, const char* input, size_t length, bool last,
                      std::string& output);
