// What tells two states of a file apart without reading it: size, modification and change times
// to the nanosecond, device and inode. A file replaced by a rename gets a new inode even when a
// copy kept its size and time; a file rewritten in place with its modification time put back
// (cp --preserve=timestamps, rsync --inplace -t, touch -d) still gets a new change time, which
// no ordinary tool can set.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct FileIdentity {
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity& other) const {
    return size == other.size && mtimeSeconds == other.mtimeSeconds &&
           mtimeNanoseconds == other.mtimeNanoseconds && ctimeSeconds == other.ctimeSeconds &&
           ctimeNanoseconds == other.ctimeNanoseconds && device == other.device &&
           inode == other.inode;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
  // Modification times compared alone, for "made after" questions.
  bool modifiedBefore(const FileIdentity& other) const {
    return mtimeSeconds != other.mtimeSeconds ? mtimeSeconds < other.mtimeSeconds
                                              : mtimeNanoseconds < other.mtimeNanoseconds;
  }
};

inline FileIdentity identityOf(const struct stat& status) {
  FileIdentity identity;
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.mtimeSeconds = status.st_mtim.tv_sec;
  identity.mtimeNanoseconds = status.st_mtim.tv_nsec;
  identity.ctimeSeconds = status.st_ctim.tv_sec;
  identity.ctimeNanoseconds = status.st_ctim.tv_nsec;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return identity;
}
