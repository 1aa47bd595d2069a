// The real shard service for end-to-end tests: its own port of 127.0.0.1 and fresh folders.
#pragma once

#include <sys/types.h>

#include "harness.h"

// Started on a free port with root as its patch folder; stopped at the end. port is 0 when it
// did not start.
struct ShardService {
  TempFolder root;
  TempFolder accounts;
  pid_t pid = -1;
  int port = 0;

  ShardService();
  ~ShardService();
  ShardService(const ShardService&) = delete;
  ShardService& operator=(const ShardService&) = delete;
};
