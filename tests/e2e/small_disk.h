// A small tmpfs over a folder for one test, where the machine lets the test mount one.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

struct SmallDisk {
  std::string path;
  bool mounted = false;

  SmallDisk(const std::string& at, size_t bytes) : path(at) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool makeReadOnly() const {
    return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Takes every free byte with a file of its own.
  void fillUp(const std::string& filler) const {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(1 << 16, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (write(fd, block.data(), size) > 0) {
      }
    }
    close(fd);
  }
};
