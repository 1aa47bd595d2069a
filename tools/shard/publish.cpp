#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compression.h"
#include "control_files.h"
#include "crypto.h"
#include "folder_files.h"
#include "launcher_release.h"
#include "patch_files.h"
#include "patcher/manifest.h"
#include "publish_record.h"
#include "signing.h"

namespace {

const char* const publishUsage =
    "usage: emberholt-shard publish DIR [--gzip] [--record FILE] [--sign-key FILE | --unsigned]\n"
    "                               [--follow-outside-links]\n"
    "  writes DIR/manifest.json for the files directly inside DIR\n"
    "  --gzip           also NAME.gz beside each file that compression shrinks by a tenth\n"
    "  --record FILE    what the last publish learnt (default: DIR-publish.json beside DIR)\n"
    "  --sign-key FILE  also DIR/manifest.json.sig, signed with this PEM P-256 private key\n"
    "  --unsigned       publish a folder whose last publish was signed without a signature\n"
    "  --follow-outside-links  also publish symbolic links that lead out of DIR\n";

// Below this much to read, publishing is over before progress would be worth a line.
constexpr uint64_t progressThreshold = 64ull << 20;

struct PublishOptions {
  std::string folder;
  bool gzip = false;
  bool followOutsideLinks = false;
  bool allowUnsigned = false;
  std::string recordPath;
  std::string signingKeyPath;
  bool help = false;
};

// A listed file as players know it: a changed size or digest is a changed file.
struct ListedContent {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const ListedContent& other) const {
    return size == other.size && sha256 == other.sha256;
  }
};

// The manifest that the folder holds before this publish, as far as it can be read.
struct PreviousManifest {
  std::string text;  // as it stands in the folder
  std::map<std::string, ListedContent> files;
  std::optional<int64_t> serial;
};

// One game file on its way into the manifest.
struct PlannedFile {
  FolderFile file;
  PublishedFile known;           // from the last publish, when it saw the file as it is now
  bool digestKnown = false;      // known.sha256 holds for the file as it is now
  bool copySettled = false;      // its compressed copy, or the finding that none pays, still holds
  bool wantsControls = false;    // large enough for block-delta updates
  bool controlsSettled = false;  // its control files still describe it
  PublishedFile result;          // what this publish records
};

struct Counts {
  size_t hashed = 0;
  size_t unchanged = 0;
  size_t copies = 0;
  size_t copiesWritten = 0;
};

struct Progress {
  bool shown = false;
  uint64_t total = 0;
  uint64_t done = 0;
  int percent = -1;
};

const char* const linkLeadsOutside =
    "a symbolic link that leads out of the folder (--follow-outside-links publishes it)";

void warn(const std::string& text) {
  std::fprintf(stderr, "emberholt-shard publish: %s\n", text.c_str());
}

// The name as a JSON string: control bytes escaped, invalid UTF-8 replaced, quotes around.
std::string shownName(const std::string& name) {
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Why the launcher could not use a file of this name; nullptr when it can.
const char* leftOutReason(const std::string& name) {
  const std::string lower = lowerASCII(name);
  // Asked first: the launcher skips these names too, but the reason is worth the operator's
  // knowing.
  if (endsWith(lower, ".orig") || endsWith(lower, ".tmp")) {
    return "the launcher's backups and staging files end in .orig and .tmp";
  }
  if (!isPatchableName(name) || !isServableName(name)) return "the launcher skips such names";
  if (guardedName(name) == GuardedName::launchersOwn) {
    return "the launcher's own files have this name";
  }
  return nullptr;
}

// Why some launchers skip a file that is published all the same; nullptr when none does.
const char* skippedByUnsignedLaunchers(const std::string& name) {
  switch (guardedName(name)) {
    case GuardedName::runsCode:
      return "launchers built without a manifest key skip names that run code "
             "(sign the manifest with --sign-key for launchers built with the key)";
    case GuardedName::clientSettings:
      return "launchers built without a manifest key skip it where the data folder is "
             "ClassicUO's folder";
    case GuardedName::none:
    case GuardedName::launchersOwn:
      break;
  }
  return nullptr;
}

Result<PublishOptions> parsePublishOptions(int argc, char** argv) {
  PublishOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--gzip") {
      options.gzip = true;
    } else if (argument == "--follow-outside-links") {
      options.followOutsideLinks = true;
    } else if (argument == "--unsigned") {
      options.allowUnsigned = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--record" || argument == "--sign-key") {
      if (i + 1 >= argc) return failure(argument + " needs a value");
      (argument == "--record" ? options.recordPath : options.signingKeyPath) = argv[++i];
    } else if (argument.rfind("-", 0) == 0) {
      return failure("unknown option " + argument);
    } else if (!options.folder.empty()) {
      return failure("one folder only");
    } else {
      options.folder = argument;
    }
  }
  if (!options.help && options.folder.empty()) return failure("a folder is needed");
  if (options.allowUnsigned && !options.signingKeyPath.empty()) {
    return failure("--unsigned and --sign-key exclude each other");
  }
  return options;
}

