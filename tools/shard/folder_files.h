// The files of a patch folder as the service and the publish command both see them, and the
// names of what publishing adds beside the game files.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "file_identity.h"

extern const char* const manifestName;
// The manifest's signature beside it, for launchers built to check one.
extern const char* const signatureName;

struct FolderFile {
  std::string name;
  FileIdentity identity;  // of the file a symbolic link leads to, for a link
  bool isLink = false;
};

// Whether a symbolic link in the folder may lead out of it. Off by default: a link to /etc/passwd
// would be served as a game file.
void setFollowLinksOutside(bool follow);

// The regular files directly in the folder, sorted by the bytes of their names; sub-folders,
// pipes, sockets and devices are never listed, nor is a symbolic link to one of them. A symbolic
// link to a regular file is listed when it stays inside the folder (or setFollowLinksOutside
// allows it); the names of links left out for leading outside go to linksLeftOut, if given.
Result<std::vector<FolderFile>> listFolderFiles(const std::string& folder,
                                                std::vector<std::string>* linksLeftOut = nullptr);

// Opens PATH for reading only when it is a regular file that the listing above would show for
// its folder; checked on the open handle, and opened without blocking, so a pipe put in the
// file's place never holds the caller. -1 with errno set otherwise (ENOENT for a link leading
// outside, EINVAL for what is not a regular file).
int openFolderFile(const std::string& path);

// The precompressed copy that servers such as nginx (gzip_static) send in place of the file.
std::string compressedCopyName(const std::string& name);

// The control files of block-delta updates beside a game file: 1 MiB blocks and 4 KiB blocks.
std::string coarseControlName(const std::string& name);
std::string fineControlName(const std::string& name);

// True for the files that publishing writes beside the game files: the manifest, its temporary
// and signature files, and the compressed copy and control files of a file that is in the folder
// (with their temporary files). They are never game files themselves.
bool isPublishOutput(const std::string& name, const std::set<std::string>& namesInFolder);

// "FOLDER" + suffix beside the folder, never inside it: "/srv/patch" gives "/srv/patch-accounts".
std::string besideFolder(const std::string& folder, const std::string& suffix);

// Reads the file in pieces of a mebibyte, so that a multi-GiB game file never sits in memory.
Status readFileInPieces(const std::string& path,
                        const std::function<Status(const char* bytes, size_t length)>& consume);

// Written whole to PATH.tmp, synced and renamed into place, so that a reader or a crash sees
// the old content or the new, never half of one.
Status writeFileAtomically(const std::string& path, const std::string& text, unsigned mode);

// The two halves of writeFileAtomically, for files that go into place together: PATH.tmp written
// whole and synced (removed again when that fails), then renamed to PATH.
Status writeTemporaryFile(const std::string& path, const std::string& text, unsigned mode);
Status renameTemporaryFile(const std::string& path);
// Removes PATH.tmp, for a file that is not to go into place after all.
void discardTemporaryFile(const std::string& path);

// Writes everything, going on after interrupted and partial writes.
Status writeAllBytes(int fd, const char* bytes, size_t length);

std::string systemError(const std::string& what);
