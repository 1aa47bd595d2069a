/*
 * Builds repeatable test inputs and checks results with outside tools: zlib's inflate for gzip
 * output, and shell commands run through popen or system for sha256sum and openssl. Each path is
 * wrapped in single quotes inside the command, so a path holding a quote breaks it. Failures come
 * back as a bracketed text, an empty map or false, never as exceptions.
 */
#include "sample_data.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

std::string gunzip(const std::string& packed) {
  z_stream z{};
  // Window bits 15 plus 16 make inflate expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflate init failed>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  // Any result other than Z_OK ends the loop, including Z_BUF_ERROR when truncated input runs out.
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

std::string sampleBytes(size_t count, unsigned below) {
  std::string bytes(count, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The state's top 16 bits, times below and shifted down 16, fall in 0 to below-1; for example
    // 0xffff times 192, shifted, gives 191.
    byte = static_cast<char>(((state >> 16) & 0xffff) * below >> 16);
  }
  return bytes;
}

std::string sampleText(size_t count) {
  std::string text;
  for (int line = 0; text.size() < count; ++line) {
    text += "line " + std::to_string(line) + " of the sample text\n";
  }
  // Cuts the last line mid-way so the size is exactly count.
  text.resize(count);
  return text;
}

std::map<std::string, std::string> sha256sumOf(const std::string& folder,
                                               const std::vector<std::string>& names) {
  std::string command = "cd '" + folder + "' && sha256sum";
  for (const std::string& name : names) command += " '" + name + "'";
  std::map<std::string, std::string> digests;
  FILE* output = ::popen(command.c_str(), "r");
  if (!output) return digests;
  char line[1024];
  while (std::fgets(line, sizeof line, output)) {
    std::string text(line);
    text.erase(text.find_last_not_of("\n") + 1);
    // A sha256sum line is 64 hex digits, two separator characters, then the name, which therefore
    // starts at offset 66.
    digests[text.substr(66)] = text.substr(0, 64);
  }
  ::pclose(output);
  return digests;
}

bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool makeKeyPair(const std::string& stem, const std::string& curve) {
  return succeeds("openssl ecparam -genkey -noout -name " + curve + " -out '" + stem +
                  "-key.pem'") &&
         succeeds("openssl ec -in '" + stem + "-key.pem' -pubout -out '" + stem + ".pem'");
}

bool opensslVerifies(const std::string& publicKey, const std::string& signatureFile,
                     const std::string& file) {
  return succeeds("openssl dgst -sha256 -verify '" + publicKey + "' -signature '" + signatureFile +
                  "' '" + file + "'");
}
