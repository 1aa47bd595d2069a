/*
 * Checks a published folder the way a launcher would take it and reports each problem as one line.
 * runVerify parses the command line and loads the optional verifying key. verifyFolder then reads
 * the manifest and lets the launcher's decoder accept or reject it. Only when the decoder accepts
 * it are the file entries walked: each listed file, its gzip copy and the control files under
 * "Deltas" are hashed and compared with their promised size and SHA-256. The signature is checked
 * last, over the manifest text as read. Every check appends to one Findings value, which the
 * report prints and the exit status follows.
 */
#include "verify.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compression.h"
#include "crypto.h"
#include "folder_files.h"
#include "patch_files.h"
#include "patcher/manifest.h"
#include "platform/files.h"
#include "shared/json_document.h"
#include "signing.h"

namespace {

// Printed to standard error after a command-line error and to standard output for --help.
const char* const verifyUsage =
    "usage: emberholt-shard verify DIR [--public-key FILE]\n"
    "  checks DIR as a launcher takes it: the manifest, every listed file's size and digest,\n"
    "  the compressed copies (NAME.gz), the control files that entries list and, with the PEM\n"
    "  P-256 public key, the signature; prints what is wrong and exits 1 when anything is\n";

// The folder may stay empty only when help was asked for.
struct VerifyOptions {
  std::string folder;
  std::string publicKeyPath;
  bool help = false;
};

// What the check found; every problem is one line for the operator.
struct Findings {
  // An empty list is what makes the exit status 0.
  std::vector<std::string> problems;
  // Counts entries with a usable name and size, including those then skipped as unwritable.
  size_t files = 0;
  // Counts copies that exist beside a listed file, whether or not they unpack correctly.
  size_t copies = 0;
  // Counts every element of each "Deltas" array, even one that turns out to have no name.
  size_t controlFiles = 0;
  // Replaced by checkSignature with "none", "not checked (no --public-key)", "missing", "not
  // valid" or "valid".
  std::string signature = "not checked";
};

// The content that a listing promises for one file of the folder.
struct Promised {
  std::string name;
  // Empty when the listing gives no size or null; then only the digest is compared.
  std::optional<uint64_t> size;
  // Stays empty when the listing has no string "SHA256".
  std::string sha256;
};

// What reading a file or unpacking a copy gave.
struct ReadContent {
  uint64_t size = 0;
  std::string sha256;
};

// JSON quoting makes quotes, spaces and control characters visible in a finding, e.g. a"b is shown
// as "a\"b". The replace handler substitutes bytes that are not valid UTF-8 instead of throwing.
std::string shownName(const std::string& name) {
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Options and the folder may come in any order; any argument starting with "-", a lone "-"
// included, is taken as an option.
Result<VerifyOptions> parseVerifyOptions(int argc, char** argv) {
  VerifyOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--public-key") {
      // --public-key as the last argument fails rather than reading past argv.
      if (i + 1 >= argc) return failure(argument + " needs a value");
      options.publicKeyPath = argv[++i];
    } else if (argument.rfind("-", 0) == 0) {
      return failure("unknown option " + argument);
    } else if (!options.folder.empty()) {
      return failure("one folder only");
    } else {
      options.folder = argument;
    }
  }
  // --help alone needs no folder.
  if (!options.help && options.folder.empty()) return failure("a folder is needed");
  return options;
}

// The member as the launcher's reader finds it: the exact key, else one that differs only in
// letter case; of two such members the later counts. Null when there is none.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  // Non-objects give null, so callers may pass any array element.
  if (!object.is_object()) return nullptr;
  const JsonValue* exact = nullptr;
  const JsonValue* loose = nullptr;
  for (auto item = object.begin(); item != object.end(); ++item) {
    if (item.key() == key) exact = &item.value();
    if (equalIgnoringCase(item.key(), key)) loose = &item.value();
  }
  // Example: with key "Name" and members "name" then "NAME", no exact match exists, so the later
  // "NAME" is returned; if "Name" were present it would win.
  return exact ? exact : loose;
}

Result<std::string> readWhole(const std::string& path) {
  std::string text;
  // readFileInPieces hands over chunks; appending them rebuilds the whole file.
  Status read = readFileInPieces(path, [&text](const char* bytes, size_t length) {
    text.append(bytes, length);
    return Status{};
  });
  if (!read.ok()) return read;
  return text;
}

