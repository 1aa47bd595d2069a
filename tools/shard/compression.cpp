/*
 * Reads Accept-Encoding values and wraps zlib for gzip in both directions. Each stream type hides
 * a z_stream behind a unique_ptr whose deleter runs deflateEnd or inflateEnd, so a stream that was
 * opened is always ended. Compression goes open, then feed any number of times, then a last feed
 * that closes the gzip member; gzipText runs that same path in one call. Unpacking goes open, then
 * feed, and the caller asks gunzipStreamFinished at the end to tell complete data from cut-off
 * data.
 */
#include "compression.h"

#include <zlib.h>

#include <cctype>
#include <optional>

namespace {

// Window bits 15 plus 16 selects the gzip wrapper instead of raw zlib.
constexpr int gzipWindowBits = 15 + 16;

// Only spaces and tabs are trimmed, and each byte is lower-cased on its own; blank text gives "".
std::string lowerTrimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  std::string result = text.substr(begin, end - begin + 1);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// "q=0", "q=0.0" and the like withdraw a coding; any other weight keeps it.
bool qualityIsZero(const std::string& parameters) {
  size_t start = 0;
  // The `<=` lets an empty last piece be visited; only the first q= parameter decides, e.g. "q=0"
  // gives weight "0" and true, "q=0.5" holds a '5' and gives false, and "q=" gives an empty weight
  // and false.
  while (start <= parameters.size()) {
    size_t semicolon = parameters.find(';', start);
    if (semicolon == std::string::npos) semicolon = parameters.size();
    std::string parameter = lowerTrimmed(parameters.substr(start, semicolon - start));
    if (parameter.rfind("q=", 0) == 0) {
      std::string weight = parameter.substr(2);
      return !weight.empty() && weight[0] == '0' &&
             weight.find_first_not_of("0.") == std::string::npos;
    }
    start = semicolon + 1;
  }
  return false;
}

}  // namespace

struct GzipStream {
  z_stream z{};
};

void GzipStreamClose::operator()(GzipStream* stream) const {
  deflateEnd(&stream->z);
  delete stream;
}

// A named gzip entry decides; "*" only stands for codings that the header does not name.
bool offersGzip(const std::string& acceptEncoding) {
  // named ORs every gzip or x-gzip entry, so "gzip;q=0, x-gzip" accepts; "br, *;q=0" leaves named
  // unset and the wildcard refuses; an empty header is one empty item that matches nothing, so
  // false.
  std::optional<bool> named;
  std::optional<bool> wildcard;
  size_t start = 0;
  while (start <= acceptEncoding.size()) {
    size_t comma = acceptEncoding.find(',', start);
    if (comma == std::string::npos) comma = acceptEncoding.size();
    std::string item = acceptEncoding.substr(start, comma - start);
    size_t semicolon = item.find(';');
    std::string coding = lowerTrimmed(item.substr(0, semicolon));
    // An item with no parameters is accepted outright.
    bool accepted = semicolon == std::string::npos || !qualityIsZero(item.substr(semicolon + 1));
    if (coding == "gzip" || coding == "x-gzip") named = named.value_or(false) || accepted;
    if (coding == "*") wildcard = accepted;
    start = comma + 1;
  }
  return named ? *named : wildcard.value_or(false);
}

GzipStreamPtr openGzipStream(GzipLevel level) {
  GzipStreamPtr stream(new GzipStream);
  // memLevel 8 and the default strategy stay the same for both levels; only the compression level
  // changes.
  const int zlibLevel = level == GzipLevel::fastest ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
  if (deflateInit2(&stream->z, zlibLevel, Z_DEFLATED, gzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    // The stream was never initialised, so it is freed without the deleter, which would call
    // deflateEnd on it.
    delete stream.release();
    return nullptr;
  }
  return stream;
}

Status gzipStreamFeed(GzipStream& stream, const char* input, size_t length, bool last,
                      std::string& output) {
  z_stream& z = stream.z;
  // zlib's next_in is not const, so the cast is needed for the type; deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  z.avail_in = static_cast<uInt>(length);
  char buffer[16384];
  int result = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_ERROR) return failure("gzip compression failed");
    output.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
  return std::nullopt;
}

// Integer form of "at most nine tenths": 1000 bytes packed to 900 gives 9000 <= 9000, so it saves;
// 901 gives 9010, so it does not.
bool compressionSaves(uint64_t originalSize, uint64_t compressedSize) {
  return compressedSize * 10 <= originalSize * 9;
}

Result<std::string> gzipText(const std::string& text) {
  // Uses the fastest level, and a single feed with last set yields one whole gzip member.
  GzipStreamPtr stream = openGzipStream();
  if (!stream) return failure("gzip unavailable");
  std::string output;
  if (Status error = gzipStreamFeed(*stream, text.data(), text.size(), true, output); !error.ok()) {
    return error;
  }
  return output;
}

struct GunzipStream {
  z_stream z{};
  // Set once inflate reports Z_STREAM_END; later feeds with more input then fail.
  bool finished = false;
};

void GunzipStreamClose::operator()(GunzipStream* stream) const {
  inflateEnd(&stream->z);
  delete stream;
}

GunzipStreamPtr openGunzipStream() {
  GunzipStreamPtr stream(new GunzipStream);
  // Window bits 15 + 16 accept only the gzip wrapper, so raw zlib or deflate data is rejected as
  // "not gzip data".
  if (inflateInit2(&stream->z, gzipWindowBits) != Z_OK) {
    delete stream.release();
    return nullptr;
  }
  return stream;
}

Status gunzipStreamFeed(GunzipStream& stream, const char* input, size_t length,
                        const std::function<void(const char* bytes, size_t length)>& consume) {
  z_stream& z = stream.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  z.avail_in = static_cast<uInt>(length);
  char buffer[16384];
  // Goes on while input is left or the last round filled the buffer: inflate may hold more
  // output than fitted.
  bool bufferFilled = false;
  // Runs while input remains, and also when the buffer filled last round and the member has not
  // ended, since inflate may hold back output that did not fit.
  while (z.avail_in > 0 || (bufferFilled && !stream.finished)) {
    // This also refuses a second gzip member joined after the first.
    if (stream.finished) return failure("bytes after the end of the gzip data");
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int result = inflate(&z, Z_NO_FLUSH);
    // With all input used and no progress possible, the call returns without error and keeps its
    // state for the next piece.
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;  // needs more input
    // Codes such as Z_DATA_ERROR land here.
    if (result != Z_OK && result != Z_STREAM_END) return failure("not gzip data");
    consume(buffer, sizeof buffer - z.avail_out);
    bufferFilled = z.avail_out == 0;
    stream.finished = result == Z_STREAM_END;
  }
  return std::nullopt;
}

// After the last piece, false means the data ended before the member did.
bool gunzipStreamFinished(const GunzipStream& stream) {
  return stream.finished;
}
