#include "memory.h"

#include <cstdlib>

// Windows makes a page present at its first write, as before: it offers no advice of this kind for
// private memory.
void prefaultForWriting(void*, std::size_t) {}

char* allocateContentMemory(std::size_t size) {
  return static_cast<char*>(std::malloc(size));
}

void releaseContentMemory(char* memory, std::size_t) {
  std::free(memory);
}
