#include "patcher/progress.h"

#include <gtest/gtest.h>

#include "local_state/config.h"

namespace {

constexpr double MiB = 1024.0 * 1024.0;

TEST(ProgressText, ShowsWhatIsKnownInThePlayersLanguage) {
  const struct {
    bool english;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double rate;
    const char* text;
  } cases[] = {
      {true, static_cast<std::uint64_t>(37.5 * MiB), static_cast<std::uint64_t>(90 * MiB),
       2.1 * MiB, "  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left"},
      {false, static_cast<std::uint64_t>(37.5 * MiB), static_cast<std::uint64_t>(90 * MiB),
       2.1 * MiB, "  37.5 MiB av 90.0 MiB  41%  2.1 MiB/s  0:25 kvar"},
      // No total: neither percentage nor time left; no rate yet: none shown.
      {true, 1536, std::nullopt, 0, "  1.5 KiB"},
      {true, 1000, std::nullopt, 500, "  1000 B  500 B/s"},
      {true, 0, 3 * MiB, 0, "  0 B of 3.0 MiB  0%"},
      // Hours, and a whole that has come.
      {true, 0, 8.0 * 1024 * MiB, MiB, "  0 B of 8.0 GiB  0%  1.0 MiB/s  2:16:32 left"},
      {true, 5, 5, 10, "  5 B of 5 B  100%  10 B/s  0:00 left"},
      // More than the listed total, and an empty file.
      {true, 7, 5, 10, "  7 B of 5 B  100%  10 B/s  0:00 left"},
      {true, 0, 0, 0, "  0 B of 0 B  100%"},
  };
  const bool english = cfg.English;
  for (const auto& c : cases) {
    cfg.English = c.english;
    EXPECT_EQ(progressText(c.done, c.total, c.rate), c.text) << c.text;
  }
  cfg.English = english;
}

}  // namespace
