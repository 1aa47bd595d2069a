// The real shard service (EMBERHOLT_SHARD_EXE) on a free port of 127.0.0.1, with fresh folders for
// its patch files and its accounts, and any further options; stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

struct ShardService {
  TempFolder root;      // the patch folder it publishes
  TempFolder accounts;  // where it keeps its accounts database
  pid_t pid = -1;
  int port = 0;  // 0 when it did not start

  explicit ShardService(const std::vector<std::string>& options = {});
  ~ShardService();
  ShardService(const ShardService&) = delete;
  ShardService& operator=(const ShardService&) = delete;
};
