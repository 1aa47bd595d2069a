#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

void prefaultForWriting(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = start & ~(pageSize - 1);
  const std::uintptr_t end = (start + bytes + pageSize - 1) & ~(pageSize - 1);
  // A kernel before 5.14 refuses the advice, which only leaves the faults to come.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

namespace {

// The size of the large pages that the system may back memory with, and the size from which
// content memory asks for them.
constexpr std::size_t largePage = 2 << 20;

std::size_t roundedUp(std::size_t size, std::size_t step) {
  return (size + step - 1) / step * step;
}

}  // namespace

char* allocateContentMemory(std::size_t size) {
  if (size < largePage) return static_cast<char*>(std::malloc(size));
  // Aligned to a large page and a whole number of them, so that the system can back all of it
  // with large pages: a few faults where small pages take one for every 4 KiB.
  const std::size_t mapped = roundedUp(size, largePage) + largePage;
  void* reserved =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t aligned = roundedUp(start, largePage);
  const std::size_t head = aligned - start;
  if (head > 0) munmap(reserved, head);
  const std::size_t kept = roundedUp(size, largePage);
  if (mapped - head > kept) munmap(reinterpret_cast<void*>(aligned + kept), mapped - head - kept);
  // Only advice: without it the memory is the same, in small pages.
  madvise(reinterpret_cast<void*>(aligned), kept, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void releaseContentMemory(char* memory, std::size_t size) {
  if (size < largePage) {
    std::free(memory);
  } else {
    munmap(memory, roundedUp(size, largePage));
  }
}
