/*
 * Gives the publish step access to one folder of game files: opening only regular files, listing
 * them sorted by name, naming the derived files, reading in 1 MiB pieces and replacing files
 * whole. Symbolic links are checked against the folder they sit in, unless setFollowLinksOutside
 * lifts that for both openFolderFile and listFolderFiles through one shared flag. A file is
 * replaced by writing path.tmp, syncing it, then renaming it over path; writeFileAtomically runs
 * both steps in order, and any failure removes the temporary file.
 */
#include "folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher_release.h"

const char* const manifestName = "manifest.json";
const char* const signatureName = "manifest.json.sig";

namespace {

constexpr size_t readPieceSize = 1 << 20;
const std::string compressedSuffix = ".gz";
const std::string coarseControlSuffix = ".1m.zsync";
const std::string fineControlSuffix = ".4k.zsync";
// Atomic, since it may be set while other threads open or list files.
std::atomic<bool> followLinksOutside{false};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

Status writeAllBytes(int fd, const char* bytes, size_t length) {
  size_t written = 0;
  while (written < length) {
    // A short write goes on from where it stopped; a write broken by a signal is tried again.
    ssize_t put = ::write(fd, bytes + written, length - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failure(std::strerror(errno));
    written += static_cast<size_t>(put);
  }
  return std::nullopt;
}

// Reads errno, so it must come right after the failing call.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void setFollowLinksOutside(bool follow) {
  followLinksOutside = follow;
}

namespace {

std::string resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Empty when the path does not exist or cannot be resolved, and empty is never counted as inside
  // a folder.
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// For "/srv/game", "/srv/game/a" is inside, while "/srv/gamedata/a" is not because of the '/'
// check, and neither is "/srv/game" itself.
bool isInside(const std::string& resolved, const std::string& resolvedFolder) {
  if (resolvedFolder == "/") return !resolved.empty();
  return resolved.size() > resolvedFolder.size() &&
         resolved.compare(0, resolvedFolder.size(), resolvedFolder) == 0 &&
         resolved[resolvedFolder.size()] == '/';
}

// "a.pak" gives ".", "/a" gives "/", "/srv/x" gives "/srv".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int openWithoutBlocking(const std::string& path) {
  // O_NOFOLLOW makes a link fail with ELOOP, which sends it to the check below; O_NONBLOCK keeps
  // the open from waiting if the name now leads to a pipe.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace

// Returns an open descriptor, or -1 with errno set.
int openFolderFile(const std::string& path) {
  // Asked first, so that a pipe or a device is not even opened (opening some devices acts on
  // them); the handle is checked again below, since the name may change meanwhile.
  struct stat named {};
  // stat follows links, so a link to a regular file passes this test.
  if (::stat(path.c_str(), &named) != 0) return -1;
  if (!S_ISREG(named.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd = openWithoutBlocking(path);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link: opened by where it leads, once that is known to be allowed, so that the
    // link cannot be turned elsewhere between the check and the open.
    std::string target = resolvedPath(path);
    if (target.empty()) return -1;
    // The link's target is checked against the folder holding the link, not the folder of the
    // target.
    if (!followLinksOutside && !isInside(target, resolvedPath(folderOf(path)))) {
      errno = ENOENT;
      return -1;
    }
    // The realpath result contains no links, so this open goes straight to the checked file.
    fd = openWithoutBlocking(target);
  }
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Result<std::vector<FolderFile>> listFolderFiles(const std::string& folder,
                                                std::vector<std::string>* linksLeftOut) {
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) return failure(systemError(folder));
  // Resolved once, for comparing every link in the folder.
  const std::string resolvedFolder = resolvedPath(folder);
  const int folderFd = ::dirfd(directory);
  std::vector<FolderFile> files;
  while (struct dirent* entry = ::readdir(directory)) {
    // Sub-folders, pipes and the like are known from the entry itself, without a stat.
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    std::string name = entry->d_name;
    struct stat status {};
    // Only asked about, never opened: opening a pipe for reading would wait for a writer.
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isLink = S_ISLNK(status.st_mode);
    // For a link, the second stat describes where it leads, and that identity is what gets
    // recorded.
    if (isLink && ::fstatat(folderFd, name.c_str(), &status, 0) != 0) continue;
    if (!S_ISREG(status.st_mode)) continue;
    // Links leading out of the folder are left out of the list and reported by name when a list
    // for them is given.
    if (isLink && !followLinksOutside &&
        !isInside(resolvedPath(folder + "/" + name), resolvedFolder)) {
      if (linksLeftOut) linksLeftOut->push_back(name);
      continue;
    }
    files.push_back(FolderFile{name, identityOf(status), isLink});
  }
  ::closedir(directory);
  // std::string compares as unsigned bytes, which is the order the manifest promises.
  std::sort(files.begin(), files.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.name < b.name; });
  if (linksLeftOut) std::sort(linksLeftOut->begin(), linksLeftOut->end());
  return files;
}

std::string compressedCopyName(const std::string& name) {
  return name + compressedSuffix;
}

std::string coarseControlName(const std::string& name) {
  return name + coarseControlSuffix;
}

std::string fineControlName(const std::string& name) {
  return name + fineControlSuffix;
}

// "a.pak.gz" and "a.pak.gz.tmp" count only when "a.pak" is in the folder, so a file merely ending
// in ".gz" is kept as a game file; the manifest, the signature, their .tmp files and launcher
// releases always count.
bool isPublishOutput(const std::string& name, const std::set<std::string>& namesInFolder) {
  const std::string manifest = manifestName;
  const std::string signature = signatureName;
  if (name == manifest || name == manifest + ".tmp" || name == signature ||
      name == signature + ".tmp" || isLauncherReleaseName(name)) {
    return true;
  }
  const std::string base = endsWith(name, ".tmp") ? name.substr(0, name.size() - 4) : name;
  for (const std::string& suffix : {compressedSuffix, coarseControlSuffix, fineControlSuffix}) {
    if (endsWith(base, suffix) &&
        namesInFolder.count(base.substr(0, base.size() - suffix.size())) > 0) {
      return true;
    }
  }
  return false;
}

std::string besideFolder(const std::string& folder, const std::string& suffix) {
  // A relative folder is taken from the working directory; a trailing slash leaves no file name,
  // so "/srv/game/" and the suffix ".old" give "/srv/game.old".
  std::filesystem::path absolute = std::filesystem::absolute(folder).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute.string() + suffix;
}

Status readFileInPieces(const std::string& path,
                        const std::function<Status(const char* bytes, size_t length)>& consume) {
  int fd = openFolderFile(path);
  // Opened through openFolderFile, with the same file-type and link rules.
  if (fd < 0) return failure(systemError(path));
  std::vector<char> buffer(readPieceSize);
  Status error;
  // Stops at end of file, at a read error, or at the first error from consume, and that error is
  // returned.
  while (error.ok()) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = failure(systemError(path));
    if (got <= 0) break;
    error = consume(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return error;
}

Status writeFileAtomically(const std::string& path, const std::string& text, unsigned mode) {
  if (Status error = writeTemporaryFile(path, text, mode); !error.ok()) return error;
  return renameTemporaryFile(path);
}

Status writeTemporaryFile(const std::string& path, const std::string& text, unsigned mode) {
  // The temporary name is always path plus ".tmp", and O_TRUNC drops anything left there from
  // before.
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(systemError(temporary));
  // An existing temporary file keeps its old mode through O_CREAT.
  Status error;
  if (::fchmod(fd, mode) != 0) error = failure(systemError(temporary));
  if (error.ok()) error = writeAllBytes(fd, text.data(), text.size());
  // Synced before the rename, so the new name never points at contents not yet on disk.
  if (error.ok() && ::fsync(fd) != 0) error = failure(systemError(temporary));
  if (::close(fd) != 0 && error.ok()) error = failure(systemError(temporary));
  if (!error.ok()) discardTemporaryFile(path);
  return error;
}

Status renameTemporaryFile(const std::string& path) {
  // On one file system the rename swaps the name in one step, so readers see either the old file
  // or the new one.
  if (::rename((path + ".tmp").c_str(), path.c_str()) == 0) return std::nullopt;
  Status error = failure(systemError(path));
  discardTemporaryFile(path);
  return error;
}

void discardTemporaryFile(const std::string& path) {
  ::unlink((path + ".tmp").c_str());
}
