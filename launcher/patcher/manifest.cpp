#include "patcher/manifest.h"

#include <functional>
#include <unordered_set>

#include "local_state/config.h"
#include "local_state/digest_record.h"
#include "local_state/self_update_files.h"
#include "platform/files.h"
#include "shared/json_document.h"
#include "shared/printable_text.h"

namespace {

char upperCaseAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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

// The launcher's program as it is shipped, on Windows and natively.
constexpr std::string_view launcherProgramNames[] = {"emberholt.exe", "emberholt"};

constexpr std::string_view clientSettingsName = "settings.json";

// Equal for two names that Windows takes for one file; ASCII names need no system call.
std::string nameKey(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return upperCaseFileName(name);
  }
  return upperCaseAscii(name);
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

// The kinds of JSON value that the manifest's fields tell apart.
enum class Kind { Null, Text, WholeNumber, Object, Array, Other };

// Reads the manifest's JSON events straight into the entries it keeps: nothing of the document
// is held but the entry being read. After the first value of a wrong type the rest is only read
// through, so that a document that is not well-formed still reports that first.
struct ManifestReader {
  enum class Place { Start, Top, Files, Entry, Done };
  enum Field { nameField, sizeField, sha256Field, noField };

  Place place = Place::Start;
  size_t skipped = 0;  // open arrays and objects of a value that no field takes
  bool filesNext = false;
  Field field = noField;
  manifestEntry entry;
  std::vector<manifestEntry> listed;  // of the "files" array being read
  KeptNames names{0, KeptNameHash{&listed}, KeptNameEqual{&listed}};
  manifest decoded;
  Status error;

  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Other); }
  bool number_integer(JsonValue::number_integer_t number) {
    return value(Kind::WholeNumber, nullptr, number);
  }
  bool number_unsigned(JsonValue::number_unsigned_t number) {
    if (number > static_cast<JsonValue::number_unsigned_t>(INT64_MAX)) return value(Kind::Other);
    return value(Kind::WholeNumber, nullptr, static_cast<std::int64_t>(number));
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  bool number_float(JsonValue::number_float_t, const JsonValue::string_t&) {
    return value(Kind::Other);
  }
  bool string(JsonValue::string_t& text) { return value(Kind::Text, &text); }
  bool binary(JsonValue::binary_t&) { return value(Kind::Other); }
  bool start_object(std::size_t) { return value(Kind::Object); }
  bool start_array(std::size_t) { return value(Kind::Array); }

  bool key(JsonValue::string_t& name) {
    if (!error.ok() || skipped > 0) return true;
    if (place == Place::Top) filesNext = equalIgnoringCase(name, "files");
    if (place == Place::Entry) field = fieldNamed(name);
    return true;
  }

  bool end_object() {
    if (!error.ok()) return true;
    if (skipped > 0) {
      --skipped;
    } else if (place == Place::Entry) {
      keep();
      place = Place::Files;
    } else {
      place = Place::Done;
    }
    return true;
  }

  bool end_array() {
    if (!error.ok()) return true;
    if (skipped > 0) {
      --skipped;
      return true;
    }
    // Of two "files" members the later counts.
    decoded.Files = std::move(listed);
    listed.clear();
    names.clear();
    place = Place::Top;
    return true;
  }

 private:
  static Field fieldNamed(std::string_view key) {
    if (equalIgnoringCase(key, "name")) return nameField;
    if (equalIgnoringCase(key, "size")) return sizeField;
    if (equalIgnoringCase(key, "sha256")) return sha256Field;
    return noField;
  }

  bool fail(const char* reason) {
    error = failure(reason);
    return true;
  }

  // A value that no field takes; its arrays and objects are read through.
  bool pass(Kind kind) {
    if (kind == Kind::Object || kind == Kind::Array) ++skipped;
    return true;
  }

  bool value(Kind kind, JsonValue::string_t* text = nullptr, std::int64_t number = 0) {
    if (!error.ok() || skipped > 0) return pass(kind);
    switch (place) {
      case Place::Start:
        return start(kind);
      case Place::Top:
        return files(kind);
      case Place::Files:
        return element(kind);
      case Place::Entry:
        return member(kind, text, number);
      case Place::Done:
        break;
    }
    return pass(kind);
  }

  bool start(Kind kind) {
    if (kind == Kind::Object) place = Place::Top;
    if (kind == Kind::Null) place = Place::Done;
    if (kind == Kind::Object || kind == Kind::Null) return true;
    return fail("manifest is not a JSON object");
  }

  bool files(Kind kind) {
    if (!filesNext) return pass(kind);
    filesNext = false;
    if (kind == Kind::Array) place = Place::Files;
    if (kind == Kind::Array || kind == Kind::Null) return true;
    return fail("manifest: \"files\" is not an array");
  }

  // A null entry has no name, so it is never kept.
  bool element(Kind kind) {
    if (kind == Kind::Object) {
      entry = manifestEntry{};
      place = Place::Entry;
    }
    if (kind == Kind::Object || kind == Kind::Null) return true;
    return fail("manifest: a file entry is not an object");
  }

  bool member(Kind kind, JsonValue::string_t* text, std::int64_t number) {
    const Field taken = field;
    field = noField;
    if (taken == noField) return pass(kind);
    if (kind == Kind::Null) return true;
    if (taken == sizeField) {
      if (kind != Kind::WholeNumber) return fail("manifest: \"size\" is not a whole number");
      entry.Size = number;
      return true;
    }
    if (kind != Kind::Text) {
      return fail(taken == nameField ? "manifest: \"name\" is not a string"
                                     : "manifest: \"sha256\" is not a string");
    }
    (taken == nameField ? entry.Name : entry.SHA256) = std::move(*text);
    return true;
  }

  void keep() {
    if (!isPatchableName(entry.Name)) return;
    listed.push_back(std::move(entry));
    if (!names.insert(listed.size() - 1).second) listed.pop_back();
  }
};

}  // namespace

Result<manifest> decodeManifest(std::string_view body) {
  ManifestReader reader;
  if (Status malformed = readJsonEvents(body, reader, false); !malformed.ok()) return malformed;
  if (!reader.error.ok()) return reader.error;
  return std::move(reader.decoded);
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
  const std::string key = nameKey(name);
  const auto is = [&key](std::string_view other) { return key == upperCaseAscii(other); };
  const auto endsIn = [&key](std::string_view ending) {
    const std::string upper = upperCaseAscii(ending);
    return key.size() >= upper.size() &&
           key.compare(key.size() - upper.size(), upper.size(), upper) == 0;
  };
  for (const std::string_view own :
       {configFileName, olderConfigFileName, digestRecordFileName, selfUpdateStateFileName}) {
    if (is(own)) return GuardedName::launchersOwn;
  }
  for (const std::string_view program : launcherProgramNames) {
    if (is(program)) return GuardedName::launchersOwn;
    // The self-update's copies of the program beside it.
    for (const std::string_view suffix :
         {incomingLauncherSuffix, previousLauncherSuffix, failedLauncherSuffix}) {
      if (is(std::string(program) + std::string(suffix))) return GuardedName::launchersOwn;
    }
  }
  for (const std::string_view extension : codeExtensions) {
    if (endsIn(extension)) return GuardedName::runsCode;
  }
  if (is(clientSettingsName)) return GuardedName::clientSettings;
  return GuardedName::none;
}
