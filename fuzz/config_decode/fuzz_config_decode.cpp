// The configuration file over the defaults: whatever it held must read back unchanged once the
// launcher has written it.
#include "fuzz_support.h"
#include "local_state/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config decoded = defaultConfig();
  decodeConfig(inputText(data, size), decoded);
  const std::string written = encodeConfig(decoded);
  Config again;
  decodeConfig(written, again);
  require(again == decoded, "a decoded configuration reads back unchanged", written);
  return 0;
}
