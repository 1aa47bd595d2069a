#include "patcher/file_replace.h"
#include "local_state/atomic_file.h"
#include "patcher/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  return fs::exists(fs::u8path(path));
}

std::optional<std::string> contentOf(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  return readBytes(path);
}

TEST(PutInPlace, KeepsOnlyTheFirstBackup) {
  const struct {
    const char* name;
    std::optional<std::string> local;   // none: no file yet
    std::optional<std::string> backup;  // none: no backup yet
    std::optional<std::string> expectedBackup;
  } cases[] = {
      {"changed file, first replacement", "old", std::nullopt, "old"},
      {"changed file, backup from an earlier run", "old", "first", "first"},
      {"new file", std::nullopt, std::nullopt, std::nullopt},
      {"new file beside a stray backup", std::nullopt, "first", "first"},
  };
  for (const auto& c : cases) {
    ScratchFolder data;
    const std::string local = data.path("art.mul");
    if (c.local) writeBytes(local, *c.local);
    if (c.backup) writeBytes(local + ".orig", *c.backup);
    writeBytes(local + ".tmp", "new");
    const Status error = putInPlace(local, local + ".tmp");
    EXPECT_TRUE(error.ok()) << c.name << ": " << (!error.ok() ? error->message : "");
    EXPECT_EQ(contentOf(local), "new") << c.name;
    EXPECT_EQ(contentOf(local + ".orig"), c.expectedBackup) << c.name;
    EXPECT_FALSE(exists(local + ".tmp")) << c.name;
    EXPECT_FALSE(exists(local + ".orig.tmp")) << c.name;
    // The backup is the old content itself, not a name that follows the replaced file.
    writeBytes(local, "changed later");
    EXPECT_EQ(contentOf(local + ".orig"), c.expectedBackup) << c.name;
  }
}

TEST(PutInPlace, FailureLeavesTheFileAndTheVerifiedStagingFile) {
  const struct {
    const char* name;
    void (*arrange)(const std::string& local);
  } cases[] = {
      // The backup cannot be made: something that is no file stands where the file is, and
      // has no backup yet.
      {"backup",
       [](const std::string& local) { fs::create_directories(fs::u8path(local + "/in")); }},
      // The replace itself fails: a folder where the file belongs, with a backup of its own.
      {"replace",
       [](const std::string& local) {
         fs::create_directories(fs::u8path(local + "/in"));
         writeBytes(local + ".orig", "first");
       }},
  };
  for (const auto& c : cases) {
    ScratchFolder data;
    const std::string local = data.path("art.mul");
    c.arrange(local);
    writeBytes(local + ".tmp", "new");
    const Status error = putInPlace(local, local + ".tmp");
    ASSERT_FALSE(error.ok()) << c.name;
    EXPECT_NE(error->message.find("art.mul"), std::string::npos)
        << c.name << ": " << error->message;
    EXPECT_TRUE(exists(local + "/in")) << c.name;
    EXPECT_EQ(contentOf(local + ".tmp"), "new") << c.name;
    EXPECT_FALSE(exists(local + ".orig.tmp")) << c.name;
  }
}

// A batch in which the second file fails at one step: the first goes in place with its backup,
// the second and third keep their old content and their staging file, and a backup, where one
// was made, holds the old content.
TEST(PutInPlaceTogether, FilesBeforeAFailureGoInPlaceAndTheRestWait) {
  const struct {
    const char* step;
    void (*arrange)(const std::string& local);
  } cases[] = {
      {"sync", [](const std::string& local) { fs::remove(fs::u8path(local + ".tmp")); }},
      {"backup",
       [](const std::string& local) {
         fs::remove(fs::u8path(local));
         fs::create_directories(fs::u8path(local + "/in"));
       }},
      {"replace",
       [](const std::string& local) {
         fs::remove(fs::u8path(local));
         fs::create_directories(fs::u8path(local + "/in"));
         writeBytes(local + ".orig", "first");
       }},
  };
  for (const auto& c : cases) {
    ScratchFolder data;
    std::vector<StagedFile> batch;
    for (const char* name : {"art.mul", "map0.mul", "gump.mul"}) {
      const std::string local = data.path(name);
      writeBytes(local, std::string("old ") + name);
      writeBytes(local + ".tmp", std::string("new ") + name);
      batch.push_back({local, local + ".tmp"});
    }
    c.arrange(batch[1].localPath);
    const BatchPlaced placed = putInPlaceTogether(batch);
    ASSERT_FALSE(placed.error.ok()) << c.step;
    EXPECT_NE(placed.error->message.find("map0.mul"), std::string::npos)
        << c.step << ": " << placed.error->message;
    EXPECT_EQ(placed.placed, 1u) << c.step;
    EXPECT_EQ(contentOf(batch[0].localPath), "new art.mul") << c.step;
    EXPECT_EQ(contentOf(batch[0].localPath + ".orig"), "old art.mul") << c.step;
    EXPECT_FALSE(exists(batch[0].stagingPath)) << c.step;
    if (std::string(c.step) != "sync") {
      EXPECT_EQ(contentOf(batch[1].stagingPath), "new map0.mul") << c.step;
    }
    EXPECT_EQ(contentOf(batch[2].localPath), "old gump.mul") << c.step;
    EXPECT_EQ(contentOf(batch[2].stagingPath), "new gump.mul") << c.step;
    const std::optional<std::string> backup = contentOf(batch[2].localPath + ".orig");
    EXPECT_TRUE(!backup || backup == "old gump.mul") << c.step;
  }
}

