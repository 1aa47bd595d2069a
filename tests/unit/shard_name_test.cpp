// The banner spells the shard's name out in capitals.
#include <gtest/gtest.h>

#include "shared/shard_name.h"

namespace {

TEST(ShardName, BannerSpellsTheNameOutInCapitals) {
  const struct {
    const char* name;
    const char* spelled;
  } cases[] = {
      {"Emberholt", "E M B E R H O L T"},
      {"x", "X"},
      // A blank stays a character of its own, so words stand three blanks apart.
      {"Ash Vale", "A S H   V A L E"},
      // Only the letters a to z change; the rest of ASCII stays as it is.
      {"uo-2 {z}", "U O - 2   { Z }"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spacedCapitals(c.name), c.spelled) << c.name;
}

}  // namespace
