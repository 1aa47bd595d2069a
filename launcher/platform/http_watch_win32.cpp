// The request watch of the WinHTTP backend.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "http_watch_win32.h"
// After windows.h, which it builds on.
#include <psapi.h>

#include <algorithm>
#include <cstring>

namespace {

// A head of the bounded size costs WinHTTP well under a mebibyte; growth of this much while one
// is awaited means a head that has long passed the bound.
constexpr std::size_t headMemoryBound = 16u << 20;
constexpr auto memoryCheckInterval = std::chrono::milliseconds(100);
constexpr auto heartbeatInterval = std::chrono::milliseconds(250);
// Handle values the search for the connection's socket looks at: far more than the launcher opens.
constexpr UINT_PTR highestHandle = 1u << 16;

std::size_t processMemory() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return 0;
  }
  // Wine leaves the private bytes at 0; the working set is counted there.
  return counters.PrivateUsage > counters.WorkingSetSize ? counters.PrivateUsage
                                                         : counters.WorkingSetSize;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  const size_t size = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return std::memcmp(&a, &b, size) == 0;
}

// Shuts down the socket that has the connection's two addresses. WinHTTP does not hand out its
// socket, so it is found among the process's handles; a pending read on it then fails at once.
void shutDownConnection(const WINHTTP_CONNECTION_INFO& connection) {
  for (UINT_PTR value = 4; value < highestHandle; value += 4) {
    const SOCKET socket = static_cast<SOCKET>(value);
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int localSize = sizeof local;
    int peerSize = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      continue;
    }
    if (sameAddress(local, connection.LocalAddress) &&
        sameAddress(peer, connection.RemoteAddress)) {
      shutdown(socket, SD_BOTH);
      return;
    }
  }
}

// Under the watch's lock.
void cancel(RequestWatch& watch, WatchVerdict verdict) {
  watch.verdict = verdict;
  if (!watch.request) return;
  WINHTTP_CONNECTION_INFO connection{};
  connection.cbSize = sizeof connection;
  DWORD size = sizeof connection;
  const bool connected =
      WinHttpQueryOption(watch.request, WINHTTP_OPTION_CONNECTION_INFO, &connection, &size);
  WinHttpCloseHandle(watch.request);
  watch.request = nullptr;
  if (connected) shutDownConnection(connection);
}

void watchUntilStopped(RequestWatch& watch) {
  std::unique_lock<std::mutex> held(watch.lock);
  while (!watch.stopping && watch.verdict == WatchVerdict::none) {
    const bool deadlineHolds = watch.awaitingHead || watch.deadlineCoversBody;
    if (deadlineHolds && WatchClock::now() >= watch.deadline) {
      cancel(watch, WatchVerdict::late);
      break;
    }
    if (watch.awaitingHead && processMemory() > watch.memoryAtStart + headMemoryBound) {
      cancel(watch, WatchVerdict::headTooLarge);
      break;
    }
    if (watch.heartbeat) {
      // Not under the lock: the heartbeat writes to the console, which may take its time.
      held.unlock();
      watch.heartbeat();
      held.lock();
      if (watch.stopping) break;
    }
    const WatchClock::time_point beat = WatchClock::now() + heartbeatInterval;
    if (watch.awaitingHead) {
      watch.wake.wait_for(held, memoryCheckInterval);
    } else if (deadlineHolds) {
      watch.wake.wait_until(held,
                            watch.heartbeat ? std::min(watch.deadline, beat) : watch.deadline);
    } else if (watch.heartbeat) {
      watch.wake.wait_until(held, beat);
    } else {
      watch.wake.wait(held);
    }
  }
}

// The thread kept for the whole run, and the watch it is to take up next. Never destroyed: it
// waits for work until the process ends.
struct KeptWatcher {
  std::mutex lock;
  std::condition_variable wake;
  RequestWatch* next = nullptr;
  bool busy = false;
};

void watchInTurn(KeptWatcher& kept) {
  for (;;) {
    RequestWatch* watch = nullptr;
    {
      std::unique_lock<std::mutex> held(kept.lock);
      kept.wake.wait(held, [&] { return kept.next != nullptr; });
      watch = kept.next;
      kept.next = nullptr;
    }
    watchUntilStopped(*watch);
    {
      std::lock_guard<std::mutex> held(kept.lock);
      kept.busy = false;
    }
    {
      std::lock_guard<std::mutex> held(watch->lock);
      watch->released = true;
    }
    watch->wake.notify_all();
  }
}

KeptWatcher& keptWatcher() {
  static KeptWatcher* const kept = [] {
    auto* made = new KeptWatcher;
    std::thread(watchInTurn, std::ref(*made)).detach();
    return made;
  }();
  return *kept;
}

// Hands the watch to the kept thread, unless that one is watching another request.
bool handToKeptThread(RequestWatch& watch) {
  KeptWatcher& kept = keptWatcher();
  {
    std::lock_guard<std::mutex> held(kept.lock);
    if (kept.busy) return false;
    kept.busy = true;
    kept.next = &watch;
    watch.withKeptThread = true;
  }
  kept.wake.notify_one();
  return true;
}

}  // namespace

RequestWatch::~RequestWatch() {
  stopWatch(*this);
}

void startWatch(RequestWatch& watch, WatchClock::time_point deadline, bool deadlineCoversBody,
                std::function<void()> heartbeat) {
  // The socket functions need Winsock started in this process; WinHTTP starts it too, and the
  // count keeps both.
  static const bool winsockStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)winsockStarted;
  watch.deadline = deadline;
  watch.deadlineCoversBody = deadlineCoversBody;
  watch.heartbeat = std::move(heartbeat);
  watch.memoryAtStart = processMemory();
  if (!handToKeptThread(watch)) watch.thread = std::thread(watchUntilStopped, std::ref(watch));
}

void watchRequest(RequestWatch& watch, HINTERNET request) {
  std::lock_guard<std::mutex> held(watch.lock);
  watch.request = request;
}

void closeWatchedRequest(RequestWatch& watch, HINTERNET request) {
  {
    std::lock_guard<std::mutex> held(watch.lock);
    if (watch.request != request) return;  // closed by the watch
    watch.request = nullptr;
  }
  WinHttpCloseHandle(request);
}

void finalHeadArrived(RequestWatch& watch) {
  {
    std::lock_guard<std::mutex> held(watch.lock);
    watch.awaitingHead = false;
  }
  watch.wake.notify_one();
}

WatchVerdict watchVerdict(RequestWatch& watch) {
  std::lock_guard<std::mutex> held(watch.lock);
  return watch.verdict;
}

void stopWatch(RequestWatch& watch) {
  {
    std::lock_guard<std::mutex> held(watch.lock);
    watch.stopping = true;
  }
  watch.wake.notify_all();
  if (watch.thread.joinable()) watch.thread.join();
  std::unique_lock<std::mutex> held(watch.lock);
  watch.wake.wait(held, [&] { return !watch.withKeptThread || watch.released; });
}
