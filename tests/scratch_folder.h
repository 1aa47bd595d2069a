// A fresh folder under the system's temporary folder for one test, removed with everything in it
// afterwards; it works the same natively and under Wine.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/files.h"

struct ScratchFolder {
  std::filesystem::path folder;

  explicit ScratchFolder(const std::string& name = "scratch") {
    std::random_device random;
    folder = std::filesystem::temp_directory_path() /
             ("emberholt-unit-" + std::to_string(random()) + "-" + name);
    std::filesystem::create_directories(folder);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder, or a name in it, as the launcher's own functions take it.
  std::string path() const { return folder.string(); }
  std::string path(const std::string& name) const { return joinPath({folder.string(), name}); }
};

inline std::string readBytes(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}
