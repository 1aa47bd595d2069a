// Paths and files. Texts are UTF-8 throughout; errors carry the system's own text, and the kind
// notFound when nothing stands at the path, noSpace when the disk or the quota is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../base/error.h"
#include "../base/path_rules.h"

// The path rules of this platform: "\" with drive letters on Windows, "/" on POSIX.
extern const PathStyle platformPathStyle;

// Joins the non-empty elements with the platform's separator and cleans the result lexically.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Full path of the running executable.
Result<std::string> executablePath();

// USERPROFILE on Windows, HOME on POSIX; empty when unset.
std::string homeFolder();

// The name with its letters in upper case by the system's own case mapping, the way Windows
// compares file names: two names with one result name one file there ("Art.mul" and "ART.MUL",
// or "\xc3\xa5.mul" and "\xc3\x85.mul").
std::string upperCaseFileName(std::string_view name);

// True when a file-status query on the path succeeds, whatever kind of entry it names.
bool pathExists(const std::string& path);
// True only when the system says that nothing stands at the path; a query that fails for any
// other reason (an I/O error, no access) does not count as missing.
bool pathMissing(const std::string& path);

enum class EntryKind { none, regularFile, other };
struct EntryStatus {
  EntryKind kind = EntryKind::none;  // none when the status query fails
  std::uint64_t size = 0;            // of a regular file
};
// What a status query on the path finds: a regular file with its size, another kind of entry (a
// symbolic link or a reparse point among them), or nothing.
EntryStatus entryStatus(const std::string& path);

// The file's content; sizeHint, the size the caller expects, gets the memory in one piece rather
// than grown as the pieces come.
Result<std::string> readWholeFile(const std::string& path, std::size_t sizeHint = 0);

// Memory that holds a file's whole content, given back when it goes.
class FileContent {
 public:
  FileContent() = default;
  ~FileContent();
  FileContent(FileContent&& other) noexcept;
  FileContent& operator=(FileContent&& other) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  std::string_view text() const { return {data_, size_}; }

  // Room for at least capacity bytes, the content so far kept; false when there is no memory.
  bool reserve(std::size_t capacity);
  char* end() { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void grew(std::size_t bytes) { size_ += bytes; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The file's content read straight into memory sized from the file when it is opened, with no
// piece buffer or copy between, and never filled before the read: for a file read whole and at
// once, such as a record of many files. Big contents natively get memory that the system may back
// with large pages, since touching many fresh small pages costs more than the read. An error when
// it cannot be opened or read, or holds more than limit bytes.
Result<FileContent> readWholeFileAtOnce(const std::string& path, std::size_t limit);

// Hands the file's content to the consumer piece by piece, so that memory stays flat for a file
// of any size; an error when it cannot be opened or read.
Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view piece)>& consume);

// The same for length bytes from offset on: an error as well when the file ends before them.
Status readFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length,
                    const std::function<void(std::string_view piece)>& consume);

// Length bytes from offset on, read straight into the caller's memory at `into`, for a reader
// that keeps its own buffer: an error as well when the file ends before them.
Status readFilePartInto(const std::string& path, std::uint64_t offset, char* into,
                        std::size_t length);

// A file being written piece by piece.
struct OutputFile {
  std::intptr_t handle = -1;
  std::string path;
};

// Creates the file anew (mode 0644 where the platform has modes): whatever entry stands at the
// path (a file, a second name of a file elsewhere, a symbolic link, a junction) is replaced by a
// new empty file of its own, and nothing is ever written through it to another file.
Result<OutputFile> createOutputFile(const std::string& path);
// Opens an existing file to write on at its end, only when it is a regular file with this one
// name (no hard link, symbolic link or reparse point); an error otherwise.
Result<OutputFile> appendToOutputFile(const std::string& path);
constexpr char notOwnFileText[] = "not a plain file of its own";
Status writeOutputFile(OutputFile& file, std::string_view bytes);
// Closes, reporting what the system says then (some file systems report write errors only here).
Status closeOutputFile(OutputFile& file);
// Flushes the content to the disk itself, then closes: after this it survives a power cut.
Status syncAndCloseOutputFile(OutputFile& file);
// Starts writing what has been written so far to the disk, without waiting for it, so that a
// later sync of a big file finds little left to do. A failure shows at that sync.
void startWriteBack(OutputFile& file);
// Flushes what has been written so far to the disk itself and leaves the file open, so that the
// sync at its end finds less left to do. Another thread may write on the file meanwhile.
Status syncOutputFile(const OutputFile& file);
// Flushes the content of the closed file at the path to the disk itself: after this it survives
// a power cut. Syncs of many files made one after another share the file system's work.
Status syncFile(const std::string& path);
// Syncs the closed files at the paths as syncFile does, all together where the platform can and
// they are many: natively one syncfs of the file system of each of their folders for more than 8
// files, each file on its own for fewer or where that fails. synced tells how many of them, from
// the first, are synced; the error is the next one's.
Status syncFiles(const std::vector<std::string>& paths, size_t& synced);
// Closes after a failure, without caring for the content.
void abandonOutputFile(OutputFile& file);