// A signed folder stays signed unless the operator says otherwise: every launcher built with the
// manifest key refuses an unsigned manifest, so a forgotten key would stop them all.
Status checkSigningKept(const PublishOptions& options) {
  if (!options.signingKeyPath.empty() || options.allowUnsigned) return std::nullopt;
  struct stat status {};
  const std::string path = options.folder + "/" + signatureName;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return failure("the last publish of " + options.folder + " was signed (" + signatureName +
                 "): publish with --sign-key, or with --unsigned to drop the signature; nothing " +
                 "was published");
}

Status checkPlaces(PublishOptions& options) {
  std::error_code error;
  if (!std::filesystem::is_directory(options.folder, error)) {
    return failure(options.folder + " is not a folder");
  }
  if (options.recordPath.empty())
    options.recordPath = besideFolder(options.folder, "-publish.json");
  std::filesystem::path recordFolder =
      std::filesystem::absolute(options.recordPath).lexically_normal().parent_path();
  if (std::filesystem::equivalent(recordFolder, options.folder, error)) {
    return failure("the record must not be inside the folder that is served");
  }
  return std::nullopt;
}

void removeFromFolder(const std::string& folder, const std::string& name) {
  if (::unlink((folder + "/" + name).c_str()) != 0 && errno != ENOENT) {
    warn(systemError(folder + "/" + name));
  }
}

// Copies that the last publish wrote for files that are gone: nothing lists them any more.
void removeOrphanCopies(const std::string& folder, const PublishRecord& record,
                        std::map<std::string, FileIdentity>& inFolder) {
  for (const auto& [name, known] : record) {
    const std::string copyName = compressedCopyName(name);
    auto copy = inFolder.find(copyName);
    if (!known.copyWritten || inFolder.count(name) > 0 || copy == inFolder.end() ||
        copy->second != known.copyIdentity) {
      continue;
    }
    removeFromFolder(folder, copyName);
    inFolder.erase(copy);
  }
}

// Control files that the last publish wrote for files that are gone.
void removeOrphanControls(const std::string& folder, const PublishRecord& record,
                          std::map<std::string, FileIdentity>& inFolder) {
  for (const auto& [name, known] : record) {
    if (!known.controlsWritten || inFolder.count(name) > 0) continue;
    for (const auto& [controlName, control] :
         {std::pair(coarseControlName(name), known.coarseControl),
          std::pair(fineControlName(name), known.fineControl)}) {
      auto found = inFolder.find(controlName);
      if (found == inFolder.end() || found->second != control.identity) continue;
      removeFromFolder(folder, controlName);
      inFolder.erase(found);
    }
  }
}

std::vector<PlannedFile> chooseFiles(const std::map<std::string, FileIdentity>& inFolder,
                                     const PublishRecord& record) {
  std::set<std::string> names;
  for (const auto& [name, identity] : inFolder) names.insert(name);
  std::vector<PlannedFile> planned;
  for (const auto& [name, identity] : inFolder) {
    if (isPublishOutput(name, names)) continue;
    if (const char* reason = leftOutReason(name)) {
      warn("left out " + shownName(name) + ": " + reason);
      continue;
    }
    if (const char* reason = skippedByUnsignedLaunchers(name)) {
      warn("published " + shownName(name) + ", but " + reason);
    }
    PlannedFile file;
    file.file = FolderFile{name, identity};
    auto found = record.find(name);
    if (found != record.end() && found->second.identity == identity) {
      file.known = found->second;
      file.digestKnown = !file.known.sha256.empty();
    }
    planned.push_back(file);
  }
  return planned;
}

