#include "patch_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "byte_ranges.h"
#include "compression.h"
#include "crypto.h"
#include "file_identity.h"
#include "folder_files.h"

namespace {

constexpr size_t sendChunkSize = 256 * 1024;
// The compression decision looks at this many pieces spread over the file, so that a file that
// starts with a text header and goes on with packed data is judged by the data.
constexpr size_t samplePieces = 8;
constexpr size_t samplePieceSize = 128 * 1024;
const char* const binaryType = "application/octet-stream";

struct CachedDigest {
  FileIdentity identity;
  std::string sha256;
};

std::mutex digestCacheMutex;
std::map<std::string, CachedDigest> digestCache;

struct CachedDecision {
  FileIdentity identity;
  bool compress = false;
};

// The last manifest built and the listing it was built from. Its lock is held through a build,
// so that requests that find the folder changed at once wait for one build rather than making
// one each (each would hold the whole manifest in memory).
struct ManifestCache {
  std::mutex lock;
  std::string root;
  std::vector<FolderFile> listing;
  std::shared_ptr<const ServedManifest> manifest;
  // The kernel's notice of changes in the root (inotify), so that a request over an unchanged
  // folder need not stat every file. Trusted only while the listing holds no symbolic link (the
  // file a link leads to may change elsewhere) and the root is still the folder watched.
  int watch = -1;
  struct stat watchedRoot {};
  bool watchCovers = false;
};

ManifestCache manifestCache;

// The manifest that publish left in the root, as last read, with the identity of its file.
struct PublishedCache {
  std::mutex lock;
  std::string root;
  FileIdentity identity;
  std::shared_ptr<const ServedManifest> manifest;
};

PublishedCache publishedCache;

// A published manifest lists file names; one beyond this is not served.
constexpr uint64_t publishedManifestLimit = 64u << 20;
// A DER signature on P-256 takes at most 72 bytes.
constexpr uint64_t publishedSignatureLimit = 1024;

std::mutex compressionCacheMutex;
std::map<std::string, CachedDecision> compressionCache;

bool isValidJSONText(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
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
  FileIdentity identity;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<OpenFile> openRegularFile(const std::string& path) {
  auto file = std::make_shared<OpenFile>();
  file->fd = openFolderFile(path);
  struct stat status {};
  if (file->fd < 0 || ::fstat(file->fd, &status) != 0) return nullptr;
  file->identity = identityOf(status);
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

// Judges by compressing samples rather than the whole file, so that the first request for a
// large file is not held up; packed data shows in any sample of it.
bool samplesCompress(const OpenFile& file) {
  const uint64_t size = file.identity.size;
  const uint64_t piece = std::min<uint64_t>(samplePieceSize, size);
  uint64_t original = 0;
  uint64_t compressed = 0;
  std::vector<char> buffer(piece);
  for (size_t i = 0; i < samplePieces; ++i) {
    uint64_t offset = (size - piece) * i / (samplePieces - 1);
    ssize_t got = readServed(file, offset, buffer.data(), buffer.size(), false);
    if (got <= 0) break;
    Result<std::string> packed = gzipText(std::string(buffer.data(), static_cast<size_t>(got)));
    if (!packed.ok()) return false;
    original += static_cast<uint64_t>(got);
    compressed += packed.value.size();
    if (size <= piece) break;  // one sample is the whole file
  }
  return original > 0 && compressionSaves(original, compressed);
}

bool worthCompressing(const std::string& path, const OpenFile& file) {
  std::lock_guard<std::mutex> lock(compressionCacheMutex);
  auto found = compressionCache.find(path);
  if (found != compressionCache.end() && found->second.identity == file.identity) {
    return found->second.compress;
  }
  bool compress = samplesCompress(file);
  compressionCache[path] = CachedDecision{file.identity, compress};
  return compress;
}

std::string httpDate(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Changes whenever the file is rewritten or replaced, so a resumed download can ask for the
// rest only of the same file.
std::string entityTag(const FileIdentity& identity) {
  char text[96];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%llx\"",
                static_cast<unsigned long long>(identity.inode),
                static_cast<unsigned long long>(identity.size),
                static_cast<unsigned long long>(identity.mtimeSeconds),
                static_cast<unsigned long long>(identity.mtimeNanoseconds));
  return text;
}

void setValidators(httplib::Response& res, const FileIdentity& identity) {
  res.set_header("ETag", entityTag(identity));
  res.set_header("Last-Modified", httpDate(identity.mtimeSeconds));
}

// Sends length bytes from first on as the whole body.
void serveBytes(httplib::Response& res, std::shared_ptr<OpenFile> file, uint64_t first,
                uint64_t length, bool corrupt) {
  res.set_content_provider(
      static_cast<size_t>(length), binaryType,
      [file, first, corrupt](size_t offset, size_t wanted, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(wanted, sendChunkSize));
        ssize_t got = readServed(*file, first + offset, buffer.data(), buffer.size(), corrupt);
        // A file that shrank under us ends the reply short: the client sees a broken transfer.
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
  if (!gzipStreamFeed(*transfer.stream, buffer.data(), static_cast<size_t>(got), last, compressed)
           .ok()) {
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

// The copy that publishing left beside the file, unless the file was changed after it: a
// stale copy would hand players the old content.
std::shared_ptr<OpenFile> currentCopy(const std::string& path, const OpenFile& file) {
  std::shared_ptr<OpenFile> copy = openRegularFile(compressedCopyName(path));
  if (!copy || copy->identity.modifiedBefore(file.identity)) return nullptr;
  return copy;
}

// An If-Range that names another state of the file turns the request into one for all of it.
bool rangeStillApplies(const httplib::Request& req, const FileIdentity& identity) {
  if (!req.has_header("If-Range")) return true;
  std::string validator = req.get_header_value("If-Range");
  return validator == entityTag(identity) || validator == httpDate(identity.mtimeSeconds);
}

// Answers a Range header on the plain bytes; false when the whole file is to be sent instead.
bool serveRange(const httplib::Request& req, httplib::Response& res,
                const std::shared_ptr<OpenFile>& file, bool corrupt) {
  // The library (0.11) would apply the ranges again to what the handler sends, and it neither
  // refuses nor shortens a range past the end; the handler answers them and hides them from it.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (!rangeStillApplies(req, file->identity)) return false;
  const uint64_t size = file->identity.size;
  RangeAnswer answer = answerRange(req.get_header_value("Range"), size);
  if (answer.kind == RangeAnswer::Kind::whole) return false;
  res.set_header("Content-Range", contentRangeText(answer, size));
  if (answer.kind == RangeAnswer::Kind::unsatisfiable) {
    res.status = 416;
    return true;
  }
  res.status = 206;
  setValidators(res, file->identity);
  serveBytes(res, file, answer.first, answer.length, corrupt);
  return true;
}

void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& root,
               const std::set<std::string>& corruptNames) {
  std::string name = req.matches[1].str();
  std::string path = root + "/" + name;
  std::shared_ptr<OpenFile> file;
  if (isServableName(name)) file = openRegularFile(path);
  if (!file) {
    res.status = 404;
    res.set_content("no such file\n", "text/plain");
    return;
  }
  bool corrupt = corruptNames.count(name) > 0;
  res.set_header("Vary", "Accept-Encoding");
  if (req.has_header("Range") && serveRange(req, res, file, corrupt)) return;
  if (file->identity.size == 0) {
    // The library would stream an empty provider without a length and then close.
    res.set_content(corrupt ? std::string(1, '\xff') : std::string(), binaryType);
    return;
  }
  bool gzipOffered = offersGzip(req.get_header_value("Accept-Encoding"));
  // A corrupt file is compressed on the fly, so that its one wrong byte still unpacks.
  std::shared_ptr<OpenFile> copy = gzipOffered && !corrupt ? currentCopy(path, *file) : nullptr;
  if (copy) {
    res.set_header("Content-Encoding", "gzip");
    setValidators(res, copy->identity);
    serveBytes(res, copy, 0, copy->identity.size, false);
  } else if (gzipOffered && worthCompressing(path, *file)) {
    serveGzip(res, std::move(file), corrupt);
  } else {
    setValidators(res, file->identity);
    serveBytes(res, file, 0, file->identity.size, corrupt);
  }
}

// The whole content of a regular file of the folder, opened once: its bytes and identity agree.
struct FolderFileContent {
  FileIdentity identity;
  std::string bytes;
};

// Nothing when no regular file stands at path; an error when one does but cannot be read whole.
Result<std::optional<FolderFileContent>> readFolderFileWhole(const std::string& path,
                                                             uint64_t limit) {
  std::shared_ptr<OpenFile> file = openRegularFile(path);
  if (!file) return std::optional<FolderFileContent>();
  if (file->identity.size > limit) return failure(path + ": larger than it can be");
  FolderFileContent content{file->identity, std::string(file->identity.size, '\0')};
  uint64_t done = 0;
  while (done < content.bytes.size()) {
    ssize_t got =
        readServed(*file, done, content.bytes.data() + done, content.bytes.size() - done, false);
    if (got <= 0) return failure(path + ": changed while it was read");
    done += static_cast<uint64_t>(got);
  }
  return std::optional<FolderFileContent>(std::move(content));
}

// The published manifest of root, or nothing when the folder holds none.
Result<std::shared_ptr<const ServedManifest>> publishedManifest(const std::string& root) {
  std::lock_guard<std::mutex> lock(publishedCache.lock);
  const std::string path = root + "/" + manifestName;
  struct stat status {};
  if (publishedCache.manifest && publishedCache.root == root &&
      ::stat(path.c_str(), &status) == 0 && identityOf(status) == publishedCache.identity) {
    return publishedCache.manifest;
  }
  Result<std::optional<FolderFileContent>> read = readFolderFileWhole(path, publishedManifestLimit);
  if (!read.ok()) return read.error;
  publishedCache.root = root;
  if (!read.value) {
    publishedCache.manifest.reset();
    return std::shared_ptr<const ServedManifest>();
  }
  publishedCache.identity = read.value->identity;
  // The same content keeps its object, and with it a signature made of it.
  if (!publishedCache.manifest || publishedCache.manifest->text != read.value->bytes) {
    publishedCache.manifest =
        std::make_shared<const ServedManifest>(ServedManifest{std::move(read.value->bytes)});
  }
  return publishedCache.manifest;
}

// Without a key of the service's own: the signature publish wrote, and only beside the manifest
// it wrote; a signature beside a manifest that the service builds could never cover it.
void servePublishedSignature(httplib::Response& res, const std::string& root) {
  Result<std::optional<FolderFileContent>> signature{std::optional<FolderFileContent>()};
  if (std::shared_ptr<const ServedManifest> published = publishedManifest(root).value) {
    signature = readFolderFileWhole(root + "/" + signatureName, publishedSignatureLimit);
  }
  if (!signature.ok() || !signature.value) {
    res.status = 404;
    res.set_content("no such file\n", "text/plain");
    return;
  }
  res.set_content(signature.value->bytes, binaryType);
}

void serveManifest(httplib::Response& res, const std::string& root) {
  Result<std::shared_ptr<const ServedManifest>> manifest = servedManifest(root);
  if (!manifest.ok()) {
    res.status = 500;
    res.set_content(manifest.error->message + "\n", "text/plain");
    return;
  }
  res.set_content(manifest.value->text, "application/json");
}

bool sameListing(const std::vector<FolderFile>& a, const std::vector<FolderFile>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const FolderFile& x, const FolderFile& y) {
                      return x.name == y.name && x.identity == y.identity;
                    });
}

// The control files that publishing wrote beside the file, when both are there and neither is
// older than the file; a launcher checks them against the digests listed here, and the file it
// assembles against the file's own.
std::vector<DeltaFile> listedControls(const std::string& root, const FolderFile& file,
                                      const std::vector<FolderFile>& files) {
  std::vector<DeltaFile> deltas;
  for (const std::string& name : {coarseControlName(file.name), fineControlName(file.name)}) {
    // The listing is sorted by name.
    auto found = std::lower_bound(
        files.begin(), files.end(), name,
        [](const FolderFile& other, const std::string& wanted) { return other.name < wanted; });
    if (found == files.end() || found->name != name ||
        found->identity.modifiedBefore(file.identity)) {
      return {};
    }
    Result<std::string> digest = cachedDigest(root + "/" + name, found->identity);
    if (!digest.ok()) return {};
    deltas.push_back(DeltaFile{name, found->identity.size, digest.value});
  }
  return deltas;
}

// The listed regular files of root, in the listing's name order, without what publishing writes
// beside them; digests are reused while size, times and inode stay the same, so a repeated
// request over a large folder costs only the stat calls.
manifest manifestOf(const std::string& root, const std::vector<FolderFile>& files) {
  std::set<std::string> names;
  for (const FolderFile& file : files) names.insert(file.name);
  manifest listed;
  for (const FolderFile& file : files) {
    // The manifest's own route hides a file of that name, so it could never be fetched; the
    // other things publishing writes are not game files.
    if (!isServableName(file.name) || isPublishOutput(file.name, names)) continue;
    Result<std::string> digest = cachedDigest(root + "/" + file.name, file.identity);
    // A file that vanished or became unreadable since the listing is left out, not fatal.
    if (!digest.ok()) continue;
    listed.Files.push_back(manifestEntry{file.name, file.identity.size, digest.value,
                                         listedControls(root, file, files)});
  }
  return listed;
}

}  // namespace

bool isServableName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return isValidJSONText(name);
}

namespace {

constexpr uint32_t changeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool sameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads every notice that waits; true when there was any (an overflow of the queue included).
bool drainChanges(int watch) {
  alignas(struct inotify_event) char buffer[16 * 1024];
  bool changed = false;
  for (;;) {
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got > 0) {
      changed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return changed || (got < 0 && errno != EAGAIN);
  }
}

// True when the watch vouches that nothing in the root changed since the last listing.
bool unchangedSinceListing(ManifestCache& cache, const std::string& root) {
  struct stat now {};
  if (cache.watch < 0 || !cache.watchCovers || ::stat(root.c_str(), &now) != 0 ||
      !sameFolder(now, cache.watchedRoot)) {
    return false;
  }
  return !drainChanges(cache.watch);
}

// Before the listing, so that a change made while the folder is listed shows at the next request.
void renewWatch(ManifestCache& cache, const std::string& root) {
  struct stat now {};
  const bool haveRoot = ::stat(root.c_str(), &now) == 0;
  if (cache.watch >= 0 && haveRoot && sameFolder(now, cache.watchedRoot)) {
    drainChanges(cache.watch);
    return;
  }
  if (cache.watch >= 0) ::close(cache.watch);
  cache.watch = haveRoot ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (cache.watch >= 0 && ::inotify_add_watch(cache.watch, root.c_str(), changeEvents) < 0) {
    ::close(cache.watch);
    cache.watch = -1;
  }
  cache.watchedRoot = now;
}

}  // namespace

Result<std::shared_ptr<const ServedManifest>> currentManifest(const std::string& root) {
  std::lock_guard<std::mutex> lock(manifestCache.lock);
  const bool sameRoot = manifestCache.manifest && manifestCache.root == root;
  if (sameRoot && unchangedSinceListing(manifestCache, root)) return manifestCache.manifest;
  renewWatch(manifestCache, root);
  manifestCache.watchCovers = false;
  Result<std::vector<FolderFile>> files = listFolderFiles(root);
  if (!files.ok()) return files.error;
  manifestCache.watchCovers = std::none_of(files.value.begin(), files.value.end(),
                                           [](const FolderFile& file) { return file.isLink; });
  if (sameRoot && sameListing(manifestCache.listing, files.value)) return manifestCache.manifest;
  Result<std::string> encoded = encodeManifest(manifestOf(root, files.value));
  if (!encoded.ok()) return encoded.error;
  std::string text = std::move(encoded.value);
  // A change that leaves the content as it was (a file touched) keeps the object, and with it
  // what callers made of it.
  if (!sameRoot || manifestCache.manifest->text != text) {
    manifestCache.manifest =
        std::make_shared<const ServedManifest>(ServedManifest{std::move(text)});
  }
  manifestCache.root = root;
  manifestCache.listing = std::move(files.value);
  return manifestCache.manifest;
}

Result<std::shared_ptr<const ServedManifest>> servedManifest(const std::string& root) {
  Result<std::shared_ptr<const ServedManifest>> published = publishedManifest(root);
  if (!published.ok() || published.value) return published;
  return currentManifest(root);
}

void forgetManifests() {
  {
    std::lock_guard<std::mutex> lock(publishedCache.lock);
    publishedCache.manifest.reset();
  }
  {
    std::lock_guard<std::mutex> lock(manifestCache.lock);
    manifestCache.manifest.reset();
    manifestCache.listing.clear();
  }
  std::lock_guard<std::mutex> lock(digestCacheMutex);
  digestCache.clear();
}

void addPatchRoutes(HttpRoutes& server, const std::string& root,
                    const std::set<std::string>& corruptNames) {
  server.Get("/patch/manifest\\.json",
             [root](const httplib::Request&, httplib::Response& res) { serveManifest(res, root); });
  server.Get("/patch/manifest\\.json\\.sig",
             [root](const httplib::Request&, httplib::Response& res) {
               servePublishedSignature(res, root);
             });
  server.Get("/patch/(.*)",
             [root, corruptNames](const httplib::Request& req, httplib::Response& res) {
               serveFile(req, res, root, corruptNames);
             });
}
