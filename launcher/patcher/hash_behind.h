// The SHA-256 of a file that a download is filling, taken from the file itself behind the writes:
// what the writer reports written is read back and hashed on a thread of its own, so that the
// hash of a big file no longer waits between its receives and its writes. Every so often the
// part hashed is also synced to the disk, so that the sync of the whole file at its end finds
// little left to do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "platform/files.h"
#include "platform/sha256.h"

// How much written content waits for a sync before the follower makes one: a sync waits for the
// disk's own cache too, which then holds little at the file's end.
constexpr std::uint64_t hashBehindSyncStride = std::uint64_t(64) << 20;

class HashBehind {
 public:
  // Follows the open file, of which the first `from` bytes are in the hash already. Until the
  // follower is gone, the hash is its alone, and the file stays open. The reading and the syncs
  // each have a thread of their own, so that a sync, which waits for the disk, holds up no
  // hashing; where the machine has one core, or the test copy needs every file-system call in one
  // order, written() itself does both, on the caller's thread.
  HashBehind(const OutputFile& file, Sha256& hash, std::uint64_t from);
  ~HashBehind();  // waits for the read and the sync under way, then ends the threads
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // The file holds the bytes up to end now, the ones since the last call written in order.
  void written(std::uint64_t end);
  // Waits until every byte reported written is in the hash, and for the sync under way; the
  // first error of a read or a sync of the file otherwise, after which nothing more is hashed.
  Status caughtUp();

 private:
  bool onCallersThread() const { return !hasher_.joinable(); }
  void hashWhatComes();
  void syncWhatComes();
  Status hashUpTo(std::uint64_t end);
  bool syncDue() const { return written_ - synced_ >= hashBehindSyncStride; }
  void endThreads();

  OutputFile file_;
  Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable hashable_;  // more written, or the end
  std::condition_variable syncable_;  // a sync due, or the end
  std::condition_variable settled_;   // a read or a sync done
  std::uint64_t written_;
  std::uint64_t hashed_;
  std::uint64_t synced_;
  Status error_;
  bool syncing_ = false;  // the syncing thread waits for a sync
  bool quit_ = false;     // the threads are to end
  std::thread hasher_;
  std::thread syncer_;
};