// The file's size and digest, read in pieces.
Result<ReadContent> readContent(const std::string& path) {
  // Hashing as the chunks arrive keeps memory flat however large the file is.
  Sha256Stream hash = openSha256Stream();
  if (!hash) return failure("SHA-256 unavailable");
  ReadContent content;
  Status read = readFileInPieces(path, [&](const char* bytes, size_t length) {
    sha256StreamFeed(hash, bytes, length);
    // The size is the count of bytes actually read, for comparison with the listed size.
    content.size += length;
    return Status{};
  });
  if (!read.ok()) return read;
  Result<std::string> digest = sha256StreamFinish(hash);
  if (!digest.ok()) return digest.error;
  content.sha256 = digest.value;
  return content;
}

// The size and digest of what the gzip copy unpacks to.
Result<ReadContent> unpackedContent(const std::string& path) {
  Sha256Stream hash = openSha256Stream();
  GunzipStreamPtr unpack = openGunzipStream();
  if (!hash || !unpack) return failure("SHA-256 or gzip unavailable");
  ReadContent content;
  Status read = readFileInPieces(path, [&](const char* bytes, size_t length) {
    // Each compressed chunk is unpacked as it arrives, and its output is hashed and counted. The
    // size is therefore the unpacked size, and a failing feed stops the read.
    return gunzipStreamFeed(*unpack, bytes, length, [&](const char* out, size_t count) {
      sha256StreamFeed(hash, out, count);
      content.size += count;
    });
  });
  if (!read.ok()) return read;
  // Without this, a truncated copy would show up only as a size or digest mismatch, not as
  // truncation.
  if (!gunzipStreamFinished(*unpack)) return failure("the gzip data ends early");
  Result<std::string> digest = sha256StreamFinish(hash);
  if (!digest.ok()) return digest.error;
  content.sha256 = digest.value;
  return content;
}

// What differs between a promise and what was read; empty when nothing does.
std::string mismatch(const Promised& promised, const ReadContent& found) {
  // Size comes first, so a short file reads e.g. "10 bytes, listed as 12", and the digest is
  // reported only when the sizes agree or no size is listed.
  if (promised.size && *promised.size != found.size) {
    return std::to_string(found.size) + " bytes, listed as " + std::to_string(*promised.size);
  }
  if (found.sha256 != promised.sha256) return "its SHA-256 is not the listed one";
  return "";
}

// The error of a read without the path in front, which the finding names already.
std::string withoutPath(const Error& error, const std::string& path) {
  // Example: path "out/a.bin" and message "out/a.bin: no such file" give "no such file"; other
  // messages pass through unchanged.
  const std::string prefix = path + ": ";
  return error.message.rfind(prefix, 0) == 0 ? error.message.substr(prefix.size()) : error.message;
}

void checkPromise(const std::string& folder, const Promised& promised, const std::string& shown,
                  Findings& findings) {
  // Callers pass only names that passed isServableName.
  const std::string path = folder + "/" + promised.name;
  Result<ReadContent> found = readContent(path);
  // A read failure, such as a missing file, becomes the finding's text.
  const std::string wrong =
      found.ok() ? mismatch(promised, found.value) : withoutPath(*found.error, path);
  if (!wrong.empty()) findings.problems.push_back(shown + ": " + wrong);
}

// A copy beside a listed file is what servers that send precompressed files (nginx's
// gzip_static) send in the file's place, however old it is.
void checkCopy(const std::string& folder, const Promised& file, Findings& findings) {
  const std::string copyName = compressedCopyName(file.name);
  struct stat status {};
  // A missing copy is no problem. lstat does not follow symbolic links, so a link counts as
  // present.
  if (::lstat((folder + "/" + copyName).c_str(), &status) != 0) return;
  ++findings.copies;
  const std::string path = folder + "/" + copyName;
  Result<ReadContent> unpacked = unpackedContent(path);
  std::string wrong =
      unpacked.ok() ? mismatch(file, unpacked.value) : withoutPath(*unpacked.error, path);
  if (!wrong.empty()) {
    findings.problems.push_back(shownName(copyName) + ": " + wrong + " (servers send it for " +
                                shownName(file.name) + ")");
  }
}

