// The patch service's manifest: the list of game files with their digests, and the rule for
// which of its names the patcher may write inside the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A control file of block-delta updates, under "/patch/" beside the file it describes.
struct DeltaFile {
  std::string Name;
  std::uint64_t Size = 0;
  std::string SHA256;
};

// One listed file, as the launcher reads it and the shard's service writes it. Its members, their
// keys and their order in the written manifest are named once, in the field tables of
// manifest.cpp.
struct manifestEntry {
  std::string Name;  // in the download's address and in the messages
  // The file's size in bytes, 0 when none is listed; a listed number below 1 lists none. Unsigned
  // as every other byte count of a file here (what stands on the disk, a reply's length).
  std::uint64_t Size = 0;
  std::string SHA256;  // the digest text the whole content must have
  // "Deltas": the entry's control files, the coarse level first; none means full downloads.
  std::vector<DeltaFile> Deltas;
};

struct manifest {
  std::vector<manifestEntry> Files;
  // "Serial": rises with every publish that changes the manifest, so that a launcher that checks
  // signatures can refuse an older one. Empty when the member is missing, or is not a whole
  // number of 0 or more (which, as a null, leaves the field as it was).
  std::optional<std::int64_t> Serial;
};

// The entries of the first JSON value of a reply body that the patcher may act on, in their
// order. Keys match exactly, else without regard to letter case; of two equal keys the later
// counts; a null leaves its field as it was; a value of the wrong type anywhere makes the whole
// decoding fail. An entry whose name fails isPatchableName, or repeats the name of an entry kept
// before it without regard to letter case (Windows takes both for one file), is left out as it
// is read: memory follows the entries kept, not the size of the body. An entry's "Deltas" member
// that is not an array of at most two objects with a string "Name" and "SHA256" and a whole
// "Size" is dropped, and only it: it offers a way to save bytes, which the entry does without.
// The layout that encodeManifest writes is read by a scanner of its own, with the same results.
Result<manifest> decodeManifest(std::string_view body);

// The same entries, control files and serial.
bool operator==(const manifest& a, const manifest& b);

// The manifest as the service publishes it: two blanks per level, each entry's members in the
// order name, size, sha256. A text that is not valid UTF-8 cannot be written (the service lists
// no such name).
Result<std::string> encodeManifest(const manifest& listed);

// True for a name that the patcher may write inside the data folder: a plain file name that
// cannot reach outside it, name something else than a file there, or pass for another name.
bool isPatchableName(std::string_view name);

// What a name that isPatchableName passes may still be: a file that the patcher writes only on
// more than a plain manifest's word, or never.
enum class GuardedName {
  none,  // a game file like any other
  // The launcher's own files, were it kept in the data folder: its program, its configuration
  // and the older name of it, its digest record, the record of the manifest serial it took. No
  // manifest writes them.
  launchersOwn,
  // A program, a library, a script or a file that steers which code a program beside it loads,
  // by its Windows extension (".exe", ".dll", ".bat", ".ps1", ".lnk", ".config" and the like):
  // written only by a launcher that checks the manifest's signature.
  runsCode,
  // ClassicUO's "settings.json": where the data folder is ClassicUO's folder, written only by a
  // launcher that checks the manifest's signature.
  clientSettings,
};

// The rule for names above, without regard to letter case as Windows compares them. The patcher
// skips such names without a message as it skips the names that isPatchableName refuses, and
// publishing warns about them.
GuardedName guardedName(std::string_view name);
