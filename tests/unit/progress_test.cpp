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

// A download of the third of forty files, in the middle of the whole update.
ProgressView thirdOfForty() {
  ProgressView view;
  view.done = static_cast<std::uint64_t>(37.5 * MiB);
  view.total = static_cast<std::uint64_t>(90 * MiB);
  view.bytesPerSecond = 2.1 * MiB;
  view.file = 3;
  view.files = 40;
  view.updateDone = static_cast<std::uint64_t>(210.3 * MiB);
  view.updateTotal = static_cast<std::uint64_t>(890 * MiB);
  view.updateBytesPerSecond = 2.7 * MiB;
  return view;
}

// A file assembled from blocks says first what the old file gives and what is fetched; that goes
// with the percentage when the line is narrow, after the rate.
TEST(ProgressText, AssemblyFromBlocksSaysWhatIsReusedAndFetched) {
  ProgressView view;
  view.done = static_cast<std::uint64_t>(128 * MiB);
  view.total = static_cast<std::uint64_t>(256 * MiB);
  view.reuse = BlockReuse{static_cast<std::uint64_t>(255.9 * MiB), 24 * 1024};
  const bool english = cfg.English;
  cfg.English = true;
  EXPECT_EQ(progressText(view),
            "  reusing 255.9 MiB, fetching 24.0 KiB  128.0 MiB of 256.0 MiB  50%");
  EXPECT_EQ(progressText(view, 40), "  128.0 MiB of 256.0 MiB  50%");
  cfg.English = false;
  EXPECT_EQ(progressText(view),
            "  ateranvander 255.9 MiB, hamtar 24.0 KiB  128.0 MiB av 256.0 MiB  50%");
  cfg.English = english;
}

TEST(ProgressText, ShortensItsPartsInAFixedOrderToFitTheRoom) {
  const std::string whole =
      "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left  total 210.3 MiB of "
      "890.0 MiB  4:12 left";
  const struct {
    size_t room;
    const char* text;
  } cases[] = {
      {SIZE_MAX, whole.c_str()},
      {whole.size(), whole.c_str()},
      // The update's time left goes first, then its total, the rate, the file's time left,
      // "file N of M", the percentage; the bytes are cut last.
      {whole.size() - 1,
       "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left  total "
       "210.3 MiB of 890.0 MiB"},
      {79, "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  2.1 MiB/s  0:25 left"},
      {52, "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  0:25 left"},
      {41, "  file 3 of 40  37.5 MiB of 90.0 MiB  41%"},
      {39, "  37.5 MiB of 90.0 MiB  41%"},
      {30, "  37.5 MiB of 90.0 MiB  41%"},
      {25, "  37.5 MiB of 90.0 MiB"},
      {10, "  37.5 MiB"},
      {8, "  37.5 M"},
      {0, ""},
  };
  const bool english = cfg.English;
  cfg.English = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const std::string text = progressText(thirdOfForty(), c.room);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text.size(), c.room);
  }
  cfg.English = english;
}

TEST(ProgressText, WaitsFinalStatesAndTheUpdateInBothLanguages) {
  ProgressView stalled = thirdOfForty();
  stalled.bytesPerSecond.reset();
  stalled.updateBytesPerSecond.reset();
  stalled.waitedSeconds = 12;
  ProgressView finished = thirdOfForty();
  finished.done = *finished.total;
  finished.finished = true;
  ProgressView beforeTheReply;  // the manifest: nothing known but the wait
  beforeTheReply.waitedSeconds = 4;
  ProgressView single;  // one file: nothing of an update
  single.done = 20;
  single.total = 20;
  single.finished = true;
  single.file = 1;
  single.files = 1;
  single.updateDone = 20;
  const struct {
    bool english;
    ProgressView view;
    size_t room;
    const char* text;
  } cases[] = {
      {true, stalled, SIZE_MAX,
       "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  waiting for the shard, 12 s  rate unknown  "
       "time left unknown  total 210.3 MiB of 890.0 MiB  time left unknown"},
      {false, stalled, SIZE_MAX,
       "  fil 3 av 40  37.5 MiB av 90.0 MiB  41%  vantar pa servern, 12 s  hastighet okand  "
       "tid kvar okand  totalt 210.3 MiB av 890.0 MiB  tid kvar okand"},
      // The wait is the news: it goes last of all.
      {true, stalled, 39, "  waiting for the shard, 12 s"},
      {true, stalled, 79, "  file 3 of 40  37.5 MiB of 90.0 MiB  41%  waiting for the shard, 12 s"},
      {true, beforeTheReply, SIZE_MAX, "  waiting for the shard, 4 s"},
      {true, finished, SIZE_MAX,
       "  file 3 of 40  90.0 MiB of 90.0 MiB  100%  2.1 MiB/s  total 210.3 MiB of 890.0 MiB"},
      {false, finished, SIZE_MAX,
       "  fil 3 av 40  90.0 MiB av 90.0 MiB  100%  2.1 MiB/s  totalt 210.3 MiB av 890.0 MiB"},
      {true, single, SIZE_MAX, "  20 B of 20 B  100%"},
  };
  const bool english = cfg.English;
  for (const auto& c : cases) {
    cfg.English = c.english;
    const std::string text = progressText(c.view, c.room);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text.size(), c.room);
  }
  cfg.English = english;
}

}  // namespace
