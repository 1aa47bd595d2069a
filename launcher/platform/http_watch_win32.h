// Keeping a WinHTTP request within its time limit and its head within bounds where the library
// does not: Wine reads a reply head without any limit of time or size. Only the WinHTTP backend
// includes this.
#pragma once

#include "system_win32.h"
// After windows.h, which it builds on.
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

using WatchClock = std::chrono::steady_clock;

enum class WatchVerdict { none, late, headTooLarge };

// A second thread watches one request. When the deadline passes, or while a head is awaited the
// process grows by far more than any bounded head costs, it cancels the request: it closes the
// request handle (WinHTTP's own way of cancelling a pending call) and shuts down the request's
// connection (the way that also reaches a call that Wine keeps running after the close). One
// thread, kept for the whole run, watches the requests in turn: a thread started anew for each of
// thousands of small downloads costs more than the download under Wine, which clears and maps
// every new thread's stack. A request that starts while another is watched gets a thread of its
// own.
struct RequestWatch {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;           // a thread of its own, when the kept one was busy
  bool withKeptThread = false;  // handed to the kept thread
  bool released = false;        // the kept thread is done with it and touches it no more
  HINTERNET request = nullptr;  // the current hop's request, while it is open
  WatchClock::time_point deadline;
  bool deadlineCoversBody = false;
  bool awaitingHead = true;
  std::size_t memoryAtStart = 0;
  WatchVerdict verdict = WatchVerdict::none;
  bool stopping = false;
  // The request's heartbeat, beaten from the watch's thread: WinHTTP's calls block the caller's.
  std::function<void()> heartbeat;

  RequestWatch() = default;
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;
  ~RequestWatch();  // stops the watch
};

// Starts watching; the deadline holds until the final head, or to the end when it covers the
// body too. The heartbeat, when given, is beaten a few times a second until the watch stops.
void startWatch(RequestWatch& watch, WatchClock::time_point deadline, bool deadlineCoversBody,
                std::function<void()> heartbeat);
// The request handle of the hop now under way.
void watchRequest(RequestWatch& watch, HINTERNET request);
// Closes a request handle given to watchRequest, unless the watch has closed it already.
void closeWatchedRequest(RequestWatch& watch, HINTERNET request);
// The final head is in: from now on only a deadline that covers the body is watched.
void finalHeadArrived(RequestWatch& watch);
// What the watch has done so far.
WatchVerdict watchVerdict(RequestWatch& watch);
// Ends the watch; after it no handle is touched by the other thread.
void stopWatch(RequestWatch& watch);
