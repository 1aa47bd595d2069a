/*
 * Starts the shard executable as a child process on port 0 with the two fresh folders and any
 * extra options. Its standard output comes back through a pipe, and the constructor reads the
 * first line to learn the port it chose. If the pipe or the spawn fails, pid stays -1 and port
 * stays 0. The destructor sends SIGTERM and polls for the exit for about 10 seconds, then sends
 * SIGKILL and reaps the child.
 */
#include "shard_service.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The port of its first line, "listening on 127.0.0.1:PORT"; 0 when it does not come in time.
int listeningPort(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The 100 ms poll timeout lets the 10 second deadline be checked even while the child stays
  // silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // End of file or a read error, such as a failed spawn whose write end is already closed, ends
    // the wait with whatever has been read.
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  const size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 1);
}

}  // namespace

ShardService::ShardService(const std::vector<std::string>& options) {
  std::vector<std::string> all = {EMBERHOLT_SHARD_EXE, "--port",     "0",          "--root",
                                  root.path,           "--accounts", accounts.path};
  all.insert(all.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers point into the strings of all, so all must outlive posix_spawn.
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int ends[2];
  if (pipe(ends) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that a read returns end of file once the child exits, and
  // does not hang.
  close(ends[1]);
  if (spawned != 0) pid = -1;
  port = listeningPort(ends[0]);
  close(ends[0]);
}

ShardService::~ShardService() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // 500 checks at 20 ms each comes to about 10 seconds. On the last check the child is killed and
  // waited for without WNOHANG, so it is always reaped.
  for (int waited = 0; waited < 500 && waitpid(pid, &status, WNOHANG) != pid; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waited == 499) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
}