// The bytes that this user may still write on the volume that holds the folder of the path; none
// when the system cannot say.
std::optional<std::uint64_t> availableSpace(const std::string& path);
// The error that a write of the file at the path gets from a full volume, in the system's text.
Error diskFullError(const std::string& path);

// Creates or truncates the file (mode 0644 where the platform has modes) and writes all bytes.
Status writeWholeFile(const std::string& path, std::string_view bytes);

// What tells two states of a file apart without reading it.
struct FileStamp {
  std::int64_t size = 0;
  // The last modification as the file system keeps it, to its full precision: seconds since
  // 1970 (UTC) and the nanoseconds within that second.
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  // The file itself whatever its name: device and inode, or volume serial and file index. A
  // copy renamed over the file gets a new one even when it kept size and time. Empty where the
  // file system has none.
  std::string identity;
  // The last change of the file's content or attributes as the system itself sets it (the inode
  // change time; ChangeTime on Windows), in the same form: tools that put the modification time
  // back cannot set this one, so a file rewritten in place with its old time still shows.
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
};

bool operator==(const FileStamp& a, const FileStamp& b);

// The stamp of the regular file at the path; an error for anything else.
Result<FileStamp> fileStamp(const std::string& path);

// The stamps of the named files in the folder, name by name in their order, each as fileStamp
// gives it (an error for anything but a regular file): found(index, stamp) for every name but an
// empty one, of the names from first to before end. Natively each name is looked up from the
// folder opened once, without walking the folder's own path again for every file.
void forEachFileStampIn(
    const std::string& folder, const std::vector<std::string>& names, std::size_t first,
    std::size_t end,
    const std::function<void(std::size_t index, const Result<FileStamp>& stamp)>& found);

// How many threads that each call forEachFileStampIn over a part of the names still pay for
// themselves: natively the system's path lookups run side by side; under Wine every stamp is a
// few calls to its server, which serves one at a time, and a third thread measured slower than
// two.
unsigned fileStampThreadsThatPay();

// Reads the file as readFileInPieces does, through one opening that also gives its stamp: opened
// gets the stamp (or fileStamp's error for it) before anything is read, and the reading goes on
// only when it returns true, and after each piece only while consume returns true; a reading
// ended either way is no error. What a check of many small files needs, at one opening per file.
Status readFileInPiecesWithStamp(const std::string& path,
                                 const std::function<bool(const Result<FileStamp>& stamp)>& opened,
                                 const std::function<bool(std::string_view piece)>& consume);

// When a change of names in a folder is made to survive a power cut: before the call returns, or
// by a later syncFolder that serves all the changes made in the folder meanwhile.
enum class FolderSync { now, later };

// Renames, replacing a file that stands at the target in one step, so that the target holds its
// old or its new content at every moment; once the change is synced, it survives a power cut.
Status renameReplacing(const std::string& from, const std::string& to,
                       FolderSync sync = FolderSync::now);
// Renames as above, but fails when something already stands at the target, leaving it as it was.
Status renameWithoutReplacing(const std::string& from, const std::string& to,
                              FolderSync sync = FolderSync::now);
// A second name for an existing file, made durable as a rename is; fails when the target exists
// or the file system has no hard links.
Status hardLink(const std::string& existing, const std::string& newName,
                FolderSync sync = FolderSync::now);
// Gives the replacement's file the target's name and the target's file the backup's name (which
// must be free), in one call of the system where it has one: the target's name holds the old file
// or the new one at every moment that a program can see. Natively a hard link of the target to the
// backup, then one rename over the target; on Windows one ReplaceFileW, which also takes the name
// of a running program. Where that call is refused (a drive without hard links), two renames do
// it, between which the target's name is empty. On an error every file is under its own name as
// before, the target's file put back where it had moved already; the kind inUse says that another
// program holds one of the files open (a scanner or an indexer), and a later try may go through.
Status replaceKeepingOld(const std::string& replacement, const std::string& target,
                         const std::string& backup);
// Makes the changes of names in the folder made with FolderSync::later survive a power cut.
Status syncFolder(const std::string& folder);
Status removeFile(const std::string& path);