// Decides what becomes of the compressed copy beside a file before anything is read, so that a
// stale copy is gone before the slow part: a server would send it in place of the new file.
void settleCopy(const std::string& folder, const std::map<std::string, FileIdentity>& inFolder,
                bool gzip, PlannedFile& file) {
  const std::string copyName = compressedCopyName(file.file.name);
  auto copy = inFolder.find(copyName);
  const bool present = copy != inFolder.end();
  const bool ours = present && file.known.copyWritten && copy->second == file.known.copyIdentity;
  if (!gzip) {
    if (ours) {
      removeFromFolder(folder, copyName);
    } else if (present) {
      warn(shownName(copyName) + " was not made by publish, and servers that send precompressed " +
           "files send it for " + shownName(file.file.name) +
           ": remove it, or publish with --gzip");
    }
    return;
  }
  file.copySettled =
      file.digestKnown && file.known.compressionTried && (file.known.copyWritten ? ours : true);
  if (present && !(file.copySettled && ours)) removeFromFolder(folder, copyName);
  if (file.copySettled) {
    file.result.compressionTried = true;
    file.result.copyWritten = file.known.copyWritten;
    file.result.copyIdentity = file.known.copyIdentity;
  }
}

// Decides whether the control files beside a file still hold, before anything is read: they are
// made anew only when the file changed or they did; a file too small for them loses those that
// publishing wrote.
void settleControls(const std::string& folder, const std::map<std::string, FileIdentity>& inFolder,
                    const PublishRecord& record, PlannedFile& file) {
  file.wantsControls = file.file.identity.size >= controlFileThreshold;
  // What the last publish wrote, whether or not the file changed since.
  auto recorded = record.find(file.file.name);
  const PublishedFile written = recorded != record.end() ? recorded->second : PublishedFile{};
  const auto ours = [&](const std::string& name, const PublishedControl& control) {
    auto found = inFolder.find(name);
    return written.controlsWritten && found != inFolder.end() && found->second == control.identity;
  };
  const bool coarseOurs = ours(coarseControlName(file.file.name), written.coarseControl);
  const bool fineOurs = ours(fineControlName(file.file.name), written.fineControl);
  file.controlsSettled = file.wantsControls && file.digestKnown && coarseOurs && fineOurs;
  if (file.controlsSettled) {
    file.result.controlsWritten = true;
    file.result.coarseControl = file.known.coarseControl;
    file.result.fineControl = file.known.fineControl;
    return;
  }
  if (file.wantsControls) return;  // written anew over whatever stands there
  if (coarseOurs) removeFromFolder(folder, coarseControlName(file.file.name));
  if (fineOurs) removeFromFolder(folder, fineControlName(file.file.name));
}

// Whether publishing must read the file: for its digest, its compressed copy or its control files.
bool needsReading(const PlannedFile& file, bool gzip) {
  return !file.digestKnown || (gzip && !file.copySettled) ||
         (file.wantsControls && !file.controlsSettled);
}

// Writes one control file whole and returns what the manifest and the record keep of it.
Result<PublishedControl> writeControl(const std::string& path, const std::string& text) {
  if (Status error = writeFileAtomically(path, text, 0644); !error.ok()) return error;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failure(systemError(path));
  Sha256Stream hash = openSha256Stream();
  if (!hash) return failure("SHA-256 unavailable");
  sha256StreamFeed(hash, text.data(), text.size());
  Result<std::string> digest = sha256StreamFinish(hash);
  if (!digest.ok()) return digest.error;
  return PublishedControl{identityOf(status), text.size(), digest.value};
}

