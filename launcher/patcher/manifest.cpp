#include "patcher/manifest.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "local_state/config.h"
#include "local_state/digest_record.h"
#include "local_state/manifest_serial.h"
#include "local_state/self_update_files.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "shared/json_document.h"
#include "shared/json_layout_scan.h"
#include "shared/printable_text.h"

namespace {

char upperCaseAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char lowerCaseAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upperCaseAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = upperCaseAscii(c);
  return upper;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         equalIgnoringCase(text.substr(text.size() - ending.size()), ending);
}

// Windows gives these names to devices in every folder, whatever their extension: also with the
// superscript digits 1, 2 and 3 after COM and LPT.
bool isDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = upperCaseAscii(base);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.rfind("COM", 0) != 0 && upper.rfind("LPT", 0) != 0) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

// A "~" and a digit before the extension is how Windows forms the short 8.3 alias of a long
// name: such a name can be another file's alias, and writing it replaces that file.
bool looksLikeShortAlias(std::string_view name) {
  const std::string_view stem = name.substr(0, name.rfind('.'));
  for (size_t tilde = stem.find('~'); tilde != std::string_view::npos;
       tilde = stem.find('~', tilde + 1)) {
    if (tilde + 1 < stem.size() && stem[tilde + 1] >= '0' && stem[tilde + 1] <= '9') return true;
  }
  return false;
}

bool holdsBidiControl(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const size_t length = utf8CharacterLength(name, at);
    if (length > 1 && isBidiControl(name.substr(at, length))) return true;
    at += length == 0 ? 1 : length;
  }
  return false;
}

// Extensions by which Windows runs a file or a program loads it, and the files beside a program
// that choose which code it loads (".config", ".manifest", ".local").
constexpr std::string_view codeExtensions[] = {
    ".exe",        ".dll",
    ".com",        ".bat",
    ".cmd",        ".scr",
    ".pif",        ".cpl",
    ".msi",        ".msp",
    ".mst",        ".msc",
    ".ps1",        ".psm1",
    ".psd1",       ".ps1xml",
    ".psc1",       ".vbs",
    ".vbe",        ".vb",
    ".js",         ".jse",
    ".wsf",        ".wsh",
    ".ws",         ".wsc",
    ".hta",        ".sct",
    ".shs",        ".lnk",
    ".url",        ".scf",
    ".reg",        ".inf",
    ".jar",        ".sys",
    ".drv",        ".ocx",
    ".ax",         ".efi",
    ".chm",        ".xll",
    ".gadget",     ".application",
    ".appref-ms",  ".settingcontent-ms",
    ".library-ms", ".search-ms",
    ".msh",        ".msh1",
    ".msh2",       ".mshxml",
    ".msh1xml",    ".msh2xml",
    ".config",     ".manifest",
    ".local",
};

