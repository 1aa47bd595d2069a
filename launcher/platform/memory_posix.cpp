#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void prefaultForWriting(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = start & ~(pageSize - 1);
  const std::uintptr_t end = (start + bytes + pageSize - 1) & ~(pageSize - 1);
  // A kernel before 5.14 refuses the advice, which only leaves the faults to come.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}
