#include "patcher/download.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "base/url_rules.h"
#include "dialogue/console.h"
#include "patcher/hash_behind.h"
#include "patcher/progress.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "service/service_address.h"
#include "shared/digest_text.h"
#include "shared/printable_text.h"

namespace {

constexpr Message retryMessage{"Connection lost; trying %s again in %d s...\n",
                               "Anslutningen brots; forsoker med %s igen om %d s...\n"};

// A try gains ground only when it adds this much to the most of the file held before it: a
// server that sends a byte or a few per try gains none, however many tries it answers.
constexpr std::uint64_t realProgress = 1u << 20;
constexpr std::chrono::seconds firstRetryPause{1};

// How long tries go on without real progress: twice the client's time limit, two minutes at its
// 60 seconds, which rides out a Wi-Fi reconnect or a router's restart.
std::chrono::milliseconds patience() {
  return 2 * httpTimeout();
}

// The pause before the retry after this many since the last real progress: 1 second, doubled
// each time up to half the client's time limit (30 seconds at its 60).
std::chrono::seconds pauseBefore(int retry) {
  const std::chrono::seconds longest = std::max<std::chrono::seconds>(
      firstRetryPause, std::chrono::duration_cast<std::chrono::seconds>(httpTimeout() / 2));
  return std::min(longest, firstRetryPause * (std::int64_t(1) << std::min(retry - 1, 20)));
}
// Downloads reach the disk in pieces of this size rather than in the network's small ones.
constexpr size_t writeBatch = httpBodyPieceLimit;

// The staging file while a download fills it: every byte in it has gone through the hash, or
// goes through it behind the writes, and the batch goes through it as it is written.
struct Staging {
  std::string path;
  OutputFile file;
  Sha256Hash hash;
  std::uint64_t size = 0;     // in the file and in the batch
  std::uint64_t written = 0;  // in the file
  std::string batch;
  // The hash of a big file, taken from the file itself beside the writes; until it is settled,
  // the hash is its alone.
  std::optional<HashBehind> behind;
  bool resumed = false;  // holds bytes from an earlier request, of this run or an earlier one
  Status writeError;
  std::uint64_t mostBytes = listedSizeCeiling;  // what the file may hold at most (mostBytesFor)
};

// Each whole batch is sent on to the disk at once, behind the download, so that the sync of a
// big file at its end finds little left to write; a small file's one write waits for the sync of
// its batch of files, which writes it in any case.
void write(Staging& staging, std::string_view bytes) {
  if (!staging.writeError.ok() || bytes.empty()) return;
  // From its first whole batch on, a file is hashed behind its writes, by what reached it.
  if (!staging.behind && bytes.size() >= writeBatch) {
    staging.behind.emplace(staging.file, *staging.hash, staging.written);
  }
  if (!staging.behind) sha256Update(*staging.hash, bytes);
  staging.writeError = writeOutputFile(staging.file, bytes);
  if (!staging.writeError.ok()) return;
  staging.written += bytes.size();
  if (staging.behind) staging.behind->written(staging.written);
  if (bytes.size() >= writeBatch) startWriteBack(staging.file);
}

// The hash holds every byte written once this returns, and is the staging's own again; the error
// of a read or sync behind the writes otherwise.
Status settle(Staging& staging) {
  if (!staging.behind) return std::nullopt;
  const Status caught = staging.behind->caughtUp();
  staging.behind.reset();
  return caught;
}

Status flush(Staging& staging) {
  write(staging, staging.batch);
  staging.batch.clear();
  return staging.writeError;
}

void take(Staging& staging, std::string_view piece) {
  staging.size += piece.size();
  if (staging.batch.empty() && piece.size() >= writeBatch) {
    write(staging, piece);  // a whole batch already: no copy first
    return;
  }
  staging.batch.append(piece);
  if (staging.batch.size() >= writeBatch) ignoreError(flush(staging));  // writeError keeps it
}

// Empties the staging file, for a content that starts again at its first byte.
Status startOver(Staging& staging) {
  ignoreError(settle(staging));  // what it read is dropped with the file
  abandonOutputFile(staging.file);
  staging.batch.clear();
  staging.hash = sha256Begin();
  staging.size = 0;
  staging.written = 0;
  staging.resumed = false;
  Result<OutputFile> created = createOutputFile(staging.path);
  if (!created.ok()) return created.error;
  staging.file = created.value;
  return std::nullopt;
}

// Closes and removes a staging file that must not stay, and passes the error on: a body that
// cannot be the listed file, or a write that failed for want of space (ErrorKind::noSpace), whose
// space the player needs back at once.
Status discardStagingFile(OutputFile& staging, Status error) {
  abandonOutputFile(staging);
  // A staging file that cannot be removed is overwritten by the next run; the failure that counts
  // is the one passed on.
  ignoreError(removeFile(staging.path));
  return error;
}

// Nothing of a staging file that cannot serve is kept.
Status withoutStaging(const Error& error, Staging& staging) {
  return discardStagingFile(staging.file, error);
}

enum class Found { nothing, whole, beginning };

// Takes up what an earlier run left in the staging file: the whole listed content, a beginning
// of it (which may also be the beginning of an older version), or nothing that can serve. Only a
// regular file of the launcher's own, with this one name and no link, is read and written on;
// any other entry there is replaced by a new file, never written through.
Result<Found> takeUpStaging(const manifestEntry& file, Staging& staging) {
  const EntryStatus status = entryStatus(staging.path);
  const bool usable =
      status.kind == EntryKind::regularFile && (file.Size == 0 || status.size <= file.Size);
  if (usable) {
    const Result<OutputFile> appended = appendToOutputFile(staging.path);
    if (appended.ok()) {
      staging.hash = sha256Begin();
      std::uint64_t hashed = 0;
      const Status read = readFileInPieces(staging.path, [&](std::string_view piece) {
        sha256Update(*staging.hash, piece);
        hashed += piece.size();
      });
      OutputFile opened = appended.value;
      if (read.ok() && digestText(sha256Finish(*sha256Copy(*staging.hash))) == file.SHA256) {
        abandonOutputFile(opened);
        return Found::whole;
      }
      if (read.ok() && hashed > 0) {
        staging.file = opened;
        staging.size = hashed;
        staging.written = hashed;
        staging.resumed = true;
        return Found::beginning;
      }
      abandonOutputFile(opened);
    }
  }
  // Another kind of entry, more than the file has, or a file that is not the launcher's own: the
  // creation replaces it, or reports what stands in the way.
  if (Status created = startOver(staging); !created.ok()) return created;
  return Found::nothing;
}

// Where a "bytes FIRST-LAST/TOTAL" range starts, and the total when it gives one.
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (text.substr(0, unit.size()) != unit) return std::nullopt;
  text.remove_prefix(unit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> first = decimal(text.substr(0, dash));
  const std::optional<std::uint64_t> last = decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return ContentRange{*first, decimal(text.substr(slash + 1))};
}

// What the reply to a request for the rest makes of the staging file.
enum class Answer { rest, whole, other };

Answer answerTo(const HttpHead& head, std::uint64_t asked) {
  // A 200 that names a range holds only that part all the same (a server that cut its reply to
  // the range asked for but kept the status): taken as the whole file, its bytes from the first
  // on would be the end of the file alone.
  if (head.status == 200) return head.contentRange.empty() ? Answer::whole : Answer::other;
  const std::optional<ContentRange> range = parseContentRange(head.contentRange);
  // A compressed part cannot continue the plain bytes already on disk.
  if (head.status == 206 && !head.compressed && range && range->first == asked) {
    return Answer::rest;
  }
  return Answer::other;
}

// The file's whole size as far as the reply tells it, else as the manifest lists it.
std::optional<std::uint64_t> expectedTotal(const HttpHead& head, std::uint64_t before,
                                           const manifestEntry& file) {
  if (head.status == 206) {
    const std::optional<ContentRange> range = parseContentRange(head.contentRange);
    if (range && range->total) return range->total;
  }
  if (head.contentLength && !head.compressed) return before + *head.contentLength;
  if (file.Size > 0) return file.Size;
  return std::nullopt;
}

Error checksumMismatch(const manifestEntry& file) {
  return failure(formatMessage("checksum mismatch for %s", {printableText(file.Name)}));
}

struct Attempt {
  // No reply came whole: the transport's error, which another try may get past unless it is of
  // the kind replyTooLarge; or a body that passed what the listed file can be, refusedByRule.
  Status error;
  bool startOver = false;  // the reply to a request for the rest cannot continue the file
  bool stopped = false;    // by the gate
};

// One request: for the rest of the file when the staging file holds a beginning, else for all.
Attempt request(const manifestEntry& file, Staging& staging, DownloadGate* gate) {
  HttpRequest request;
  request.url = serviceURL("/patch/" + encodedPathSegment(file.Name));
  request.timeLimit = HttpTimeLimit::headThenSilence;
  const std::uint64_t asked = staging.size;
  if (asked > 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(asked) + "-"});
    request.offersCompression = false;
  }
  Attempt attempt;
  ProgressLine progress =
      beginProgress(asked, file.Size > 0 ? std::optional<std::uint64_t>(file.Size) : std::nullopt);
  request.heartbeat = [&progress] { refreshProgress(progress); };
  const auto onHead = [&](const HttpHead& head) {
    if (asked > 0) {
      const Answer answer = answerTo(head, asked);
      if (answer == Answer::other) {
        attempt.startOver = true;
        return false;
      }
      if (answer == Answer::whole) {
        staging.writeError = startOver(staging);
        if (!staging.writeError.ok()) return false;
      }
    }
    restartProgress(progress, staging.size, expectedTotal(head, staging.size, file));
    return true;
  };
  const Result<HttpReply> reply = httpSend(
      request,
      [&](std::string_view piece) {
        if (staging.size + piece.size() > staging.mostBytes) {
          attempt.error = failure(checksumMismatch(file).message, ErrorKind::refusedByRule);
          return false;
        }
        take(staging, piece);
        advanceProgress(progress, staging.size);
        if (staging.writeError.ok() && gate && !gate->goOn(staging.size)) {
          attempt.stopped = true;
          return false;
        }
        return staging.writeError.ok();
      },
      onHead);
  endProgress(progress);
  if (!staging.writeError.ok() || attempt.startOver || attempt.stopped || !attempt.error.ok()) {
    return attempt;
  }
  attempt.error = reply.ok() ? reply.value.bodyError : reply.error;
  return attempt;
}

