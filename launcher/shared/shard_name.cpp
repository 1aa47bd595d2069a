#include "shared/shard_name.h"

// Only this file gets the setting, so that another shard's build compiles nothing else anew.
#ifndef EMBERHOLT_SHARD_NAME
#error "the build sets EMBERHOLT_SHARD_NAME"
#endif

const std::string_view shardName = EMBERHOLT_SHARD_NAME;

std::string spacedCapitals(std::string_view name) {
  std::string spaced;
  for (const char c : name) {
    if (!spaced.empty()) spaced.push_back(' ');
    // ASCII only: the locale must not decide what the banner shows.
    spaced.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return spaced;
}
