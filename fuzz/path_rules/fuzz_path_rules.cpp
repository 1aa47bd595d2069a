// The lexical path rules in both styles. The input is cut at the first NUL byte into a path and
// a file name.
#include "base/path_rules.h"
#include "fuzz_support.h"

namespace {

bool isPlainName(const std::string& name, PathStyle style) {
  const char* const special = style == PathStyle::windows ? "/\\:" : "/";
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(special) == std::string::npos;
}

void check(const std::string& path, const std::string& name, PathStyle style) {
  const std::string clean = cleanPath(path, style);
  require(cleanPath(clean, style) == clean, "cleaning a clean path changes nothing", clean);
  const std::string parent = parentFolder(path, style);
  require(cleanPath(parent, style) == parent, "a parent folder is clean", parent);
  if (isPlainName(name, style)) {
    const std::string joined = joinPathWith(style, {clean, name});
    const std::string folder = parentFolder(joined, style);
    // A share's root is written both with and without its final separator.
    const bool shareRoot =
        style == PathStyle::windows && clean.rfind("\\\\", 0) == 0 && folder == clean + "\\";
    require(folder == clean || shareRoot, "a name joined to a folder lies in that folder", joined);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = inputText(data, size);
  const size_t cut = input.find('\0');
  const std::string path(input.substr(0, cut));
  const std::string name(cut == std::string_view::npos ? "" : input.substr(cut + 1));
  check(path, name, PathStyle::windows);
  check(path, name, PathStyle::posix);
  return 0;
}
