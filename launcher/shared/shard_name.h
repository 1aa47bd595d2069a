// The shard's name, a build setting: the banner, the good-luck line, ClassicUO's server list and
// the console window's title show it.
#pragma once

#include <string>
#include <string_view>

extern const std::string_view shardName;

// The name as the banner spells it out: in capitals, one blank between each two characters
// ("Emberholt" gives "E M B E R H O L T").
std::string spacedCapitals(std::string_view name);
