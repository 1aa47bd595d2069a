// What files.cpp gives the two file backends to build on. Only files*.cpp include this.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"

// replaceKeepingOld's way where the system's one call is refused before it changed anything: the
// target aside and the replacement into its name, two steps between which the target's name holds
// nothing; the target put back when the second fails.
Status replaceInTwoSteps(const std::string& replacement, const std::string& target,
                         const std::string& backup);

Status tooLargeError(const std::string& path, std::size_t limit);
// Room for the content of a file that said it holds size bytes: one byte more, so that the read
// that finds the end needs no more memory. An error, before anything is read, for a size past
// the limit.
Status reserveContentFor(FileContent& content, std::uint64_t size, std::size_t limit,
                         const std::string& path);

// Reads the rest of an open file into the content with read(into, most), which gives the number
// of bytes read (none at the end) or the error; more room as it is filled. An error once the
// content passes limit.
template <typename Read>
Status readRestInto(FileContent& content, std::size_t limit, const std::string& path, Read read) {
  for (;;) {
    if (content.room() == 0) {
      const std::size_t held = content.text().size();
      if (held > limit) return tooLargeError(path, limit);
      // Never more than a byte past the limit, which is enough to see it passed.
      const std::size_t more = std::max<std::size_t>(held / 2, 1 << 16);
      if (!content.reserve(std::min(held + more, limit + 1))) {
        return failure("no memory for " + path);
      }
    }
    const Result<std::size_t> got = read(content.end(), content.room());
    if (!got.ok()) return got.error;
    if (got.value == 0) break;
    content.grew(got.value);
  }
  if (content.text().size() > limit) return tooLargeError(path, limit);
  return std::nullopt;
}
