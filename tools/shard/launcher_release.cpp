/*
 * Publishes a signed launcher release into a patch folder and takes its options out of a publish
 * command line. publishLauncherRelease first reads the folder's current record, checks the new
 * serial against it, loads the key and reads the program. It then signs the dumped JSON record and
 * writes the executable, the signature and the record, in that order, through writeFileInPlace.
 * isLauncherReleaseName recognises every name written here, temporaries included.
 */
#include "launcher_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "folder_files.h"
#include "signing.h"

const char* const launcherReleaseUsage =
    "  --launcher FILE  also publish FILE as the current launcher, with its signed record:\n"
    "    --launcher-version TEXT  the version shown to players\n"
    "    --launcher-serial N      above the serial of the record already in DIR\n"
    "    --launcher-key FILE      the launcher key's PEM P-256 private key (read, never stored)\n"
    "    --launcher-expires T     optional: the record is refused from T (seconds since 1970)\n";

namespace {

const char* const releaseRecordName = "launcher.json";
const char* const releaseSignatureName = "launcher.json.sig";

// Accepts only when stoll consumed the whole text: "12x" stops after 2 of 3 characters and is
// refused, and an out-of-range value throws and is refused. Without allowNegative, "0" and "-3"
// are refused because out must be above 0.
bool readNumber(const std::string& text, bool allowNegative, std::int64_t& out) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoll(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && (allowNegative || out > 0) && std::isdigit(text.back());
}

// Writes NAME.tmp, syncs it and only then renames it over NAME, so a reader of NAME finds either
// the old file or the whole new one. On any failure the temporary is unlinked.
Status writeFileInPlace(const std::string& folder, const std::string& name,
                        const std::string& bytes) {
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(systemError(temporary));
  Status written = writeAllBytes(fd, bytes.data(), bytes.size());
  if (written.ok() && ::fsync(fd) != 0) written = failure(systemError(temporary));
  ::close(fd);
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = failure(systemError(path));
  }
  if (!written.ok()) ::unlink(temporary.c_str());
  return written;
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(path + ": cannot be read");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return failure(path + ": cannot be read");
  return bytes.str();
}

// The serial and executable of the record the folder holds now; serial 0 without one.
struct PublishedRelease {
  std::int64_t serial = 0;
  std::string name;
};

// An unreadable file, text that is not a JSON object, or fields of the wrong type leave the
// defaults, so a broken record counts as serial 0.
PublishedRelease currentRelease(const std::string& folder) {
  PublishedRelease release;
  Result<std::string> bytes = readWhole(folder + "/" + releaseRecordName);
  if (!bytes.ok()) return release;
  const nlohmann::json record = nlohmann::json::parse(bytes.value, nullptr, false);
  if (!record.is_object()) return release;
  if (auto serial = record.find("serial"); serial != record.end() && serial->is_number_integer()) {
    release.serial = serial->get<std::int64_t>();
  }
  if (auto name = record.find("name"); name != record.end() && name->is_string()) {
    release.name = name->get<std::string>();
  }
  return release;
}

// Case-sensitive: "launcher.EXE" does not count, and the published name then gets no suffix.
bool endsWithExe(const std::string& path) {
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

}  // namespace

