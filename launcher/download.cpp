#include "download.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "console.h"
#include "digest_text.h"
#include "file_replace.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "printable_text.h"
#include "progress.h"
#include "service_address.h"
#include "url_rules.h"

namespace {

constexpr Message retryMessage{"Connection lost; trying %s again (%d of %d)...\n",
                               "Anslutningen brots; forsoker med %s igen (%d av %d)...\n"};

constexpr int retryLimit = 3;
constexpr std::chrono::seconds firstRetryPause{1};
// Downloads reach the disk in pieces of this size rather than in the network's small ones.
constexpr size_t writeBatch = httpBodyPieceLimit;

// The staging file while a download fills it: every byte in it, and in the batch not yet
// written, has gone through the hash.
struct Staging {
  std::string path;
  OutputFile file;
  Sha256Hash hash;
  std::uint64_t size = 0;
  std::string batch;
  bool resumed = false;  // holds bytes from an earlier request, of this run or an earlier one
  Status writeError;
};

// Each write is sent on to the disk at once, behind the download, so that the sync of a big file
// at its end finds little left to write.
void write(Staging& staging, std::string_view bytes) {
  if (staging.writeError || bytes.empty()) return;
  staging.writeError = writeOutputFile(staging.file, bytes);
  if (!staging.writeError) startWriteBack(staging.file);
}

Status flush(Staging& staging) {
  write(staging, staging.batch);
  staging.batch.clear();
  return staging.writeError;
}

void take(Staging& staging, std::string_view piece) {
  sha256Update(*staging.hash, piece);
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
  abandonOutputFile(staging.file);
  staging.batch.clear();
  staging.hash = sha256Begin();
  staging.size = 0;
  staging.resumed = false;
  Result<OutputFile> created = createOutputFile(staging.path);
  if (!created.ok()) return created.error;
  staging.file = created.value;
  return std::nullopt;
}

// Nothing of a staging file that cannot serve is kept.
Status withoutStaging(const Error& error, Staging& staging) {
  return discardStagingFile(staging.file, error);
}

enum class Found { nothing, whole, beginning };

// Takes up what an earlier run left in the staging file: the whole listed content, a beginning
// of it (which may also be the beginning of an older version), or nothing that can serve.
Result<Found> takeUpStaging(const ListedFile& file, Staging& staging) {
  const EntryStatus status = entryStatus(staging.path);
  const bool usable =
      status.kind == EntryKind::regularFile && (file.size == 0 || status.size <= file.size);
  if (status.kind != EntryKind::none && !usable) {
    // Another kind of entry, or more than the file has: the creation below reports what stands
    // in the way, if anything still does.
    ignoreError(removeFile(staging.path));
  }
  if (usable) {
    staging.hash = sha256Begin();
    std::uint64_t hashed = 0;
    const Status read = readFileInPieces(staging.path, [&](std::string_view piece) {
      sha256Update(*staging.hash, piece);
      hashed += piece.size();
    });
    if (!read) {
      if (digestText(sha256Finish(*sha256Copy(*staging.hash))) == file.digest) {
        return Found::whole;
      }
      Result<OutputFile> appended = appendToOutputFile(staging.path);
      if (appended.ok() && hashed > 0) {
        staging.file = appended.value;
        staging.size = hashed;
        staging.resumed = true;
        return Found::beginning;
      }
      if (appended.ok()) abandonOutputFile(appended.value);
    }
  }
  if (Status created = startOver(staging)) {
    ignoreError(removeFile(staging.path));
    return created;
  }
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
  if (head.status == 200) return Answer::whole;
  const std::optional<ContentRange> range = parseContentRange(head.contentRange);
  // A compressed part cannot continue the plain bytes already on disk.
  if (head.status == 206 && !head.compressed && range && range->first == asked) {
    return Answer::rest;
  }
  return Answer::other;
}

// The file's whole size as far as the reply tells it, else as the manifest lists it.
std::optional<std::uint64_t> expectedTotal(const HttpHead& head, std::uint64_t before,
                                           const ListedFile& file) {
  if (head.status == 206) {
    const std::optional<ContentRange> range = parseContentRange(head.contentRange);
    if (range && range->total) return range->total;
  }
  if (head.contentLength && !head.compressed) return before + *head.contentLength;
  if (file.size > 0) return file.size;
  return std::nullopt;
}

Error checksumMismatch(const ListedFile& file) {
  return failure(formatMessage("checksum mismatch for %s", {printableText(file.name)}));
}

struct Attempt {
  Status transportError;   // no reply came whole
  bool tooLarge = false;   // the body passed what the listed file can be
  bool retryable = false;  // the connection failed, broke or fell silent
  bool startOver = false;  // the reply to a request for the rest cannot continue the file
};

// One request: for the rest of the file when the staging file holds a beginning, else for all.
Attempt request(const ListedFile& file, Staging& staging) {
  HttpRequest request;
  request.url = serviceURL("/patch/" + encodedPathSegment(file.name));
  request.timeLimit = HttpTimeLimit::headThenSilence;
  const std::uint64_t asked = staging.size;
  if (asked > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(asked) + "-"});
  Attempt attempt;
  ProgressLine progress = beginProgress(asked, std::nullopt);
  const auto onHead = [&](const HttpHead& head) {
    if (asked > 0) {
      const Answer answer = answerTo(head, asked);
      if (answer == Answer::other) {
        attempt.startOver = true;
        return false;
      }
      if (answer == Answer::whole) {
        staging.writeError = startOver(staging);
        if (staging.writeError) return false;
      }
    }
    progress = beginProgress(staging.size, expectedTotal(head, staging.size, file));
    return true;
  };
  const Result<HttpReply> reply = httpSend(
      request,
      [&](std::string_view piece) {
        if (beyondListedSize(static_cast<std::int64_t>(file.size), staging.size + piece.size())) {
          attempt.tooLarge = true;
          return false;
        }
        take(staging, piece);
        advanceProgress(progress, staging.size);
        return !staging.writeError;
      },
      onHead);
  endProgress(progress);
  if (staging.writeError || attempt.startOver || attempt.tooLarge) return attempt;
  if (!reply.ok()) {
    attempt.transportError = reply.error;
    // A server that sends a head without end does so again.
    attempt.retryable = reply.error->message != headTooLargeText;
  } else if (reply.value.bodyError) {
    attempt.transportError = reply.value.bodyError;
    attempt.retryable = true;
  }
  return attempt;
}