// where prefixes any problem recorded here. On nullopt the problem is already recorded and the
// caller skips the element.
std::optional<Promised> promiseOf(const JsonValue& item, const std::string& where,
                                  Findings& findings) {
  Promised promised;
  const JsonValue* name = member(item, "Name");
  const JsonValue* size = member(item, "Size");
  const JsonValue* sha256 = member(item, "SHA256");
  if (!name || !name->is_string()) {
    findings.problems.push_back(where + ": no file name");
    return std::nullopt;
  }
  promised.name = name->get<std::string>();
  std::int64_t listedSize = 0;
  if (size && !size->is_null()) {
    // A negative value such as -1 is rejected, as is anything readValue cannot read as a 64-bit
    // integer.
    if (!readValue(*size, listedSize) || listedSize < 0) {
      findings.problems.push_back(where + ": \"Size\" is not a whole number");
      return std::nullopt;
    }
    promised.size = static_cast<uint64_t>(listedSize);
  }
  // A digest that is not a string is left empty without a finding here.
  if (sha256 && sha256->is_string()) promised.sha256 = sha256->get<std::string>();
  return promised;
}

// Control files that an entry lists beside its file ("Deltas"), each with its size and digest.
void checkControlFiles(const std::string& folder, const JsonValue& entry, const std::string& file,
                       Findings& findings) {
  // A missing or null "Deltas" means the entry has no control files.
  const JsonValue* controls = member(entry, "Deltas");
  if (!controls || controls->is_null()) return;
  if (!controls->is_array()) {
    findings.problems.push_back(shownName(file) + ": \"Deltas\" is not an array");
    return;
  }
  for (const JsonValue& control : *controls) {
    ++findings.controlFiles;
    std::optional<Promised> promised =
        promiseOf(control, shownName(file) + ": a control file", findings);
    if (!promised) continue;
    // Unservable control names are reported and never read.
    if (!isServableName(promised->name)) {
      findings.problems.push_back(shownName(file) + ": the control file " +
                                  shownName(promised->name) + " cannot be served");
    } else {
      checkPromise(folder, *promised, shownName(promised->name), findings);
    }
  }
}

// Why the launcher would not write a listed name; empty when it would.
std::string skippedBecause(const std::string& name, std::set<std::string>& seen) {
  // The first matching reason wins. A name is added to seen only after the first two tests pass,
  // so a skipped name does not mark its other-case spellings as duplicates.
  if (!isPatchableName(name) || !isServableName(name)) return "the launcher skips such names";
  if (guardedName(name) == GuardedName::launchersOwn)
    return "the launcher never writes its own files";
  // Names are compared upper-cased: after "Data.pak", a later "DATA.PAK" is reported and only the
  // first is checked.
  if (!seen.insert(upperCaseFileName(name)).second) {
    return "listed before under this name in other letter case: the launcher takes the first";
  }
  return "";
}

// A missing or non-array "files" checks no entries and adds no problem.
void checkEntries(const std::string& folder, const JsonValue& document, Findings& findings) {
  const JsonValue* files = member(document, "files");
  if (!files || !files->is_array()) return;
  std::set<std::string> seen;
  for (const JsonValue& entry : *files) {
    std::optional<Promised> file = promiseOf(entry, "an entry of the manifest", findings);
    if (!file) continue;
    ++findings.files;
    if (std::string why = skippedBecause(file->name, seen); !why.empty()) {
      findings.problems.push_back(shownName(file->name) + ": " + why);
      continue;
    }
    checkPromise(folder, *file, shownName(file->name), findings);
    // The copy and the control files are checked only for names the launcher would write.
    checkCopy(folder, *file, findings);
    checkControlFiles(folder, entry, file->name, findings);
  }
}