Result<LauncherReleaseOptions> takeLauncherReleaseOptions(int& argc, char** argv) {
  LauncherReleaseOptions options;
  bool anyGiven = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Every argument beginning with --launcher is taken here, so a misspelling such as --launcherx
    // reaches the unknown-option error rather than passing on to publish.
    if (argument.rfind("--launcher", 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= argc) return failure(argument + " needs a value");
    // The next argument is always the value, even one beginning with --; a repeated option keeps
    // its last value.
    const std::string value = argv[++i];
    anyGiven = true;
    std::int64_t number = 0;
    if (argument == "--launcher") {
      options.program = value;
    } else if (argument == "--launcher-version") {
      options.version = value;
    } else if (argument == "--launcher-key") {
      options.keyPath = value;
    } else if (argument == "--launcher-serial") {
      if (!readNumber(value, false, number))
        return failure("--launcher-serial needs a number above 0");
      options.serial = static_cast<std::uint64_t>(number);
    } else if (argument == "--launcher-expires") {
      if (!readNumber(value, true, number)) return failure("--launcher-expires needs a number");
      options.expires = number;
    } else {
      return failure("unknown option " + argument);
    }
  }
  argc = kept;
  // With no --launcher option the empty options publish nothing. Once any is given, all four
  // required ones must be present, so --launcher-expires alone is refused.
  if (!anyGiven) return options;
  if (options.program.empty() || options.version.empty() || options.serial == 0 ||
      options.keyPath.empty()) {
    return failure(
        "--launcher needs --launcher-version, --launcher-serial and --launcher-key beside it");
  }
  return options;
}

Status publishLauncherRelease(const std::string& folder, const LauncherReleaseOptions& options) {
  if (options.program.empty()) return std::nullopt;
  // Everything is checked before the folder changes.
  const PublishedRelease current = currentRelease(folder);
  // The serial passed readNumber as a positive int64, so the cast keeps its value. With the folder
  // at serial 7, serial 7 is refused and 8 is accepted.
  if (static_cast<std::int64_t>(options.serial) <= current.serial) {
    return failure("--launcher-serial " + std::to_string(options.serial) +
                   " does not rise above the published " + std::to_string(current.serial) +
                   ": nothing was published");
  }
  Result<SigningKey> key = loadSigningKey(options.keyPath);
  if (!key.ok()) return failure(key.error->message + ": nothing was published");
  Result<std::string> program = readWhole(options.program);
  if (!program.ok()) return failure(program.error->message + ": nothing was published");
  Result<std::string> digest = fileSHA256(options.program);
  if (!digest.ok()) return digest.error;

  const std::string name =
      "launcher-" + std::to_string(options.serial) + (endsWithExe(options.program) ? ".exe" : "");
  nlohmann::ordered_json record;
  record["version"] = options.version;
  record["serial"] = options.serial;
  record["size"] = program.value.size();
  record["sha256"] = digest.value;
  record["name"] = name;
  if (options.expires) record["expires"] = *options.expires;
  // These exact bytes are both signed and written, so the signature covers the record as stored.
  const std::string recordBytes = record.dump(2);
  Result<std::string> signature = signManifest(key.value, recordBytes);
  if (!signature.ok()) return signature.error;

  // The executable first: a launcher that reads the new record finds its file.
  if (Status placed = writeFileInPlace(folder, name, program.value); !placed.ok()) return placed;
  // A failed write returns at once; files already renamed into place stay.
  if (Status signed_ = writeFileInPlace(folder, releaseSignatureName, signature.value);
      !signed_.ok()) {
    return signed_;
  }
  if (Status written = writeFileInPlace(folder, releaseRecordName, recordBytes); !written.ok()) {
    return written;
  }
  // The old executable is removed only after the new record is in place, only when its name
  // differs, and only when it matches the release pattern, so a record naming some other file
  // cannot make this unlink it.
  if (!current.name.empty() && current.name != name && isLauncherReleaseName(current.name)) {
    ::unlink((folder + "/" + current.name).c_str());  // no record names it any more
  }
  std::printf("launcher %s (serial %llu) published as %s\n", options.version.c_str(),
              static_cast<unsigned long long>(options.serial), name.c_str());
  return std::nullopt;
}

bool isLauncherReleaseName(const std::string& name) {
  // The whole name must match: "launcher-12.exe.tmp" matches, while "launcher-.exe" and
  // "launcher-12.bin" do not.
  static const std::regex release(R"(launcher(\.json(\.sig)?|-[0-9]+(\.exe)?)(\.tmp)?)");
  return std::regex_match(name, release);
}
