// Paths and files over POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <set>
#include <string>

#include "fault_injection.h"
#include "files.h"
#include "files_backend.h"
#include "read_buffer.h"
#include "system_posix.h"

const PathStyle platformPathStyle = PathStyle::posix;

namespace {

// The system call's result, or -1 with errno set when a test build injects a fault in its place.
template <typename Call>
auto checked(const char* name, const std::string& path, Call call) -> decltype(call()) {
  switch (injectedFault(name, path)) {
    case InjectedFault::none:
      return call();
    case InjectedFault::ioError:
    case InjectedFault::partway:  // every call here makes one change
      errno = EIO;
      return -1;
    case InjectedFault::diskFull:
      errno = ENOSPC;
      return -1;
  }
  return -1;
}

bool meansDiskFull(int code) {
  return code == ENOSPC || code == EDQUOT;
}

// The kind of a system error code, for the callers that act on it.
ErrorKind errorKindOf(int code) {
  if (code == ENOENT || code == ENOTDIR) return ErrorKind::notFound;
  if (meansDiskFull(code)) return ErrorKind::noSpace;
  return ErrorKind::other;
}

Error fileError(const char* operation, const std::string& path, int code) {
  return failure(systemError(operation, path, code), errorKindOf(code));
}

Status fileFailure(OutputFile& file, const char* operation, int code) {
  return fileError(operation, file.path, code);
}

// A rename or a new name lives in the folder, not in the file: the folder itself is synced, or a
// power cut can still undo it.
Status syncFolderNamed(const std::string& folder) {
  const int fd = checked("open", folder,
                         [&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fileError("open", folder, errno);
  const int synced = checked("sync", folder, [&] { return fsync(fd); });
  const int code = errno;
  close(fd);
  // Some file systems cannot sync a folder at all; there is nothing more to be done on them.
  if (synced != 0 && code != EINVAL && code != ENOTSUP) {
    return fileError("sync", folder, code);
  }
  return std::nullopt;
}

Status syncFolderOf(const std::string& path, FolderSync when) {
  if (when == FolderSync::later) return std::nullopt;
  return syncFolderNamed(parentFolder(path, platformPathStyle));
}

}  // namespace

Result<std::string> executablePath() {
  std::string buffer(4096, '\0');
  const ssize_t size = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (size < 0 || static_cast<size_t>(size) >= buffer.size()) {
    return fileError("readlink", "/proc/self/exe", errno);
  }
  buffer.resize(static_cast<size_t>(size));
  return buffer;
}

std::string homeFolder() {
  return environmentVariable("HOME");
}

std::string upperCaseFileName(std::string_view name) {
  // Names are UTF-8 whatever the locale of the process, which the launcher never sets.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  std::string upper;
  std::mbstate_t state{};
  for (size_t at = 0; at < name.size();) {
    wchar_t character = 0;
    const size_t length = std::mbrtowc(&character, name.data() + at, name.size() - at, &state);
    char bytes[MB_LEN_MAX];
    std::mbstate_t unshifted{};
    const size_t written =
        length == 0 || length > name.size() - at
            ? static_cast<size_t>(-1)
            : std::wcrtomb(bytes, static_cast<wchar_t>(std::towupper(character)), &unshifted);
    if (written == static_cast<size_t>(-1)) {
      // A byte that is no character stays as it is, and the next one starts afresh.
      upper.push_back(name[at]);
      state = std::mbstate_t{};
      ++at;
      continue;
    }
    upper.append(bytes, written);
    at += length;
  }
  if (utf8) uselocale(previous);
  return upper;
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return checked("stat", path, [&] { return stat(path.c_str(), &status); }) == 0;
}

bool pathMissing(const std::string& path) {
  struct stat status {};
  if (checked("stat", path, [&] { return stat(path.c_str(), &status); }) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

namespace {

Result<FileStamp> stampOf(const struct stat& status, const std::string& path) {
  if (!S_ISREG(status.st_mode)) return failure(path + ": not a file");
  FileStamp stamp;
  stamp.size = status.st_size;
  stamp.modifiedSeconds = status.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = status.st_mtim.tv_nsec;
  stamp.identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  stamp.changedSeconds = status.st_ctim.tv_sec;
  stamp.changedNanoseconds = status.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return fileError("stat", path, errno);
  return stampOf(status, path);
}

void forEachFileStampIn(
    const std::string& folder, const std::vector<std::string>& names, std::size_t first,
    std::size_t end,
    const std::function<void(std::size_t index, const Result<FileStamp>& stamp)>& found) {
  const int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t index = first; index < std::min(end, names.size()); ++index) {
    const std::string& name = names[index];
    if (name.empty()) continue;
    struct stat status {};
    // A folder that cannot be opened is looked up by full paths, as fileStamp does.
    const bool known = folderFd >= 0 ? fstatat(folderFd, name.c_str(), &status, 0) == 0
                                     : stat(joinPath({folder, name}).c_str(), &status) == 0;
    const int code = errno;
    // The full path is only made for a message.
    if (!known) {
      found(index, fileError("stat", joinPath({folder, name}), code));
    } else if (!S_ISREG(status.st_mode)) {
      found(index, stampOf(status, joinPath({folder, name})));
    } else {
      found(index, stampOf(status, name));
    }
  }
  if (folderFd >= 0) close(folderFd);
}

unsigned fileStampThreadsThatPay() {
  return 4;
}

EntryStatus entryStatus(const std::string& path) {
  struct stat status {};
  // A symbolic link counts as itself: what it points to is none of the caller's.
  if (checked("stat", path, [&] { return lstat(path.c_str(), &status); }) != 0) return {};
  if (!S_ISREG(status.st_mode)) return {EntryKind::other, 0};
  return {EntryKind::regularFile, static_cast<std::uint64_t>(status.st_size)};
}

namespace {

// Reads the open file to its end and closes it; statusKnown tells whether status holds its fstat.
Status readOpenFile(int fd, const std::string& path, const struct stat& status, bool statusKnown,
                    const std::function<bool(std::string_view piece)>& consume) {
  // A file that one read takes whole gains nothing from read-ahead advice but a system call.
  if (!statusKnown || status.st_size > static_cast<off_t>(ReadBuffer::size)) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  const ReadBuffer buffer;
  for (;;) {
    const ssize_t got =
        checked("read", path, [&] { return read(fd, buffer.data(), ReadBuffer::size); });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      close(fd);
      return fileError("read", path, code);
    }
    if (got == 0 || !consume(std::string_view(buffer.data(), static_cast<size_t>(got)))) break;
  }
  close(fd);
  return std::nullopt;
}

// The file opened for reading, with its fstat where that works; a folder is refused as a read.
Result<int> openForReading(const std::string& path, struct stat& status, bool& statusKnown) {
  const int fd = checked("open", path, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return fileError("open", path, errno);
  statusKnown = fstat(fd, &status) == 0;
  if (statusKnown && S_ISDIR(status.st_mode)) {
    close(fd);
    return fileError("read", path, EISDIR);
  }
  return fd;
}

}  // namespace

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  struct stat status {};
  bool statusKnown = false;
  const Result<int> fd = openForReading(path, status, statusKnown);
  if (!fd.ok()) return fd.error;
  return readOpenFile(fd.value, path, status, statusKnown, [&consume](std::string_view piece) {
    consume(piece);
    return true;
  });
}

Status readFileInPiecesWithStamp(const std::string& path,
                                 const std::function<bool(const Result<FileStamp>& stamp)>& opened,
                                 const std::function<bool(std::string_view piece)>& consume) {
  struct stat status {};
  bool statusKnown = false;
  const Result<int> fd = openForReading(path, status, statusKnown);
  if (!fd.ok()) return fd.error;
  const int code = errno;
  if (!opened(statusKnown ? stampOf(status, path) : fileError("stat", path, code))) {
    close(fd.value);
    return std::nullopt;
  }
  return readOpenFile(fd.value, path, status, statusKnown, consume);
}

Result<FileContent> readWholeFileAtOnce(const std::string& path, std::size_t limit) {
  struct stat status {};
  bool statusKnown = false;
  const Result<int> fd = openForReading(path, status, statusKnown);
  if (!fd.ok()) return fd.error;
  FileContent content;
  const std::uint64_t size = statusKnown ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (Status refused = reserveContentFor(content, size, limit, path); !refused.ok()) {
    close(fd.value);
    return refused;
  }
  const Status read =
      readRestInto(content, limit, path, [&](char* into, std::size_t most) -> Result<std::size_t> {
        for (;;) {
          const ssize_t got = checked("read", path, [&] { return ::read(fd.value, into, most); });
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return fileError("read", path, errno);
        }
      });
  close(fd.value);
  if (!read.ok()) return read;
  return content;
}

namespace {

// Exactly length bytes at offset into `into`; an error, and the file closed, when a read fails or
// the file ends before them.
Status readAtFully(int fd, const std::string& path, std::uint64_t offset, char* into,
                   std::size_t length) {
  while (length > 0) {
    const ssize_t got =
        checked("read", path, [&] { return pread(fd, into, length, static_cast<off_t>(offset)); });
    if (got < 0 && errno == EINTR) continue;
    // A file shorter than the part asked for fails as a read past its end does.
    const int code = got < 0 ? errno : EIO;
    if (got <= 0) {
      close(fd);
      return fileError("read", path, code);
    }
    into += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return std::nullopt;
}

}  // namespace

Status readFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length,
                    const std::function<void(std::string_view piece)>& consume) {
  const int fd = checked("open", path, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return fileError("open", path, errno);
  const ReadBuffer buffer;
  while (length > 0) {
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(length, ReadBuffer::size));
    if (Status read = readAtFully(fd, path, offset, buffer.data(), wanted); !read.ok()) {
      return read;
    }
    consume(std::string_view(buffer.data(), wanted));
    offset += wanted;
    length -= wanted;
  }
  close(fd);
  return std::nullopt;
}

Status readFilePartInto(const std::string& path, std::uint64_t offset, char* into,
                        std::size_t length) {
  const int fd = checked("open", path, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return fileError("open", path, errno);
  if (Status read = readAtFully(fd, path, offset, into, length); !read.ok()) return read;
  close(fd);
  return std::nullopt;
}

Result<OutputFile> createOutputFile(const std::string& path) {
  const int fd = checked("create", path, [&] {
    // Whatever stands at the path goes, and a file of its own takes its place: a link there is
    // removed, never written through to the file it names.
    unlink(path.c_str());
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  });
  if (fd < 0) return fileError("open", path, errno);
  return OutputFile{fd, path};
}

Result<OutputFile> appendToOutputFile(const std::string& path) {
  const int fd = checked("open", path, [&] {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return fileError("open", path, errno);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    close(fd);
    return failure(path + ": " + notOwnFileText);
  }
  return OutputFile{fd, path};
}

Status writeOutputFile(OutputFile& file, std::string_view bytes) {
  const int fd = static_cast<int>(file.handle);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = checked(
        "write", file.path, [&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fileFailure(file, "write", errno);
    done += static_cast<size_t>(put);
  }
  return std::nullopt;
}

Status closeOutputFile(OutputFile& file) {
  const int fd = static_cast<int>(file.handle);
  file.handle = -1;
  // The descriptor is gone after close whatever it reports, so an injected failure comes after it.
  const int closed = close(fd);
  if (checked("close", file.path, [&] { return closed; }) != 0) {
    return fileFailure(file, "close", errno);
  }
  return std::nullopt;
}

Status syncAndCloseOutputFile(OutputFile& file) {
  if (checked("sync", file.path, [&] { return fsync(static_cast<int>(file.handle)); }) != 0) {
    const int code = errno;
    abandonOutputFile(file);
    return fileFailure(file, "sync", code);
  }
  return closeOutputFile(file);
}

void startWriteBack(OutputFile& file) {
  // Only a start: the pages go to the disk while the caller goes on, and a failure is reported
  // to the sync that waits for them.
  const int fd = static_cast<int>(file.handle);
  static_cast<void>(checked("writeback", file.path,
                            [&] { return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }));
}

Status syncOutputFile(const OutputFile& file) {
  // The data and the size that finds it; the times can wait for the sync at the end.
  if (checked("sync", file.path, [&] { return fdatasync(static_cast<int>(file.handle)); }) != 0) {
    return fileError("sync", file.path, errno);
  }
  return std::nullopt;
}

Status syncFile(const std::string& path) {
  // A link standing at the path is not followed: only the launcher's own file is synced.
  const int fd =
      checked("open", path, [&] { return open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fileError("open", path, errno);
  OutputFile file{fd, path};
  return syncAndCloseOutputFile(file);
}

namespace {

Status syncEachFile(const std::vector<std::string>& paths, size_t& synced) {
  for (synced = 0; synced < paths.size(); ++synced) {
    if (Status error = syncFile(paths[synced]); !error.ok()) return error;
  }
  return std::nullopt;
}

// Up to this many files are synced each on its own: syncfs waits for every dirty page of the
// whole file system, other programs' included, which pays only when many files share it.
constexpr size_t filesSyncedOneByOne = 8;

}  // namespace

Status syncFiles(const std::vector<std::string>& paths, size_t& synced) {
  synced = 0;
  if (paths.size() <= filesSyncedOneByOne) return syncEachFile(paths, synced);
  std::set<std::string> folders;
  for (const std::string& path : paths) folders.insert(parentFolder(path, platformPathStyle));
  bool together = true;
  for (const std::string& folder : folders) {
    const int fd = checked(
        "open", folder, [&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    together = together && fd >= 0 && checked("sync", folder, [&] { return syncfs(fd); }) == 0;
    if (fd >= 0) close(fd);
  }
  if (together) {
    synced = paths.size();
    return std::nullopt;
  }
  // One by one, which also tells which file could not be synced.
  return syncEachFile(paths, synced);
}

Status syncFolder(const std::string& folder) {
  return syncFolderNamed(folder);
}

void abandonOutputFile(OutputFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file.handle = -1;
}

Status renameReplacing(const std::string& from, const std::string& to, FolderSync sync) {
  if (checked("rename", to, [&] { return rename(from.c_str(), to.c_str()); }) != 0) {
    return fileError("rename", from + " " + to, errno);
  }
  return syncFolderOf(to, sync);
}

Status renameWithoutReplacing(const std::string& from, const std::string& to, FolderSync sync) {
  const auto renamed = [&] {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  };
  int result = checked("rename", to, renamed);
  // A file system that cannot refuse a replacement in the rename itself is asked beforehand.
  if (result != 0 && errno == EINVAL && pathMissing(to)) {
    result = checked("rename", to, [&] { return rename(from.c_str(), to.c_str()); });
  }
  if (result != 0) return fileError("rename", from + " " + to, errno);
  return syncFolderOf(to, sync);
}

Status hardLink(const std::string& existing, const std::string& newName, FolderSync sync) {
  const auto linked = [&] {
    if (!hardLinksDisabled()) return link(existing.c_str(), newName.c_str());
    errno = EPERM;
    return -1;
  };
  if (checked("link", newName, linked) != 0) {
    return fileError("link", existing + " " + newName, errno);
  }
  return syncFolderOf(newName, sync);
}

// The second name first: the target's name holds the old file until the rename gives it the new
// one. Without hard links (FAT, exFAT) a rename alone could not keep the old file.
Status replaceKeepingOld(const std::string& replacement, const std::string& target,
                         const std::string& backup) {
  if (!hardLink(target, backup).ok()) return replaceInTwoSteps(replacement, target, backup);
  if (Status replaced = renameReplacing(replacement, target); !replaced.ok()) {
    ignoreError(removeFile(backup));  // the target keeps its file under its one name
    return replaced;
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (checked("remove", path, [&] { return unlink(path.c_str()); }) != 0) {
    return fileError("remove", path, errno);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> availableSpace(const std::string& path) {
  struct statvfs volume {};
  if (statvfs(parentFolder(path, platformPathStyle).c_str(), &volume) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

Error diskFullError(const std::string& path) {
  return fileError("write", path, ENOSPC);
}