void checkSignature(const std::string& folder, const std::string& manifest, const SigningKey& key,
                    Findings& findings) {
  const std::string path = folder + "/" + signatureName;
  struct stat status {};
  // Whether the file exists matters only for the wording when no key is given.
  const bool present = ::stat(path.c_str(), &status) == 0;
  if (!key) {
    findings.signature = present ? "not checked (no --public-key)" : "none";
    return;
  }
  // With a key, any read failure, absence included, counts as "missing".
  Result<std::string> signature = readWhole(path);
  if (!signature.ok()) {
    findings.signature = "missing";
    findings.problems.push_back(std::string(signatureName) + ": " +
                                withoutPath(*signature.error, path) +
                                ": launchers built with the key refuse the folder");
  } else if (!signatureHolds(key, manifest, signature.value)) {
    // The signature is checked over the exact manifest bytes read from disk.
    findings.signature = "not valid";
    findings.problems.push_back(std::string(signatureName) + ": not the key's signature over " +
                                manifestName + ": launchers built with the key refuse the folder");
  } else {
    findings.signature = "valid";
  }
}

// Launchers built with the manifest key take a serial that is not a whole number of 0 or more for
// none, and refuse the manifest once they remember one.
void checkSerial(const JsonValue& document, Findings& findings) {
  const JsonValue* serial = member(document, "Serial");
  std::int64_t number = 0;
  // An absent or null "Serial" passes; e.g. -3 is reported.
  if (serial && !serial->is_null() && (!readValue(*serial, number) || number < 0)) {
    findings.problems.push_back(std::string(manifestName) +
                                ": \"Serial\" is not a whole number of 0 or more");
  }
}

Findings verifyFolder(const std::string& folder, const SigningKey& key) {
  Findings findings;
  const std::string path = folder + "/" + manifestName;
  Result<std::string> text = readWhole(path);
  // An unreadable manifest is the only finding, and the signature stays "not checked".
  if (!text.ok()) {
    findings.problems.push_back(std::string(manifestName) + ": " + withoutPath(*text.error, path));
    return findings;
  }
  // The launcher's own decoding decides whether the manifest is taken at all.
  if (Result<manifest> decoded = decodeManifest(text.value); !decoded.ok()) {
    findings.problems.push_back(std::string(manifestName) + ": " + decoded.error->message);
  } else if (Result<JsonValue> document = parseFirstJsonValue(text.value); document.ok()) {
    checkSerial(document.value, findings);
    checkEntries(folder, document.value, findings);
  }
  // The signature is checked even when decoding failed.
  checkSignature(folder, text.value, key, findings);
  return findings;
}

std::string counted(size_t count, const char* one, const char* more) {
  // Example: 1 gives "1 file", 0 gives "0 files".
  return std::to_string(count) + " " + (count == 1 ? one : more);
}

// Problems come first, then one summary line, e.g. "checked 3 files, 1 compressed copy, 0 control
// files; signature none: nothing wrong".
std::string report(const Findings& findings) {
  std::string text;
  for (const std::string& problem : findings.problems) text += problem + "\n";
  text += "checked " + counted(findings.files, "file", "files") + ", " +
          counted(findings.copies, "compressed copy", "compressed copies") + ", " +
          counted(findings.controlFiles, "control file", "control files") + "; signature " +
          findings.signature + ": ";
  text += findings.problems.empty() ? std::string("nothing wrong")
                                    : counted(findings.problems.size(), "problem", "problems");
  return text + "\n";
}

}  // namespace

// Exit status 2 comes only from a bad command line or an unloadable key, before the folder is
// touched.
int runVerify(int argc, char** argv) {
  Result<VerifyOptions> parsed = parseVerifyOptions(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "emberholt-shard verify: %s\n%s", parsed.error->message.c_str(),
                 verifyUsage);
    return 2;
  }
  if (parsed.value.help) {
    std::fputs(verifyUsage, stdout);
    return 0;
  }
  // An empty key makes checkSignature report without verifying.
  SigningKey key;
  if (!parsed.value.publicKeyPath.empty()) {
    Result<SigningKey> loaded = loadVerifyingKey(parsed.value.publicKeyPath);
    if (!loaded.ok()) {
      std::fprintf(stderr, "emberholt-shard verify: %s\n", loaded.error->message.c_str());
      return 2;
    }
    key = loaded.value;
  }
  const Findings findings = verifyFolder(parsed.value.folder, key);
  std::fputs(report(findings).c_str(), stdout);
  return findings.problems.empty() ? 0 : 1;
}
