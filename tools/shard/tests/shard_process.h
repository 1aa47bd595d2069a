// Starts the real service binary for a test and stops it again, every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

struct ShardProcess {
  pid_t pid = -1;
  int port = 0;
};

// Runs the service with --port 0 and the arguments, and reads the port from its first line.
// Standard error goes to errorFile when one is named; a wrapper (a program by its full path and
// its arguments, such as strace) runs the service when given, and pid is then the wrapper's.
Result<ShardProcess> startShard(const std::vector<std::string>& arguments,
                                const std::string& errorFile = "",
                                const std::vector<std::string>& wrapper = {});
// The same with the process's address space capped, as an operator's limits might have it.
Result<ShardProcess> startShardWithin(size_t addressSpaceBytes,
                                      const std::vector<std::string>& arguments);
// The same for the tests' own server (the service's routes, and --test-routes, --corrupt NAME).
Result<ShardProcess> startTestServer(const std::vector<std::string>& arguments);

// SIGTERM, then SIGKILL if it has not ended within a few seconds. True when SIGTERM sufficed.
bool stopShard(ShardProcess& shard);

struct CommandResult {
  std::string out;
  std::string err;
  int exitStatus = -1;
};

// Runs the binary with the arguments to its end (at most two minutes): standard input from the
// null device, both outputs captured.
CommandResult runShardCommand(const std::vector<std::string>& arguments);

// The same with standard error (and output) on a pseudo-terminal, as an operator at a console
// sees it; everything written there, in order.
std::string runShardInTerminal(const std::vector<std::string>& arguments);

// A fresh folder under the system's temporary folder, removed by removeFolder.
std::string makeTemporaryFolder();
void removeFolder(const std::string& path);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