Status writeControls(const std::string& folder, ControlSums& sums, PlannedFile& planned) {
  Result<ControlTexts> texts = finishControlSums(sums, planned.file.name);
  if (!texts.ok()) return texts.error;
  Result<PublishedControl> coarse =
      writeControl(folder + "/" + coarseControlName(planned.file.name), texts.value.coarse);
  if (!coarse.ok()) return coarse.error;
  Result<PublishedControl> fine =
      writeControl(folder + "/" + fineControlName(planned.file.name), texts.value.fine);
  if (!fine.ok()) return fine.error;
  planned.result.controlsWritten = true;
  planned.result.coarseControl = coarse.value;
  planned.result.fineControl = fine.value;
  return std::nullopt;
}

void showProgress(Progress& progress) {
  if (!progress.shown) return;
  int percent = progress.total ? static_cast<int>(progress.done * 100 / progress.total) : 100;
  if (percent == progress.percent) return;
  progress.percent = percent;
  std::fprintf(stderr, "\rreading %llu of %llu MiB (%d%%)",
               static_cast<unsigned long long>(progress.done >> 20),
               static_cast<unsigned long long>(progress.total >> 20), percent);
  std::fflush(stderr);
}

// The compressed copy as it is written: PATH.gz.tmp, renamed into place only when it pays.
struct CopyWriter {
  std::string path;
  int fd = -1;
  GzipStreamPtr stream;
  uint64_t originalSize = 0;
  uint64_t written = 0;
  std::string pending;
};

std::string temporaryOf(const CopyWriter& copy) {
  return copy.path + ".tmp";
}

void abandonCopy(CopyWriter& copy) {
  if (copy.fd < 0) return;
  ::close(copy.fd);
  copy.fd = -1;
  ::unlink(temporaryOf(copy).c_str());
}

