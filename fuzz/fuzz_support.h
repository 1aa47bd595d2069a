// What every fuzz target shares: the input as text, and a broken property as a crash that
// libFuzzer records with the input that caused it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void propertyBroken(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail) {
  if (!holds) propertyBroken(property, detail);
}

// The input cut at each NUL byte: NUL separates, since no C string can hold one.
inline std::vector<std::string> nulSeparatedParts(std::string_view input) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A fresh folder for the files a target works on, removed when the run ends. Memory-backed where
// the system has such a folder: a disk would make each rewritten file cost a flush.
inline std::string scratchFolder(const char* purpose) {
  static std::vector<std::string> made;
  const std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string folder = parent + "/emberholt-fuzz-" + purpose + "-XXXXXX";
  if (!mkdtemp(folder.data())) propertyBroken("a scratch folder can be made", folder);
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& each : made) std::filesystem::remove_all(each, ignored);
    });
  }
  made.push_back(folder);
  return folder;
}