void pauseBeforeRetry(int retry) {
  std::this_thread::sleep_for(firstRetryPause * (1 << (retry - 1)));
}

}  // namespace

Status downloadToStaging(const ListedFile& file, const std::string& stagingPath) {
  Staging staging;
  staging.path = stagingPath;
  const Result<Found> found = takeUpStaging(file, staging);
  if (!found.ok()) return found.error;
  if (found.value == Found::whole) return std::nullopt;
  int retries = 0;
  bool fetchedAfresh = false;
  // The most of the file held so far: only a try that passes it has gained anything, even when
  // a reply that could not continue the staging file made it start over.
  std::uint64_t mostHeld = staging.size;
  for (;;) {
    const Attempt attempt = request(file, staging);
    if (Status written = flush(staging)) return withoutStaging(*written, staging);
    // A body that cannot be the listed file is not kept, and not asked for again.
    if (attempt.tooLarge) return withoutStaging(checksumMismatch(file), staging);
    if (attempt.startOver) {
      if (Status emptied = startOver(staging)) return withoutStaging(*emptied, staging);
      continue;
    }
    if (attempt.transportError) {
      if (staging.size > mostHeld) retries = 0;  // the try gained bytes: the count starts again
      mostHeld = std::max(mostHeld, staging.size);
      if (retries == retryLimit || !attempt.retryable) {
        // What came waits for the next run, which verifies it with the rest.
        ignoreError(closeOutputFile(staging.file));
        return attempt.transportError;
      }
      ++retries;
      printFormatted(retryMessage, printableText(file.name), retries, retryLimit);
      pauseBeforeRetry(retries);
      staging.resumed = staging.resumed || staging.size > 0;
      continue;
    }
    if (digestText(sha256Finish(*staging.hash)) == file.digest) {
      // The sync comes when the file is put in place, with those of the files beside it.
      if (Status closed = closeOutputFile(staging.file)) return withoutStaging(*closed, staging);
      return std::nullopt;
    }
    // A beginning kept from an earlier request may belong to an older version of the file.
    if (staging.resumed && !fetchedAfresh) {
      fetchedAfresh = true;
      if (Status emptied = startOver(staging)) return withoutStaging(*emptied, staging);
      continue;
    }
    return withoutStaging(checksumMismatch(file), staging);
  }
}
