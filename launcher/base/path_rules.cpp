#include "base/path_rules.h"

namespace {

char separatorOf(PathStyle style) {
  return style == PathStyle::windows ? '\\' : '/';
}

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool isDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of a leading "C:" or "\\host\share"; zero in the POSIX style.
size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::windows || path.size() < 2) return 0;
  if (path[1] == ':' && isDriveLetter(path[0])) return 2;
  const size_t size = path.size();
  if (size < 5 || !isSeparator(path[0], style) || !isSeparator(path[1], style) ||
      isSeparator(path[2], style) || path[2] == '.') {
    return 0;
  }
  for (size_t n = 3; n < size - 1; ++n) {
    if (!isSeparator(path[n], style)) continue;
    ++n;
    if (isSeparator(path[n], style) || path[n] == '.') return 0;
    while (n < size && !isSeparator(path[n], style)) ++n;
    return n;
  }
  return 0;
}

std::string withNativeSeparators(std::string text, PathStyle style) {
  if (style == PathStyle::windows) {
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
  }
  return text;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = separatorOf(style);
  const size_t volume = volumeLength(path, style);
  const std::string prefix = withNativeSeparators(std::string(path.substr(0, volume)), style);
  const std::string_view rest = path.substr(volume);
  if (rest.empty()) {
    // A bare "\\host\share" stays as it is; a bare drive means its current folder.
    if (volume > 2) return prefix;
    return prefix + ".";
  }

  const bool rooted = isSeparator(rest[0], style);
  std::string out;
  size_t dotdotFloor = 0;  // elements before this offset cannot be removed by ".."
  if (rooted) {
    out.push_back(sep);
    dotdotFloor = 1;
  }
  const size_t n = rest.size();
  size_t r = 0;
  while (r < n) {
    const bool atEnd1 = r + 1 == n || isSeparator(rest[r + 1], style);
    if (isSeparator(rest[r], style)) {
      ++r;
    } else if (rest[r] == '.' && atEnd1) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' &&
               (r + 2 == n || isSeparator(rest[r + 2], style))) {
      r += 2;
      if (out.size() > dotdotFloor) {
        size_t w = out.size() - 1;
        while (w > dotdotFloor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdotFloor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (r < n && !isSeparator(rest[r], style)) out.push_back(rest[r++]);
    }
  }
  if (out.empty()) out = ".";
  // A relative path whose first element reads as a drive ("a\..\C:") would name that drive.
  if (volume == 0 && volumeLength(out, style) > 0) out = std::string(".") + sep + out;
  return prefix + out;
}

std::string joinPathWith(PathStyle style, std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool first = true;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    // A first element that is a bare drive ("C:") names that drive's current folder, so the
    // next element follows it directly rather than after a root separator.
    const bool bareDrive = style == PathStyle::windows && joined.size() == 2 && joined[1] == ':' &&
                           isDriveLetter(joined[0]);
    if (!first && !bareDrive) joined.push_back(separatorOf(style));
    joined += element;
    first = false;
  }
  if (joined.empty()) return "";
  return cleanPath(joined, style);
}

std::string parentFolder(std::string_view path, PathStyle style) {
  const size_t volume = volumeLength(path, style);
  size_t last = path.size();
  while (last > volume && !isSeparator(path[last - 1], style)) --last;
  // Cleaned with its volume: behind a drive, "\\a\b" is no share but a doubled separator.
  return cleanPath(path.substr(0, last), style);
}
