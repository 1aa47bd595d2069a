#include "patch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "compression.h"
#include "crypto.h"

namespace {

constexpr size_t sendChunkSize = 256 * 1024;
const char* const manifestName = "manifest.json";
const char* const binaryType = "application/octet-stream";

struct FileIdentity {
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity& other) const {
    return size == other.size && mtimeSeconds == other.mtimeSeconds &&
           mtimeNanoseconds == other.mtimeNanoseconds && device == other.device &&
           inode == other.inode;
  }
};

struct CachedDigest {
  FileIdentity identity;
  std::string sha256;
};

std::mutex digestCacheMutex;
std::map<std::string, CachedDigest> digestCache;

FileIdentity identityOf(const struct stat& status) {
  FileIdentity identity;
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.mtimeSeconds = status.st_mtim.tv_sec;
  identity.mtimeNanoseconds = status.st_mtim.tv_nsec;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return identity;
}

bool isValidJSONText(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Result<std::vector<std::string>> directoryNames(const std::string& root) {
  DIR* directory = ::opendir(root.c_str());
  if (!directory) return failure(root + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(directory)) names.emplace_back(entry->d_name);
  ::closedir(directory);
  return names;
}

// The lock is held while hashing: concurrent manifest requests would only hash the same
// files twice, and the service has few clients.
Result<std::string> cachedDigest(const std::string& path, const FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(digestCacheMutex);
  auto found = digestCache.find(path);
  if (found != digestCache.end() && found->second.identity == identity) {
    return found->second.sha256;
  }
  Result<std::string> digest = fileSHA256(path);
  if (!digest.ok()) return digest;
  struct stat after {};
  // A file that changed while it was read keeps no cache entry; the next request hashes again.
  if (::stat(path.c_str(), &after) == 0 && identityOf(after) == identity) {
    digestCache[path] = CachedDigest{identity, digest.value};
  } else {
    digestCache.erase(path);
  }
  return digest;
}

struct OpenFile {
  int fd = -1;
  uint64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<OpenFile> openRegularFile(const std::string& path) {
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file->fd < 0 || ::fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  file->size = static_cast<uint64_t>(status.st_size);
  return file;
}

// Reads what is served at offset: the file's bytes, with the first one inverted when corrupt.
ssize_t readServed(const OpenFile& file, uint64_t offset, char* buffer, size_t length,
                   bool corrupt) {
  ssize_t got;
  do {
    got = ::pread(file.fd, buffer, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (corrupt && got > 0 && offset == 0) buffer[0] = static_cast<char>(~buffer[0]);
  return got;
}

void servePlain(httplib::Response& res, std::shared_ptr<OpenFile> file, bool corrupt) {
  res.set_content_provider(static_cast<size_t>(file->size), binaryType,
                           [file, corrupt](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buffer(std::min(length, sendChunkSize));
                             ssize_t got =
                                 readServed(*file, offset, buffer.data(), buffer.size(), corrupt);
                             // A file that shrank under us ends the reply short: the client sees a
                             // broken transfer.
                             if (got <= 0) return false;
                             return sink.write(buffer.data(), static_cast<size_t>(got));
                           });
}

struct GzipTransfer {
  std::shared_ptr<OpenFile> file;
  GzipStreamPtr stream;
  uint64_t offset = 0;
  bool corrupt = false;
};

bool sendGzipPiece(GzipTransfer& transfer, httplib::DataSink& sink) {
  std::vector<char> buffer(sendChunkSize);
  ssize_t got =
      readServed(*transfer.file, transfer.offset, buffer.data(), buffer.size(), transfer.corrupt);
  if (got < 0) return false;
  transfer.offset += static_cast<uint64_t>(got);
  bool last = got == 0;
  std::string compressed;
  if (gzipStreamFeed(*transfer.stream, buffer.data(), static_cast<size_t>(got), last, compressed)) {
    return false;
  }
  // An empty write would read as the end of the chunked body.
  if (!compressed.empty() && !sink.write(compressed.data(), compressed.size())) return false;
  if (last) sink.done();
  return true;
}

void serveGzip(httplib::Response& res, std::shared_ptr<OpenFile> file, bool corrupt) {
  auto transfer = std::make_shared<GzipTransfer>();
  transfer->file = std::move(file);
  transfer->stream = openGzipStream();
  transfer->corrupt = corrupt;
  if (!transfer->stream) {
    res.status = 500;
    res.set_content("gzip unavailable\n", "text/plain");
    return;
  }
  res.set_header("Content-Encoding", "gzip");
  res.set_chunked_content_provider(binaryType, [transfer](size_t, httplib::DataSink& sink) {
    return sendGzipPiece(*transfer, sink);
  });
}

void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& root,
               const std::set<std::string>& corruptNames) {
  std::string name = req.matches[1].str();
  std::shared_ptr<OpenFile> file;
  if (isServableName(name)) file = openRegularFile(root + "/" + name);
  if (!file) {
    res.status = 404;
    res.set_content("no such file\n", "text/plain");
    return;
  }
  bool corrupt = corruptNames.count(name) > 0;
  res.set_header("Vary", "Accept-Encoding");
  if (file->size == 0) {
    // The library would stream an empty provider without a length and then close.
    res.set_content(corrupt ? std::string(1, '\xff') : std::string(), binaryType);
    return;
  }
  // Ranges are the library's business and only make sense on the plain bytes.
  if (offersGzip(req.get_header_value("Accept-Encoding")) && !req.has_header("Range")) {
    serveGzip(res, std::move(file), corrupt);
  } else {
    servePlain(res, std::move(file), corrupt);
  }
}

void serveManifest(httplib::Response& res, const std::string& root) {
  Result<std::vector<ManifestEntry>> manifest = readManifest(root);
  if (!manifest.ok()) {
    res.status = 500;
    res.set_content(manifest.error->message + "\n", "text/plain");
    return;
  }
  res.set_content(manifestJSON(manifest.value), "application/json");
}

}  // namespace

bool isServableName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return isValidJSONText(name);
}

Result<std::vector<ManifestEntry>> readManifest(const std::string& root) {
  Result<std::vector<std::string>> names = directoryNames(root);
  if (!names.ok()) return names.error;
  std::sort(names.value.begin(), names.value.end());
  std::vector<ManifestEntry> entries;
  for (const std::string& name : names.value) {
    // The manifest's own route hides a file of that name, so it could never be fetched.
    if (!isServableName(name) || name == manifestName) continue;
    std::string path = root + "/" + name;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    FileIdentity identity = identityOf(status);
    Result<std::string> digest = cachedDigest(path, identity);
    // A file that vanished or became unreadable since the listing is left out, not fatal.
    if (!digest.ok()) continue;
    entries.push_back(ManifestEntry{name, identity.size, digest.value});
  }
  return entries;
}

std::string manifestJSON(const std::vector<ManifestEntry>& entries) {
  // Ordered so the file reads name, size, sha256 as an operator expects.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const ManifestEntry& entry : entries) {
    files.push_back({{"name", entry.name}, {"size", entry.size}, {"sha256", entry.sha256}});
  }
  nlohmann::ordered_json manifest = {{"files", files}};
  return manifest.dump(2);
}

void addPatchRoutes(httplib::Server& server, const std::string& root,
                    const std::set<std::string>& corruptNames) {
  server.Get("/patch/manifest\\.json",
             [root](const httplib::Request&, httplib::Response& res) { serveManifest(res, root); });
  server.Get("/patch/(.*)",
             [root, corruptNames](const httplib::Request& req, httplib::Response& res) {
               serveFile(req, res, root, corruptNames);
             });
}
