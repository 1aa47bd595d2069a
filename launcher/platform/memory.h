// Memory that the caller is about to fill, and memory for a file's whole content.
#pragma once

#include <cstddef>

// Makes the pages that hold these bytes of the caller's memory present and writable at once,
// where the system can: in one call rather than one page fault at the first write to each, which
// on some virtual machines costs ten times as much per page. The content stays as it is; without
// the means, or on any failure, the pages come at their first write as before.
void prefaultForWriting(void* data, std::size_t bytes);

// Room for count elements, its pages made present at once: for a vector about to be filled.
template <typename Vector>
void reserveWithPages(Vector& elements, std::size_t count) {
  elements.reserve(count);
  prefaultForWriting(elements.data(), count * sizeof(typename Vector::value_type));
}

// Memory for a file's content, given back by releaseContentMemory with the same size; null when
// there is none. Natively big contents get memory aligned for large pages, which the system may
// back with a few of them where small pages take a fault for every 4 KiB.
char* allocateContentMemory(std::size_t size);
void releaseContentMemory(char* memory, std::size_t size);