constexpr bool isLowerCaseWithOneDotFirst(std::string_view extension) {
  if (extension.empty() || extension[0] != '.') return false;
  for (const char c : extension.substr(1)) {
    if (c == '.' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

constexpr bool eachIsLowerCaseWithOneDotFirst() {
  for (const std::string_view extension : codeExtensions) {
    if (!isLowerCaseWithOneDotFirst(extension)) return false;
  }
  return true;
}
static_assert(eachIsLowerCaseWithOneDotFirst(),
              "isCodeExtension compares the part of a name from its last dot, in lower case");

constexpr size_t longestCodeExtension() {
  size_t longest = 0;
  for (const std::string_view extension : codeExtensions) {
    longest = std::max(longest, extension.size());
  }
  return longest;
}

// Whether the part of a name from its last dot is one of the code extensions, without regard to
// letter case. Each of them holds one dot, its first character, so a name ends in one exactly
// when that part is it. Asked for every listed name, so by a search of the sorted extensions.
bool isCodeExtension(std::string_view extension) {
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> extensions(std::begin(codeExtensions), std::end(codeExtensions));
    std::sort(extensions.begin(), extensions.end());
    return extensions;
  }();
  char lower[longestCodeExtension()];
  if (extension.empty() || extension.size() > sizeof lower) return false;
  for (size_t i = 0; i < extension.size(); ++i) lower[i] = lowerCaseAscii(extension[i]);
  return std::binary_search(sorted.begin(), sorted.end(),
                            std::string_view(lower, extension.size()));
}

// The launcher's program as it is shipped, on Windows and natively.
constexpr std::string_view launcherProgramNames[] = {"emberholt.exe", "emberholt"};

constexpr std::string_view clientSettingsName = "settings.json";

bool isAscii(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Equal for two names that Windows takes for one file; ASCII names need no system call.
std::string nameKey(std::string_view name) {
  return isAscii(name) ? upperCaseAscii(name) : upperCaseFileName(name);
}

// The entries kept so far, by index, as a set of their names without regard to letter case:
// indices rather than copies of the names, since a hostile manifest can list millions.
struct KeptNameHash {
  const std::vector<manifestEntry>* kept;
  size_t operator()(size_t index) const {
    return std::hash<std::string>{}(nameKey((*kept)[index].Name));
  }
};
struct KeptNameEqual {
  const std::vector<manifestEntry>* kept;
  bool operator()(size_t left, size_t right) const {
    return nameKey((*kept)[left].Name) == nameKey((*kept)[right].Name);
  }
};
using KeptNames = std::unordered_set<size_t, KeptNameHash, KeptNameEqual>;

// Whether the ASCII name comes after the other one in byte order, without regard to letter case.
bool comesAfterIgnoringCase(std::string_view name, std::string_view other) {
  const size_t common = std::min(name.size(), other.size());
  for (size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(lowerCaseAscii(name[i]));
    const auto b = static_cast<unsigned char>(lowerCaseAscii(other[i]));
    if (a != b) return a > b;
  }
  return name.size() > other.size();
}

// The entries that decoding keeps of a "files" array, as they come: an entry whose name fails
// isPatchableName, or repeats the name of an entry kept before it without regard to letter case
// (Windows takes both for one file), is left out.
struct KeptEntries {
  std::vector<manifestEntry> listed;
  // Room made at the first kept entry for as many as the body could hold, within a bound, so that
  // a long list is not grown and moved, nor its names hashed again, as it comes. Memory beyond
  // the last entry is not touched.
  size_t expected = 0;
  // While every kept name is ASCII and comes after the one before it without regard to letter
  // case, as publish lists names in byte order, no two of them can be one file's, and the set of
  // names is not made. At the first that does not, it is made of the names kept so far.
  bool inOrder = true;
  // Whether expected was counted in the body, so that the room made is filled: its pages are
  // then made present at once.
  bool counted = false;
  KeptNames names{0, KeptNameHash{&listed}, KeptNameEqual{&listed}};

  explicit KeptEntries(size_t expectedEntries, bool countedEntries = false)
      : expected(expectedEntries), counted(countedEntries) {}
  KeptEntries(const KeptEntries&) = delete;
  KeptEntries& operator=(const KeptEntries&) = delete;

  void keep(manifestEntry&& entry) {
    if (!isPatchableName(entry.Name)) return;
    if (listed.empty() && counted) reserveWithPages(listed, expected);
    if (listed.empty()) listed.reserve(expected);
    listed.push_back(std::move(entry));
    if (!isNewName(listed.size() - 1)) listed.pop_back();
  }

  // The kept entries; none are kept afterwards.
  std::vector<manifestEntry> take() {
    names.clear();
    inOrder = true;
    std::vector<manifestEntry> taken = std::move(listed);
    listed.clear();
    return taken;
  }

 private:
  // Whether the name of the last kept entry differs from those of all before it.
  bool isNewName(size_t index) {
    if (inOrder) {
      const std::string& name = listed[index].Name;
      if (isAscii(name) && (index == 0 || comesAfterIgnoringCase(name, listed[index - 1].Name))) {
        return true;
      }
      inOrder = false;
      names.reserve(expected);
      for (size_t before = 0; before < index; ++before) names.insert(before);
    }
    return names.insert(index).second;
  }
};

// More control files than the two levels are not a plan this launcher makes.
constexpr size_t deltaLevels = 2;

constexpr StreamField<DeltaFile> deltaFields[] = {
    streamMember<&DeltaFile::Name>("Name"),
    streamMember<&DeltaFile::Size>("Size"),
    streamMember<&DeltaFile::SHA256>("SHA256"),
};

// No member at all for an entry without control files, as manifests were written before them.
void writeDeltas(const manifestEntry& entry, JsonValue& value) {
  if (entry.Deltas.empty()) {
    value = JsonValue(JsonValue::value_t::discarded);
    return;
  }
  value = JsonValue::array();
  for (const DeltaFile& delta : entry.Deltas) value.push_back(encodeFields(deltaFields, delta));
}

constexpr StreamField<manifestEntry> entryFields[] = {
    streamMember<&manifestEntry::Name>("name"),
    streamMember<&manifestEntry::Size>("size"),
    streamMember<&manifestEntry::SHA256>("sha256"),
    // Read by the reader itself, element by element.
    {"Deltas", nullptr, writeDeltas},
};

void writeEntries(const manifest& listed, JsonValue& value) {
  value = JsonValue::array();
  for (const manifestEntry& entry : listed.Files) value.push_back(encodeFields(entryFields, entry));
}

// Any value but a whole number of 0 or more leaves the serial unset rather than failing: a
// launcher that takes no serial reads such a manifest as it always did.
Status takeSerial(std::string_view, StreamValue& value, manifest& listed) {
  if (value.kind == StreamKind::wholeNumber && value.number >= 0) listed.Serial = value.number;
  return std::nullopt;
}

// No member at all for a manifest without a serial, as the service's own manifest is written.
void writeSerial(const manifest& listed, JsonValue& value) {
  if (listed.Serial) {
    value = *listed.Serial;
  } else {
    value = JsonValue(JsonValue::value_t::discarded);
  }
}

constexpr StreamField<manifest> manifestFields[] = {
    {"Serial", takeSerial, writeSerial},
    {"files", nullptr, writeEntries},
};

// Reads the manifest's JSON events straight into the entries it keeps: nothing of the document
// is held but the entry being read. After the first value of a wrong type the rest is only read
// through, so that a document that is not well-formed still reports that first.
struct ManifestReader : StreamValues<ManifestReader> {
  friend struct StreamValues<ManifestReader>;
  enum class Place { start, top, files, entry, deltas, delta, done };

  Place place = Place::start;
  size_t skipped = 0;  // open arrays and objects of a value that no field takes
  const StreamField<manifest>* topField = nullptr;  // of the member whose value comes next
  const StreamField<manifestEntry>* field = nullptr;
  manifestEntry entry;
  const StreamField<DeltaFile>* deltaField = nullptr;
  DeltaFile delta;
  bool deltasBroken = false;  // the entry's "Deltas" member is dropped when it ends
  KeptEntries kept;           // of the "files" array being read
  manifest decoded;
  Status error;

  explicit ManifestReader(size_t expectedEntries) : kept(expectedEntries) {}

  bool key(JsonValue::string_t& name) {
    if (!error.ok() || skipped > 0) return true;
    if (place == Place::top) topField = streamFieldNamed(manifestFields, name);
    if (place == Place::entry) field = streamFieldNamed(entryFields, name);
    if (place == Place::delta) deltaField = streamFieldNamed(deltaFields, name);
    return true;
  }

  bool end_object() {
    if (!error.ok()) return true;
    if (skipped > 0) {
      --skipped;
    } else if (place == Place::entry) {
      kept.keep(std::move(entry));
      place = Place::files;
    } else if (place == Place::delta) {
      keepDelta();
      place = Place::deltas;
    } else {
      place = Place::done;
    }
    return true;
  }

  bool end_array() {
    if (!error.ok()) return true;
    if (skipped > 0) {
      --skipped;
      return true;
    }
    if (place == Place::deltas) {
      if (deltasBroken) entry.Deltas.clear();
      place = Place::entry;
      return true;
    }
    // Of two "files" members the later counts.
    decoded.Files = kept.take();
    place = Place::top;
    return true;
  }

 private:
  bool fail(const char* reason) {
    error = failure(reason);
    return true;
  }

  // A value that no field takes; its arrays and objects are read through.
  bool pass(StreamKind kind) {
    if (kind == StreamKind::object || kind == StreamKind::array) ++skipped;
    return true;
  }

  bool value(StreamValue read) {
    if (!error.ok() || skipped > 0) return pass(read.kind);
    switch (place) {
      case Place::start:
        return start(read.kind);
      case Place::top:
        return topMember(read);
      case Place::files:
        return element(read.kind);
      case Place::entry:
        return member(read);
      case Place::deltas:
        return deltaElement(read.kind);
      case Place::delta:
        return deltaMember(read);
      case Place::done:
        break;
    }
    return pass(read.kind);
  }

  bool start(StreamKind kind) {
    if (kind == StreamKind::object) place = Place::top;
    if (kind == StreamKind::null) place = Place::done;
    if (kind == StreamKind::object || kind == StreamKind::null) return true;
    return fail("manifest is not a JSON object");
  }

  bool topMember(StreamValue& read) {
    const StreamField<manifest>* taken = topField;
    topField = nullptr;
    if (!taken) return pass(read.kind);
    if (taken->take) return took(taken->take(taken->key, read, decoded), read.kind);
    if (read.kind == StreamKind::array) place = Place::files;
    if (read.kind == StreamKind::array || read.kind == StreamKind::null) return true;
    return fail("manifest: \"files\" is not an array");
  }

  // A null entry has no name, so it is never kept.
  bool element(StreamKind kind) {
    if (kind == StreamKind::object) {
      entry = manifestEntry{};
      place = Place::entry;
    }
    if (kind == StreamKind::object || kind == StreamKind::null) return true;
    return fail("manifest: a file entry is not an object");
  }

  bool member(StreamValue& read) {
    const StreamField<manifestEntry>* taken = field;
    field = nullptr;
    if (!taken) return pass(read.kind);
    if (!taken->take) return read.kind == StreamKind::null || deltas(read.kind);
    return took(taken->take(taken->key, read, entry), read.kind);
  }

  // A field that takes a value of any kind leaves an array or object it did not descend into to
  // be read through.
  bool took(Status taken, StreamKind kind) {
    if (!taken.ok()) error = failure("manifest: " + taken->message);
    return pass(kind);
  }

  // Of two "Deltas" members the later counts; one of another type is dropped.
  bool deltas(StreamKind kind) {
    entry.Deltas.clear();
    deltasBroken = false;
    if (kind == StreamKind::array) {
      place = Place::deltas;
      return true;
    }
    return pass(kind);
  }

  bool deltaElement(StreamKind kind) {
    if (kind == StreamKind::object) {
      delta = DeltaFile{};
      place = Place::delta;
      return true;
    }
    deltasBroken = true;
    return pass(kind);
  }

  // A value of the wrong type drops the entry's control files, not the manifest.
  bool deltaMember(StreamValue& read) {
    const StreamField<DeltaFile>* taken = deltaField;
    deltaField = nullptr;
    if (taken && !taken->take(taken->key, read, delta).ok()) deltasBroken = true;
    return pass(read.kind);
  }

  void keepDelta() {
    if (entry.Deltas.size() >= deltaLevels || delta.Name.empty() || delta.Size == 0) {
      deltasBroken = true;
      return;
    }
    entry.Deltas.push_back(std::move(delta));
  }
};

// Reads the manifest as encodeManifest lays it out, which is what publish writes and what the
// launcher reads at every start, byte by byte at the speed of its bytes. Values are taken as the
// reader of events takes them; anything else (another layout, a number of more than 18 digits,
// a leading zero) leaves the body to that reader, which gives the same manifest or the refusal.
// What follows the first value is not looked at, as that reader does not.
bool scanDelta(JsonLayoutScan& scan, DeltaFile& delta) {
  std::int64_t size = 0;
  const bool read = scan.literal("        {\n          \"Name\": ") && scan.string(delta.Name) &&
                    scan.literal(",\n          \"Size\": ") && scan.number(size) &&
                    scan.literal(",\n          \"SHA256\": ") && scan.string(delta.SHA256) &&
                    scan.literal("\n        }");
  // A byte count below 1 is none, as the events' fields take it.
  delta.Size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return read;
}

// A member that fails as the reader of events takes it drops the entry's control files, all of
// them, and only them.
bool scanDeltas(JsonLayoutScan& scan, std::vector<DeltaFile>& deltas) {
  if (scan.literal("[]")) return true;
  if (!scan.literal("[\n")) return false;
  bool broken = false;
  do {
    DeltaFile delta;
    if (!scanDelta(scan, delta)) return false;
    if (deltas.size() >= deltaLevels || delta.Name.empty() || delta.Size == 0) {
      broken = true;
    } else {
      deltas.push_back(std::move(delta));
    }
  } while (scan.literal(",\n"));
  if (broken) deltas.clear();
  return scan.literal("\n      ]");
}

// How each entry of the published layout begins. Its part from the brace on is found nowhere
// else in that layout, and is searched for by its brace, which is rare there.
constexpr std::string_view publishedEntryStart = "    {\n      \"name\": ";
constexpr std::string_view publishedEntryBrace = publishedEntryStart.substr(4);

// At least the entries that the published layout of the body holds.
size_t publishedEntriesAtMost(std::string_view body) {
  size_t count = 0;
  for (size_t at = body.find(publishedEntryBrace); at != std::string_view::npos;
       at = body.find(publishedEntryBrace, at + publishedEntryBrace.size())) {
    ++count;
  }
  return count;
}

bool scanEntry(JsonLayoutScan& scan, manifestEntry& entry) {
  std::int64_t size = 0;
  if (!scan.literal(publishedEntryStart) || !scan.string(entry.Name) ||
      !scan.literal(",\n      \"size\": ") || !scan.number(size) ||
      !scan.literal(",\n      \"sha256\": ") || !scan.string(entry.SHA256)) {
    return false;
  }
  entry.Size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  if (scan.literal(",\n      \"Deltas\": ") && !scanDeltas(scan, entry.Deltas)) return false;
  return scan.literal("\n    }");
}

std::optional<manifest> scanPublishedLayout(std::string_view body, size_t expectedEntries) {
  JsonLayoutScan scan{body};
  manifest decoded;
  if (!scan.literal("{\n  ")) return std::nullopt;
  if (scan.literal("\"Serial\": ")) {
    std::int64_t serial = 0;
    if (!scan.number(serial) || !scan.literal(",\n  ")) return std::nullopt;
    // Any other value leaves the serial unset, as takeSerial does.
    if (serial >= 0) decoded.Serial = serial;
  }
  if (!scan.literal("\"files\": ")) return std::nullopt;
  KeptEntries kept(std::min(expectedEntries, publishedEntriesAtMost(body)), true);
  if (!scan.literal("[]")) {
    if (!scan.literal("[\n")) return std::nullopt;
    do {
      manifestEntry entry;
      if (!scanEntry(scan, entry)) return std::nullopt;
      kept.keep(std::move(entry));
    } while (scan.literal(",\n"));
    if (!scan.literal("\n  ]")) return std::nullopt;
  }
  if (!scan.literal("\n}")) return std::nullopt;
  decoded.Files = kept.take();
  return decoded;
}

}  // namespace

bool operator==(const manifest& a, const manifest& b) {
  const auto sameDelta = [](const DeltaFile& x, const DeltaFile& y) {
    return x.Name == y.Name && x.Size == y.Size && x.SHA256 == y.SHA256;
  };
  const auto sameEntry = [&sameDelta](const manifestEntry& x, const manifestEntry& y) {
    return x.Name == y.Name && x.Size == y.Size && x.SHA256 == y.SHA256 &&
           std::equal(x.Deltas.begin(), x.Deltas.end(), y.Deltas.begin(), y.Deltas.end(),
                      sameDelta);
  };
  return a.Serial == b.Serial &&
         std::equal(a.Files.begin(), a.Files.end(), b.Files.begin(), b.Files.end(), sameEntry);
}

Result<manifest> decodeManifest(std::string_view body) {
  // An entry as the service lists it, a name and a digest text, keyed, is longer than this.
  constexpr size_t shortestEntry = 80;
  constexpr size_t mostEntriesAtOnce = 1 << 16;
  const size_t expectedEntries = std::min(body.size() / shortestEntry, mostEntriesAtOnce);
  if (std::optional<manifest> scanned = scanPublishedLayout(body, expectedEntries)) {
    return std::move(*scanned);
  }
  ManifestReader reader(expectedEntries);
  if (Status malformed = readJsonEvents(body, reader, false); !malformed.ok()) return malformed;
  if (!reader.error.ok()) return reader.error;
  return std::move(reader.decoded);
}

Result<std::string> encodeManifest(const manifest& listed) {
  try {
    return encodeFields(manifestFields, listed).dump(2);
  } catch (const nlohmann::json::exception& ex) {
    return failure(ex.what());
  }
}

bool isPatchableName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    // Separators would reach sub-folders; the others mean streams, devices or wildcards on
    // Windows, or are not allowed in its file names at all.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Windows drops a trailing dot or blank, which would make the name another file's.
  if (name.back() == '.' || name.back() == ' ') return false;
  // The patcher's own backups and staging files belong to the files they stand beside.
  if (endsWithIgnoringCase(name, ".orig") || endsWithIgnoringCase(name, ".tmp")) return false;
  return !isDeviceName(name) && !looksLikeShortAlias(name) && !holdsBidiControl(name);
}

GuardedName guardedName(std::string_view name) {
  // By the name Windows takes it for: letters beyond ASCII upper-cased as the system does.
  // The key holds no ASCII letter in lower case, so an ASCII comparison without regard to case
  // is a comparison with the other name upper-cased, without a copy of either per name.
  const std::string key = nameKey(name);
  const auto is = [&key](std::string_view other) { return equalIgnoringCase(key, other); };
  const auto endsIn = [&key](std::string_view ending) { return endsWithIgnoringCase(key, ending); };
  for (const std::string_view own : {configFileName, olderConfigFileName, digestRecordFileName,
                                     manifestSerialFileName, selfUpdateStateFileName}) {
    if (is(own)) return GuardedName::launchersOwn;
  }
  for (const std::string_view program : launcherProgramNames) {
    if (is(program)) return GuardedName::launchersOwn;
    // The self-update's copies of the program beside it.
    for (const std::string_view suffix :
         {incomingLauncherSuffix, previousLauncherSuffix, failedLauncherSuffix}) {
      if (key.size() == program.size() + suffix.size() && endsIn(suffix) &&
          equalIgnoringCase(std::string_view(key).substr(0, program.size()), program)) {
        return GuardedName::launchersOwn;
      }
    }
  }
  if (isCodeExtension(std::string_view(key).substr(std::min(key.size(), key.rfind('.'))))) {
    return GuardedName::runsCode;
  }
  if (is(clientSettingsName)) return GuardedName::clientSettings;
  return GuardedName::none;
}
