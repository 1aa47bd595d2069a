// Paths and files over POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"
#include "system_posix.h"

const PathStyle platformPathStyle = PathStyle::Posix;

Result<std::string> executablePath() {
  std::string buffer(4096, '\0');
  const ssize_t size = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (size < 0 || static_cast<size_t>(size) >= buffer.size()) {
    return failure(systemError("readlink", "/proc/self/exe", errno));
  }
  buffer.resize(static_cast<size_t>(size));
  return buffer;
}

std::string homeFolder() {
  return environmentVariable("HOME");
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return failure(systemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return failure(path + ": not a file");
  FileStamp stamp;
  stamp.size = status.st_size;
  stamp.modifiedSeconds = status.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = status.st_mtim.tv_nsec;
  stamp.identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  return stamp;
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(systemError("open", path, errno));
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    return failure(systemError("read", path, EISDIR));
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      close(fd);
      return failure(systemError("read", path, code));
    }
    if (got == 0) break;
    consume(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  close(fd);
  return std::nullopt;
}

Result<OutputFile> createOutputFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(systemError("open", path, errno));
  return OutputFile{fd, path};
}

Status writeOutputFile(OutputFile& file, std::string_view bytes) {
  const int fd = static_cast<int>(file.handle);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failure(systemError("write", file.path, errno));
    done += static_cast<size_t>(put);
  }
  return std::nullopt;
}

Status closeOutputFile(OutputFile& file) {
  const int fd = static_cast<int>(file.handle);
  file.handle = -1;
  if (close(fd) != 0) return failure(systemError("close", file.path, errno));
  return std::nullopt;
}

Status syncAndCloseOutputFile(OutputFile& file) {
  if (fsync(static_cast<int>(file.handle)) != 0) {
    const int code = errno;
    abandonOutputFile(file);
    return failure(systemError("sync", file.path, code));
  }
  return closeOutputFile(file);
}

void abandonOutputFile(OutputFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file.handle = -1;
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return failure(systemError("rename", from + " " + to, errno));
  }
  return std::nullopt;
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return failure(systemError("remove", path, errno));
  return std::nullopt;
}