// Nothing when the data folder has room for the rest of a listed file; otherwise the disk-full
// error, before a byte is fetched. A file without a plausible listed size is bounded instead.
Status roomForTheRest(const manifestEntry& file, const Staging& staging,
                      std::optional<std::uint64_t> available) {
  if (!available || file.Size == 0 || file.Size > listedSizeCeiling) return std::nullopt;
  if (file.Size - std::min(file.Size, staging.size) <= *available) return std::nullopt;
  return diskFullError(staging.path);
}

}  // namespace

namespace {

Status download(const manifestEntry& file, const std::string& stagingPath, DownloadGate* gate) {
  Staging staging;
  staging.path = stagingPath;
  const Result<Found> found = takeUpStaging(file, staging);
  if (!found.ok()) return found.error;
  if (found.value == Found::whole) return std::nullopt;
  const std::optional<std::uint64_t> available = availableSpace(stagingPath);
  if (Status full = roomForTheRest(file, staging, available); !full.ok()) {
    if (staging.size > 0) {
      ignoreError(closeOutputFile(staging.file));
      return full;
    }
    return withoutStaging(*full, staging);
  }
  staging.mostBytes =
      mostBytesFor(file.Size, available ? std::optional(*available + staging.size) : std::nullopt);
  // A batch holds less than a whole one and a piece: made once at that size, it is not grown as
  // the pieces come, which would hold its old memory and its new at once.
  staging.batch.reserve(
      static_cast<size_t>(std::min<std::uint64_t>(2 * writeBatch, staging.mostBytes)));
  int retries = 0;  // since the last real progress
  auto lastProgress = std::chrono::steady_clock::now();
  bool fetchedAfresh = false;
  // The most of the file held so far: only a try that passes it has gained anything, even when
  // a reply that could not continue the staging file made it start over.
  std::uint64_t mostHeld = staging.size;
  for (;;) {
    const Attempt attempt = request(file, staging, gate);
    const Status written = flush(staging);
    const Status hashed = settle(staging);
    if (!written.ok()) return withoutStaging(*written, staging);
    if (!hashed.ok()) return withoutStaging(*hashed, staging);
    if (attempt.stopped) {
      gate->stopped = true;
      // What came is a beginning in order, for whatever goes on from its end.
      ignoreError(closeOutputFile(staging.file));
      return std::nullopt;
    }
    // A body that cannot be the listed file is not kept, and not asked for again.
    if (!attempt.error.ok() && attempt.error->kind == ErrorKind::refusedByRule) {
      return withoutStaging(*attempt.error, staging);
    }
    if (attempt.startOver) {
      if (Status emptied = startOver(staging); !emptied.ok()) {
        return withoutStaging(*emptied, staging);
      }
      continue;
    }
    if (!attempt.error.ok()) {
      const auto now = std::chrono::steady_clock::now();
      if (staging.size >= mostHeld + realProgress) {
        retries = 0;  // the pauses start short again
        lastProgress = now;
      }
      mostHeld = std::max(mostHeld, staging.size);
      // A server that sends a head without end does so again.
      if (now - lastProgress >= patience() || attempt.error->kind == ErrorKind::replyTooLarge) {
        // What came waits for the next run, which verifies it with the rest.
        ignoreError(closeOutputFile(staging.file));
        return attempt.error;
      }
      ++retries;
      const std::chrono::seconds pause = pauseBefore(retries);
      printFormatted(retryMessage, printableText(file.Name), static_cast<int>(pause.count()));
      std::this_thread::sleep_for(pause);
      staging.resumed = staging.resumed || staging.size > 0;
      continue;
    }
    if (digestText(sha256Finish(*staging.hash)) == file.SHA256) {
      // The sync comes when the file is put in place, with those of the files beside it.
      if (Status closed = closeOutputFile(staging.file); !closed.ok()) {
        return withoutStaging(*closed, staging);
      }
      return std::nullopt;
    }
    // A beginning kept from an earlier request may belong to an older version of the file.
    if (staging.resumed && !fetchedAfresh) {
      fetchedAfresh = true;
      if (Status emptied = startOver(staging); !emptied.ok()) {
        return withoutStaging(*emptied, staging);
      }
      continue;
    }
    return withoutStaging(checksumMismatch(file), staging);
  }
}

}  // namespace

Status downloadToStaging(const manifestEntry& file, const std::string& stagingPath) {
  return download(file, stagingPath, nullptr);
}

Status downloadToStaging(const manifestEntry& file, const std::string& stagingPath,
                         DownloadGate& gate) {
  return download(file, stagingPath, &gate);
}

std::uint64_t mostBytesFor(std::uint64_t listedSize, std::optional<std::uint64_t> available) {
  if (listedSize > 0 && listedSize <= listedSizeCeiling) return listedSize;
  return available ? std::min(listedSizeCeiling, *available / 2) : listedSizeCeiling;
}
