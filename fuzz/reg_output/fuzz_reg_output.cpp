// The listing of reg: the hand-written matcher agrees with the regular expression it stands for.
#include <regex>

#include "accounts/registration.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing(inputText(data, size));
  static const std::regex pattern(
      "MachineGuid[ \\t\\n\\f\\r]+REG_SZ[ \\t\\n\\f\\r]+([^ \\t\\n\\f\\r]+)");
  std::smatch match;
  std::optional<std::string> expected;
  if (std::regex_search(listing, match, pattern)) expected = match[1].str();
  const std::optional<std::string> found = findMachineGuid(listing);
  require(found == expected, "the matcher finds what the regular expression finds",
          found ? *found : std::string("(nothing)"));
  return 0;
}
