#include "memory.h"

// Windows makes a page present at its first write, as before: it offers no advice of this kind for
// private memory.
void prefaultForWriting(void*, std::size_t) {}