Status openCopy(CopyWriter& copy, const std::string& path, uint64_t originalSize) {
  copy.path = path;
  copy.originalSize = originalSize;
  copy.stream = openGzipStream(GzipLevel::standard);
  if (!copy.stream) return failure("gzip unavailable");
  copy.fd = ::open(temporaryOf(copy).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (copy.fd < 0) return failure(systemError(temporaryOf(copy)));
  return std::nullopt;
}

// Gives up as soon as the copy is too large to pay: the output only grows from there.
Status feedCopy(CopyWriter& copy, const char* bytes, size_t length, bool last) {
  if (copy.fd < 0) return std::nullopt;
  copy.pending.clear();
  if (Status error = gzipStreamFeed(*copy.stream, bytes, length, last, copy.pending); !error.ok()) {
    return error;
  }
  copy.written += copy.pending.size();
  if (!compressionSaves(copy.originalSize, copy.written)) {
    abandonCopy(copy);
    return std::nullopt;
  }
  Status error = writeAllBytes(copy.fd, copy.pending.data(), copy.pending.size());
  if (!error.ok()) error = failure(temporaryOf(copy) + ": " + error->message);
  return error;
}

// The identity of the copy put in place, or nothing when it did not pay.
Result<std::optional<FileIdentity>> finishCopy(CopyWriter& copy) {
  if (Status error = feedCopy(copy, nullptr, 0, true); !error.ok()) return error;
  if (copy.fd < 0) return std::optional<FileIdentity>();
  Status error;
  if (::fsync(copy.fd) != 0) error = failure(systemError(temporaryOf(copy)));
  if (::close(copy.fd) != 0 && error.ok()) error = failure(systemError(temporaryOf(copy)));
  copy.fd = -1;
  struct stat status {};
  if (error.ok() && ::rename(temporaryOf(copy).c_str(), copy.path.c_str()) != 0) {
    error = failure(systemError(copy.path));
  }
  if (error.ok() && ::stat(copy.path.c_str(), &status) != 0)
    error = failure(systemError(copy.path));
  if (!error.ok()) {
    ::unlink(temporaryOf(copy).c_str());
    return error;
  }
  return std::optional<FileIdentity>(identityOf(status));
}

// One pass over the file for whatever it needs: its digest, its compressed copy or both.
Status readForPublish(const std::string& folder, bool gzip, PlannedFile& planned,
                      Progress& progress) {
  const std::string path = folder + "/" + planned.file.name;
  Sha256Stream hash;
  if (!planned.digestKnown && !(hash = openSha256Stream())) return failure("SHA-256 unavailable");
  CopyWriter copy;
  const bool makeCopy = gzip && !planned.copySettled;
  if (makeCopy) {
    if (Status error = openCopy(copy, folder + "/" + compressedCopyName(planned.file.name),
                                planned.file.identity.size);
        !error.ok()) {
      abandonCopy(copy);
      return error;
    }
  }
  ControlSums sums;
  const bool makeControls = planned.wantsControls && !planned.controlsSettled;
  if (makeControls) {
    if (Status error = openControlSums(sums); !error.ok()) {
      abandonCopy(copy);
      return error;
    }
  }
  Status error = readFileInPieces(path, [&](const char* bytes, size_t length) {
    if (hash) sha256StreamFeed(hash, bytes, length);
    if (makeControls) feedControlSums(sums, bytes, length);
    progress.done += length;
    showProgress(progress);
    return makeCopy ? feedCopy(copy, bytes, length, false) : Status{};
  });
  struct stat after {};
  if (error.ok() &&
      (::stat(path.c_str(), &after) != 0 || identityOf(after) != planned.file.identity)) {
    error = failure(shownName(planned.file.name) + " changed while it was read: publish again");
  }
  if (!error.ok()) {
    abandonCopy(copy);
    return error;
  }
  if (hash) {
    Result<std::string> digest = sha256StreamFinish(hash);
    if (!digest.ok()) return digest.error;
    planned.result.sha256 = digest.value;
  }
  if (makeCopy) {
    Result<std::optional<FileIdentity>> made = finishCopy(copy);
    if (!made.ok()) return made.error;
    planned.result.compressionTried = true;
    planned.result.copyWritten = made.value.has_value();
    planned.result.copyIdentity = made.value.value_or(FileIdentity{});
  }
  if (makeControls) return writeControls(folder, sums, planned);
  return std::nullopt;
}

Status readChangedFiles(const std::string& folder, bool gzip, std::vector<PlannedFile>& planned,
                        Counts& counts) {
  Progress progress;
  for (const PlannedFile& file : planned) {
    if (needsReading(file, gzip)) progress.total += file.file.identity.size;
  }
  progress.shown = ::isatty(STDERR_FILENO) && progress.total >= progressThreshold;
  showProgress(progress);
  Status error;
  for (PlannedFile& file : planned) {
    file.result.identity = file.file.identity;
    file.result.sha256 = file.known.sha256;
    if (!needsReading(file, gzip)) {
      ++counts.unchanged;
    } else if ((error = readForPublish(folder, gzip, file, progress)).ok()) {
      ++(file.digestKnown ? counts.unchanged : counts.hashed);
      if (file.result.copyWritten) ++counts.copiesWritten;
    }
    if (!error.ok()) break;
    if (file.result.copyWritten) ++counts.copies;
  }
  if (progress.shown) std::fputc('\n', stderr);
  return error;
}

// A signature left by an earlier signed publish would sit beside a manifest it does not sign.
Status removeStaleSignature(const std::string& folder) {
  const std::string path = folder + "/" + signatureName;
  if (::unlink(path.c_str()) == 0) {
    warn("removed " + shownName(signatureName) + " of an earlier signed publish: it does not " +
         "sign this manifest, and launchers that check signatures refuse the folder until it " +
         "is published with --sign-key");
  } else if (errno != ENOENT) {
    return failure(systemError(path) + ": nothing was published");
  }
  return std::nullopt;
}

// The serial stays while the manifest would read as it does; any other manifest gets one above
// it, and at least the time in seconds since 1970, so that a folder whose manifest was lost (and
// a manifest of a publish before serials) still starts above what launchers took before.
Result<int64_t> nextSerial(const PreviousManifest& previous, manifest listed) {
  if (previous.serial) {
    listed.Serial = previous.serial;
    const Result<std::string> unchanged = encodeManifest(listed);
    if (!unchanged.ok()) return unchanged.error;
    if (unchanged.value == previous.text) return *previous.serial;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return previous.serial ? std::max(*previous.serial + 1, now) : std::max<int64_t>(now, 1);
}

// The manifest and, with a key, its signature. Both are written whole and synced before either
// is renamed into place, so that a failure on the way leaves the old pair as it was, and the two
// renames follow each other at once. The manifest goes first because the launcher fetches it
// before the signature: a reader that got the old manifest before the first rename still gets
// the old signature, and only one whose two requests both fall between the renames, or on either
// side of both, sees a mismatch (and the player updates again). Renamed the other way round,
// every reader that fetched the manifest between the renames would fail as well. Without a key,
// an old signature goes just before the manifest is renamed in. Readable by the web server's
// own user, whoever runs publish.
Status writeManifest(const std::string& folder, const std::vector<PlannedFile>& planned,
                     const PreviousManifest& previous, const SigningKey& key) {
  manifest listed;
  for (const PlannedFile& file : planned) {
    manifestEntry entry{file.file.name, file.file.identity.size, file.result.sha256, {}};
    if (file.result.controlsWritten) {
      for (const auto& [name, control] :
           {std::pair(coarseControlName(file.file.name), file.result.coarseControl),
            std::pair(fineControlName(file.file.name), file.result.fineControl)}) {
        entry.Deltas.push_back(DeltaFile{name, control.size, control.sha256});
      }
    }
    listed.Files.push_back(std::move(entry));
  }
  const Result<int64_t> serial = nextSerial(previous, listed);
  if (!serial.ok()) return serial.error;
  listed.Serial = serial.value;
  const Result<std::string> encoded = encodeManifest(listed);
  if (!encoded.ok()) return encoded.error;
  const std::string& text = encoded.value;
  const std::string manifestPath = folder + "/" + manifestName;
  const std::string signaturePath = folder + "/" + signatureName;
  std::string signature;
  if (key) {
    Result<std::string> made = signManifest(key, text);
    if (!made.ok()) return made.error;
    signature = made.value;
  }
  if (Status error = writeTemporaryFile(manifestPath, text, 0644); !error.ok()) return error;
  if (Status error =
          key ? writeTemporaryFile(signaturePath, signature, 0644) : removeStaleSignature(folder);
      !error.ok()) {
    discardTemporaryFile(manifestPath);
    return error;
  }
  if (Status error = renameTemporaryFile(manifestPath); !error.ok()) {
    if (key) discardTemporaryFile(signaturePath);
    return error;
  }
  if (!key) return std::nullopt;
  if (Status error = renameTemporaryFile(signaturePath); !error.ok()) {
    return failure(error->message + ": the new manifest is in place without its signature, " +
                   "which launchers that check signatures refuse: publish again");
  }
  return std::nullopt;
}

// Whatever the folder's manifest lists now; a missing or damaged one lists nothing.
PreviousManifest readPreviousManifest(const std::string& folder) {
  PreviousManifest previous;
  std::string& text = previous.text;
  if (!readFileInPieces(folder + "/" + manifestName, [&text](const char* bytes, size_t length) {
         text.append(bytes, length);
         return Status{};
       }).ok()) {
    return previous;
  }
  // Read as a launcher reads it; a manifest it refuses lists nothing.
  const Result<manifest> listed = decodeManifest(text);
  if (!listed.ok()) return previous;
  previous.serial = listed.value.Serial;
  for (const manifestEntry& entry : listed.value.Files) {
    previous.files[entry.Name] = ListedContent{entry.Size, entry.SHA256};
  }
  return previous;
}

// One line per name that players see added, changed or removed, in that order, each group in
// the manifest's byte order.
std::string changeLines(const PreviousManifest& previous, const std::vector<PlannedFile>& planned) {
  std::string added;
  std::string changed;
  std::set<std::string> listed;
  for (const PlannedFile& file : planned) {
    listed.insert(file.file.name);
    const auto known = previous.files.find(file.file.name);
    const ListedContent now{file.file.identity.size, file.result.sha256};
    if (known == previous.files.end()) {
      added += "added " + shownName(file.file.name) + "\n";
    } else if (!(known->second == now)) {
      changed += "changed " + shownName(file.file.name) + "\n";
    }
  }
  std::string removed;
  for (const auto& [name, content] : previous.files) {
    if (listed.count(name) == 0) removed += "removed " + shownName(name) + "\n";
  }
  return added + changed + removed;
}

void saveRecord(const std::string& path, const std::vector<PlannedFile>& planned) {
  PublishRecord record;
  for (const PlannedFile& file : planned) record[file.file.name] = file.result;
  if (Status error = writePublishRecord(path, record, std::time(nullptr)); !error.ok()) {
    warn(error->message + ": the next publish reads every file again");
  }
}

std::string counted(size_t count, const char* one, const char* more) {
  return std::to_string(count) + " " + (count == 1 ? one : more);
}

std::string summary(const std::vector<PlannedFile>& planned, const Counts& counts, bool gzip) {
  std::string text = "published " + counted(planned.size(), "file", "files") + ": " +
                     std::to_string(counts.hashed) + " hashed, " +
                     std::to_string(counts.unchanged) + " unchanged";
  if (gzip) {
    text += "; " + counted(counts.copies, "compressed copy", "compressed copies") + ", " +
            std::to_string(counts.copiesWritten) + " new";
  }
  return text + "\n";
}

Status publish(const PublishOptions& options) {
  // Before anything in the folder changes: a key that cannot sign leaves it as it was.
  SigningKey key;
  if (!options.signingKeyPath.empty()) {
    Result<SigningKey> loaded = loadSigningKey(options.signingKeyPath);
    if (!loaded.ok()) return failure(loaded.error->message + ": nothing was published");
    key = loaded.value;
  }
  Result<PublishRecord> record = readPublishRecord(options.recordPath);
  if (!record.ok()) warn(record.error->message + ": every file is read again");
  setFollowLinksOutside(options.followOutsideLinks);
  std::vector<std::string> linksLeftOut;
  Result<std::vector<FolderFile>> listed = listFolderFiles(options.folder, &linksLeftOut);
  if (!listed.ok()) return listed.error;
  for (const std::string& name : linksLeftOut) {
    warn("left out " + shownName(name) + ": " + linkLeadsOutside);
  }
  std::map<std::string, FileIdentity> inFolder;
  for (const FolderFile& file : listed.value) inFolder[file.name] = file.identity;
  removeOrphanCopies(options.folder, record.value, inFolder);
  removeOrphanControls(options.folder, record.value, inFolder);
  std::vector<PlannedFile> planned = chooseFiles(inFolder, record.value);
  for (PlannedFile& file : planned) {
    settleCopy(options.folder, inFolder, options.gzip, file);
    settleControls(options.folder, inFolder, record.value, file);
  }
  Counts counts;
  if (Status error = readChangedFiles(options.folder, options.gzip, planned, counts); !error.ok()) {
    return error;
  }
  const PreviousManifest previous = readPreviousManifest(options.folder);
  if (Status error = writeManifest(options.folder, planned, previous, key); !error.ok()) {
    return error;
  }
  saveRecord(options.recordPath, planned);
  std::fputs((changeLines(previous, planned) + summary(planned, counts, options.gzip)).c_str(),
             stdout);
  return std::nullopt;
}

}  // namespace

int runPublish(int argc, char** argv) {
  Result<LauncherReleaseOptions> release = takeLauncherReleaseOptions(argc, argv);
  Result<PublishOptions> parsed = parsePublishOptions(argc, argv);
  if (!release.ok() || !parsed.ok()) {
    warn((release.ok() ? parsed.error : release.error)->message);
    std::fputs(publishUsage, stderr);
    std::fputs(launcherReleaseUsage, stderr);
    return 2;
  }
  PublishOptions options = parsed.value;
  if (options.help) {
    std::fputs(publishUsage, stdout);
    std::fputs(launcherReleaseUsage, stdout);
    return 0;
  }
  Status error = checkPlaces(options);
  if (error.ok()) {
    if (Status refused = checkSigningKept(options); !refused.ok()) {
      warn(refused->message);
      return 2;
    }
    error = publishLauncherRelease(options.folder, release.value);
    if (error.ok()) error = publish(options);
  }
  if (!error.ok()) {
    warn(error->message);
    return 1;
  }
  return 0;
}
