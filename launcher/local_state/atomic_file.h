// Writing whole files so that no failure, crash or power cut at any moment leaves a file missing,
// empty or half written: the configuration, the digest record and ClassicUO's settings, and the
// patcher's backups.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

// Writes the bytes as the whole new content of the file at path, through a temporary file beside
// it (path followed by ".tmp") that is synced and renamed over it: the file holds its old
// content or the whole new one at every moment. On failure the old file is intact and nothing of
// the temporary file stays. A regular file of up to 64 KiB that already holds exactly these bytes
// is left as it is: nothing is written or synced.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// As writeFileAtomically, without syncs, for a file that only saves work: whatever the program
// does, the file holds its old content or the whole new one, since the temporary file is written
// whole and closed before the rename; after a power cut it may hold the old content, or on a file
// system that keeps no order of writes a damaged one, which its reader must refuse. The bytes are
// always written.
Status writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes);

// How the finished temporary file takes the place of path, the move synced as sync says.
using MoveIntoPlace = Status (*)(const std::string& from, const std::string& to, FolderSync sync);

// Fills a temporary file beside path (path followed by ".tmp"), syncs it and moves it to path,
// the move synced as sync says; on failure nothing of the temporary file stays.
Status writeBeside(const std::string& path, const std::function<Status(OutputFile&)>& fill,
                   MoveIntoPlace move, FolderSync sync = FolderSync::now);
