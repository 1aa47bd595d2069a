// Putting verified files in place so that no failure, crash or power cut at any moment leaves a
// game file missing, empty or half written.
#pragma once

#include <string>

#include "base/error.h"

// Keeps the first backup of the file at localPath, then moves the verified staging file over it
// in one step. The backup (localPath followed by ".orig") is made only when the file exists and
// has none yet, and is never replaced. On any failure the file at localPath is as it was, and the
// staging file stays for the next run.
Status putInPlace(const std::string& localPath, const std::string& stagingPath);
