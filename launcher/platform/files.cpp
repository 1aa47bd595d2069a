// The file functions that both platforms build alike on their own primitives.
#include "files.h"

#include <cstring>
#include <utility>

#include "files_backend.h"
#include "memory.h"
#include "read_buffer.h"

namespace {

// One buffer per thread, lent to whichever ReadBuffer is alive on that thread first; the flag says
// it is lent out.
thread_local std::unique_ptr<char[]> threadReadBuffer;
thread_local bool threadReadBufferTaken = false;

}  // namespace

// A reader made while the thread's buffer is already lent (a nested read) gets memory of its own,
// so two readers never share one buffer.
ReadBuffer::ReadBuffer() {
  if (threadReadBufferTaken) {
    own_.reset(new char[size]);
    data_ = own_.get();
    return;
  }
  // new char[] leaves the memory as it is: the reads fill what the consumer is given.
  if (!threadReadBuffer) threadReadBuffer.reset(new char[size]);
  // The buffer stays allocated after its reader goes, so later readers on this thread reuse it
  // without allocating again.
  threadReadBufferTaken = true;
  data_ = threadReadBuffer.get();
}

// Only the reader that borrowed the thread's buffer hands it back; one with own_ leaves the flag
// to the borrower.
ReadBuffer::~ReadBuffer() {
  if (!own_) threadReadBufferTaken = false;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  return joinPathWith(platformPathStyle, elements);
}

// sizeHint only reserves memory: a wrong hint costs a reallocation, never a wrong result. On a
// read error the pieces read so far are dropped.
Result<std::string> readWholeFile(const std::string& path, std::size_t sizeHint) {
  std::string content;
  content.reserve(sizeHint);
  const Status read =
      readFileInPieces(path, [&content](std::string_view piece) { content.append(piece); });
  if (!read.ok()) return read;
  return content;
}

FileContent::~FileContent() {
  if (data_) releaseContentMemory(data_, capacity_);
}

// The source is left empty, so only one object ever releases the memory.
FileContent::FileContent(FileContent&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
  // Without this check a self-move would release the memory and then keep pointing at it.
  if (this != &other) {
    if (data_) releaseContentMemory(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

// Never shrinks. On failure the old memory and content stay as they were.
bool FileContent::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  char* memory = allocateContentMemory(capacity);
  if (!memory) return false;
  if (size_ > 0) std::memcpy(memory, data_, size_);
  if (data_) releaseContentMemory(data_, capacity_);
  data_ = memory;
  capacity_ = capacity;
  return true;
}

Status tooLargeError(const std::string& path, std::size_t limit) {
  return failure("larger than " + std::to_string(limit) + " bytes: " + path);
}

Status reserveContentFor(FileContent& content, std::uint64_t size, std::size_t limit,
                         const std::string& path) {
  // Checked before the cast, so a 64-bit size beyond size_t is refused rather than cut short.
  if (size > limit) return tooLargeError(path, limit);
  if (!content.reserve(static_cast<std::size_t>(size) + 1)) return failure("no memory for " + path);
  return std::nullopt;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  Result<OutputFile> file = createOutputFile(path);
  if (!file.ok()) return file.error;
  // A failed write abandons the file; a clean write still reports what the close says.
  if (Status error = writeOutputFile(file.value, bytes); !error.ok()) {
    abandonOutputFile(file.value);
    return error;
  }
  return closeOutputFile(file.value);
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  // identity compares as text, so two files without one count as equal on it.
  return a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
         a.modifiedNanoseconds == b.modifiedNanoseconds && a.identity == b.identity &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

// Between the two renames the target's name is empty. If the second rename fails, the backup is
// moved back and the rename's error is returned; a failure of that move back is ignored.
Status replaceInTwoSteps(const std::string& replacement, const std::string& target,
                         const std::string& backup) {
  if (Status aside = renameWithoutReplacing(target, backup); !aside.ok()) return aside;
  if (Status in = renameWithoutReplacing(replacement, target); !in.ok()) {
    ignoreError(renameWithoutReplacing(backup, target));  // the caller's journal undoes it else
    return in;
  }
  return std::nullopt;
}
