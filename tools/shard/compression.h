// gzip for replies: the game files are compressed here, not by the HTTP library, because the
// library only compresses text types and would pick brotli whenever a client mentions it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

// True when an Accept-Encoding value lists gzip (or "*") without q=0.
bool offersGzip(const std::string& acceptEncoding);

Result<std::string> gzipText(const std::string& text);

struct GzipStream;
struct GzipStreamClose {
  void operator()(GzipStream* stream) const;
};
using GzipStreamPtr = std::unique_ptr<GzipStream, GzipStreamClose>;

enum class GzipLevel {
  fastest,  // replies compressed while they are sent
  standard  // copies made once and sent many times; zlib's default, as gzip(1) uses
};

GzipStreamPtr openGzipStream(GzipLevel level = GzipLevel::fastest);

// Compression pays for itself when it takes a tenth off: below that, the time spent packing
// and unpacking costs more than the bytes saved.
bool compressionSaves(uint64_t originalSize, uint64_t compressedSize);

// Appends the compressed form of the input to output; `last` ends the gzip member.
Status gzipStreamFeed(GzipStream& stream, const char* input, size_t length, bool last,
                      std::string& output);

// The content of a gzip copy, unpacked piece by piece so that a copy of a large file never sits
// in memory. One gzip member, as publish writes and servers send it.
struct GunzipStream;
struct GunzipStreamClose {
  void operator()(GunzipStream* stream) const;
};
using GunzipStreamPtr = std::unique_ptr<GunzipStream, GunzipStreamClose>;

GunzipStreamPtr openGunzipStream();

// Hands the unpacked bytes of this input to consume; an error for input that is not gzip, or
// that goes on past the end of the member. finished tells whether the member has ended.
Status gunzipStreamFeed(GunzipStream& stream, const char* input, size_t length,
                        const std::function<void(const char* bytes, size_t length)>& consume);
bool gunzipStreamFinished(const GunzipStream& stream);
