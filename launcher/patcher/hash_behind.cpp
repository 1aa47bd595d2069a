/*
 * Follows a file that a download is filling: written() moves the mark of bytes written, a hashing
 * thread reads the file back from hashed_ up to that mark into the hash, and a syncing thread
 * syncs the file once 64 MiB wait unsynced. All marks, the error and the flags are shared under
 * one mutex, and three condition variables wake the threads and caughtUp(). Without the threads,
 * written() reads and syncs on the caller's thread itself.
 */
#include "patcher/hash_behind.h"

#include <system_error>

#include "platform/fault_injection.h"

HashBehind::HashBehind(const OutputFile& file, Sha256& hash, std::uint64_t from)
    : file_(file), hash_(hash), written_(from), hashed_(from), synced_(from) {
  // Here no thread starts, so onCallersThread() stays true for the follower's whole life.
  if (std::thread::hardware_concurrency() < 2 || fileCallsInOneOrder()) return;
  try {
    hasher_ = std::thread([this] { hashWhatComes(); });
    syncer_ = std::thread([this] { syncWhatComes(); });
  } catch (const std::system_error&) {
    // Without both threads, the writer's thread does the reading and the syncs.
    endThreads();
  }
}

HashBehind::~HashBehind() {
  endThreads();
}

void HashBehind::endThreads() {
  {
    // quit_ is set under the lock, so a thread between its check and its wait cannot miss the
    // wake-up.
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  hashable_.notify_all();
  syncable_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  if (syncer_.joinable()) syncer_.join();
}

void HashBehind::written(std::uint64_t end) {
  if (onCallersThread()) {
    written_ = end;
    // After an error, written_ still moves, but nothing more is read or synced.
    if (!error_.ok()) return;
    error_ = hashUpTo(end);
    if (!error_.ok() || !syncDue()) return;
    error_ = syncOutputFile(file_);
    synced_ = end;
    return;
  }
  bool due = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    written_ = end;
    due = syncDue();
  }
  hashable_.notify_one();
  if (due) syncable_.notify_one();
}

Status HashBehind::caughtUp() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A sync still running counts as unsettled, even when every written byte is hashed.
  settled_.wait(lock, [this] { return (hashed_ == written_ && !syncing_) || !error_.ok(); });
  return error_;
}

// Only this thread touches the hash and hashed_ while it runs, hashed_ under the lock.
void HashBehind::hashWhatComes() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    hashable_.wait(lock, [this] { return quit_ || (hashed_ < written_ && error_.ok()); });
    if (quit_) return;
    // The mark is copied under the lock, so the read covers a fixed range while the writer moves
    // on.
    const std::uint64_t end = written_;
    lock.unlock();
    const Status read = hashUpTo(end);
    lock.lock();
    if (!read.ok() && error_.ok()) error_ = read;
    settled_.notify_all();
  }
}

void HashBehind::syncWhatComes() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    syncable_.wait(lock, [this] { return quit_ || (syncDue() && error_.ok()); });
    if (quit_) return;
    // Bytes written while the sync runs stay beyond synced_ and count toward the next stride.
    const std::uint64_t end = written_;
    syncing_ = true;
    lock.unlock();
    const Status synced = syncOutputFile(file_);
    lock.lock();
    syncing_ = false;
    synced_ = end;
    if (!synced.ok() && error_.ok()) error_ = synced;
    settled_.notify_all();
  }
}

Status HashBehind::hashUpTo(std::uint64_t end) {
  const Status read = readFilePart(file_.path, hashed_, end - hashed_,
                                   [this](std::string_view piece) { sha256Update(hash_, piece); });
  if (!read.ok()) return read;
  if (onCallersThread()) {
    hashed_ = end;
  } else {
    const std::lock_guard<std::mutex> lock(mutex_);
    hashed_ = end;
  }
  return std::nullopt;
}
