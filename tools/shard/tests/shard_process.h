// Starts the real service binary for a test and stops it again, every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"

struct ShardProcess {
  pid_t pid = -1;
  int port = 0;
};

// Runs the service with --port 0 and the arguments, and reads the port from its first line.
Result<ShardProcess> startShard(const std::vector<std::string>& arguments);

// SIGTERM, then SIGKILL if it has not ended within a few seconds. True when SIGTERM sufficed.
bool stopShard(ShardProcess& shard);

// A fresh folder under the system's temporary folder, removed by removeFolder.
std::string makeTemporaryFolder();
void removeFolder(const std::string& path);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