TEST(PutInPlaceTogether, PutsEveryFileInPlaceWithItsFirstBackup) {
  ScratchFolder data;
  std::vector<StagedFile> batch;
  for (int i = 0; i < 300; ++i) {
    const std::string local = data.path("file" + std::to_string(i) + ".mul");
    if (i % 3 != 0) writeBytes(local, "old " + std::to_string(i));
    if (i % 3 == 2) writeBytes(local + ".orig", "first " + std::to_string(i));
    writeBytes(local + ".tmp", "new " + std::to_string(i));
    batch.push_back({local, local + ".tmp"});
  }
  const BatchPlaced placed = putInPlaceTogether(batch);
  ASSERT_TRUE(placed.error.ok()) << placed.error->message;
  EXPECT_EQ(placed.placed, batch.size());
  for (int i = 0; i < 300; ++i) {
    const std::string& local = batch[static_cast<size_t>(i)].localPath;
    EXPECT_EQ(contentOf(local), "new " + std::to_string(i));
    EXPECT_FALSE(exists(local + ".tmp"));
    const std::optional<std::string> backup =
        i % 3 == 0
            ? std::nullopt
            : std::optional<std::string>((i % 3 == 1 ? "old " : "first ") + std::to_string(i));
    EXPECT_EQ(contentOf(local + ".orig"), backup) << i;
  }
}

TEST(PutInPlace, BackupWhoseNameIsTooLongStopsTheReplacement) {
  // The longest name a file may have: with ".orig" after it, the backup's name is too long.
  ScratchFolder data;
  const std::string local = data.path(std::string(255 - 4, 'n'));
  writeBytes(local, "old");
  writeBytes(data.path(std::string(255 - 4, 'n') + ".tmp"), "new");
  const Status error = putInPlace(local, local + ".tmp");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(readBytes(local), "old");
  EXPECT_EQ(readBytes(local + ".tmp"), "new");
}

// With syncs or without, as the digest record is written, which only saves work.
TEST(WriteFileAtomically, ReplacesTheWholeFileOrNothing) {
  for (const auto write : {writeFileAtomically, writeFileAtomicallyWithoutSync}) {
    ScratchFolder folder;
    const std::string path = folder.path("settings.json");
    ASSERT_TRUE(write(path, "first").ok());
    EXPECT_EQ(readBytes(path), "first");
    ASSERT_TRUE(write(path, "").ok());
    EXPECT_EQ(readBytes(path), "");
    ASSERT_TRUE(write(path, "second").ok());
    EXPECT_EQ(readBytes(path), "second");
    EXPECT_FALSE(exists(path + ".tmp"));

    // The temporary file cannot be made: the old content stays.
    fs::create_directories(fs::u8path(path + ".tmp/in"));
    EXPECT_FALSE(write(path, "third").ok());
    EXPECT_EQ(readBytes(path), "second");
    fs::remove_all(fs::u8path(path + ".tmp"));

    // The rename over the target fails: the temporary file goes again.
    const std::string occupied = folder.path("occupied");
    fs::create_directories(fs::u8path(occupied + "/in"));
    EXPECT_FALSE(write(occupied, "text").ok());
    EXPECT_TRUE(exists(occupied + "/in"));
    EXPECT_FALSE(exists(occupied + ".tmp"));
  }
}

// A file is left alone, not even synced, only when it holds the very bytes already: a file made
// anew in its place has a modification time of now, not the old one put back an hour before.
TEST(WriteFileAtomically, LeavesAFileThatHoldsTheBytesAlreadyAsItIs) {
  const struct {
    std::string name;
    std::string old;
    std::string bytes;
    bool replaced;
  } cases[] = {
      {"the same bytes", "{\n  \"fps\": 60\n}", "{\n  \"fps\": 60\n}", false},
      {"the same size", "{\n  \"fps\": 60\n}", "{\n  \"fps\": 61\n}", true},
      {"a longer file", "{\n  \"fps\": 60\n}\n", "{\n  \"fps\": 60\n}", true},
      {"an empty file", "", "", false},
      // Beyond what is compared: written as always.
      {"a long file", std::string(100 << 10, 'x'), std::string(100 << 10, 'x'), true},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const std::string path = folder.path("settings.json");
    writeBytes(path, c.old);
    const fs::file_time_type anHourAgo =
        fs::last_write_time(fs::u8path(path)) - std::chrono::hours(1);
    fs::last_write_time(fs::u8path(path), anHourAgo);
    ASSERT_TRUE(writeFileAtomically(path, c.bytes).ok()) << c.name;
    EXPECT_EQ(readBytes(path), c.bytes) << c.name;
    EXPECT_EQ(fs::last_write_time(fs::u8path(path)) != anHourAgo, c.replaced) << c.name;
    EXPECT_FALSE(exists(path + ".tmp")) << c.name;
  }
}

TEST(ListedSize, BoundsWhatIsWrittenForTheFile) {
  constexpr std::uint64_t GiB = std::uint64_t(1) << 30;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t listed;
    std::optional<std::uint64_t> available;
    std::uint64_t most;
  } cases[] = {
      {1000, std::nullopt, 1000},
      {1000, 10, 1000},  // the space is checked before the download, with its own error
      {1, 100 * GiB, 1},
      {4 * GiB, std::nullopt, 4 * GiB},
      // None listed, or beyond any game file: half the space there is, and at most 4 GiB.
      {0, std::nullopt, 4 * GiB},
      {0, 100 * GiB, 4 * GiB},
      {0, 3 * GiB, 3 * GiB / 2},
      {0, 0, 0},
      {4 * GiB + 1, 1000, 500},
      {std::uint64_t(1) << 62, 7 * GiB, 3 * GiB + GiB / 2},
      {largest, largest, 4 * GiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mostBytesFor(c.listed, c.available), c.most) << c.listed;
  }
}

}  // namespace
