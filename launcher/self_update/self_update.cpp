#include "self_update/self_update.h"

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dialogue/console.h"
#include "local_state/atomic_file.h"
#include "local_state/self_update_files.h"
#include "patcher/download.h"
#include "patcher/manifest.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "self_update/launcher_record.h"
#include "service/service_address.h"
#include "shared/digest_text.h"
#include "shared/json_document.h"
#include "shared/printable_text.h"

namespace {

constexpr Message checkFailed{"Could not check for a new launcher:",
                              "Kunde inte leta efter en ny launcher:"};
constexpr Message updateFailed{"The launcher could not be updated:",
                               "Launchern kunde inte uppdateras:"};
constexpr Message folderNotWritable{
    "The launcher's folder cannot be written, so the launcher was not updated.",
    "Launcherns mapp gar inte att skriva i, sa launchern uppdaterades inte."};
constexpr Message restarting{"The launcher was updated to %s; restarting...\n",
                             "Launchern uppdaterades till %s; startar om...\n"};
constexpr Message putBack{"The new launcher did not start; the previous one was put back.",
                          "Den nya launchern startade inte; den forra lades tillbaka."};

// The record and its signature each get this long, so that a slow shard never holds the menu back
// for more than a few seconds.
constexpr std::chrono::seconds checkDeadline{3};
// A record is a few hundred bytes; a signature at most 72.
constexpr size_t recordLimit = 64u << 10;
constexpr size_t signatureLimit = 1024;
// How long a file held by a virus scanner or an indexer is waited for before the swap gives up.
constexpr std::chrono::milliseconds heldFileWait{10000};
constexpr std::chrono::milliseconds heldFilePause{250};
// The longest version text shown.
constexpr size_t versionShown = 40;

constexpr char invalidRecordSignatureText[] = "launcher record signature is not valid";
constexpr char expiredText[] = "launcher record has expired";
constexpr char replayedText[] = "launcher record is older than one already accepted";

// Where the journal stands: nothing under way, the swap begun, the new launcher started for the
// first time, or the new launcher confirmed (its predecessor's file is removed at the next start).
constexpr char stageSwapping[] = "swapping";
constexpr char stageTrial[] = "trial";
constexpr char stageDone[] = "done";

struct UpdateState {
  std::uint64_t acceptedSerial = 0;
  std::vector<std::string> failedDigests;
  std::string stage;
  std::string newDigest;  // of the launcher being put in place
};

struct Places {
  std::string program;
  std::string incoming;
  std::string previous;
  std::string failed;
  std::string state;
};

Result<Places> placesBesideProgram() {
  Result<std::string> program = executablePath();
  if (!program.ok()) return program.error;
  Places places;
  places.program = program.value;
  places.incoming = program.value + std::string(incomingLauncherSuffix);
  places.previous = program.value + std::string(previousLauncherSuffix);
  places.failed = program.value + std::string(failedLauncherSuffix);
  places.state =
      joinPath({parentFolder(program.value, platformPathStyle), selfUpdateStateFileName});
  return places;
}

// A missing or damaged file reads as no state: only the protection it holds is lost.
UpdateState loadState(const std::string& path) {
  UpdateState state;
  const Result<std::string> bytes = readWholeFile(path);
  if (!bytes.ok()) return state;
  const Result<JsonValue> document = parseJsonDocument(bytes.value);
  if (!document.ok() || !document.value.is_object()) return state;
  const JsonValue& object = document.value;
  if (auto serial = object.find("acceptedSerial");
      serial != object.end() && serial->is_number_unsigned()) {
    state.acceptedSerial = serial->get<std::uint64_t>();
  }
  if (auto failed = object.find("failedDigests"); failed != object.end() && failed->is_array()) {
    for (const JsonValue& digest : *failed) {
      if (digest.is_string()) state.failedDigests.push_back(digest.get<std::string>());
    }
  }
  if (auto stage = object.find("stage"); stage != object.end() && stage->is_string()) {
    state.stage = stage->get<std::string>();
  }
  if (auto digest = object.find("newDigest"); digest != object.end() && digest->is_string()) {
    state.newDigest = digest->get<std::string>();
  }
  return state;
}

Status saveState(const std::string& path, const UpdateState& state) {
  JsonValue object = JsonValue::object();
  object["acceptedSerial"] = state.acceptedSerial;
  object["failedDigests"] = state.failedDigests;
  object["newDigest"] = state.newDigest;
  object["stage"] = state.stage;
  return writeFileAtomically(path, writeJsonIndented(object));
}

std::string digestOfBytes(std::string_view bytes) {
  Sha256Hash hash = sha256Begin();
  sha256Update(*hash, bytes);
  return digestText(sha256Finish(*hash));
}

std::string digestOfFile(const std::string& path) {
  const Result<std::string> bytes = readWholeFile(path);
  return bytes.ok() ? digestOfBytes(bytes.value) : std::string();
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& each : texts) {
    if (each == text) return true;
  }
  return false;
}

// ---- the journal, finished at the start ----

// The launcher that failed its first start goes aside and its predecessor back into its name.
Status restorePrevious(const Places& at) {
  // The failed one has ended, so its name can be renamed over in one step on every system, the
  // predecessor's running file moved; the failed one keeps a second name where the drive has hard
  // links, only for a look.
  ignoreError(removeFile(at.failed));            // a leftover of an older failure, if any
  ignoreError(hardLink(at.program, at.failed));  // not needed
  if (renameReplacing(at.previous, at.program).ok()) return std::nullopt;
  if (Status aside = renameReplacing(at.program, at.failed); !aside.ok()) return aside;
  if (Status back = renameWithoutReplacing(at.previous, at.program); !back.ok()) {
    ignoreError(renameWithoutReplacing(at.failed, at.program));  // the failed one, not none
    return back;
  }
  return std::nullopt;
}

// True when this run is the first start of a new launcher, confirmed now: it looks no further.
// Whatever point of the swap a crash cut, the program's name holds the old launcher or the new one,
// which its digest tells apart: the old one, with the incoming file and a second name of the old
// one possibly beside it (the swap refused, not begun, or its one call undone), or the new one
// with the old one under the previous name.
bool finishJournal(const Places& at, UpdateState& state) {
  if (state.stage.empty()) return false;
  if (state.stage == stageDone) {
    // The previous launcher's process has ended by now: its file can go.
    ignoreError(removeFile(at.previous));  // gone already is as good
    state.stage.clear();
    state.newDigest.clear();
    ignoreError(saveState(at.state, state));  // tried again at the next start
    return false;
  }
  if (digestOfFile(at.program) == state.newDigest) {
    // The new launcher has started and read its configuration: it stays.
    state.stage = stageDone;
    ignoreError(saveState(at.state, state));  // a later start confirms it again
    return true;
  }
  // The previous launcher runs under the program's name: the swap never finished, or the new one
  // was put back. A copy of this one under the previous name is not needed.
  if (state.stage == stageTrial && !contains(state.failedDigests, state.newDigest)) {
    state.failedDigests.push_back(state.newDigest);
  }
  ignoreError(removeFile(at.previous));  // this launcher is the one in place
  state.stage.clear();
  state.newDigest.clear();
  ignoreError(saveState(at.state, state));  // the journal is read the same way next time
  return false;
}

// ---- the check ----

std::string statusText(long status, std::string_view path) {
  return "HTTP status " + std::to_string(status) + " for " + std::string(path);
}

// No value: no record is published (404). Otherwise the record's bytes or what failed.
std::optional<Result<std::string>> fetchRecord() {
  HttpRequest request;
  request.url = serviceURL(std::string(launcherRecordPath));
  Result<HttpWholeReply> reply = httpFetch(request, recordLimit);
  if (!reply.ok()) return Result<std::string>(reply.error);
  if (reply.value.status == 404) return std::nullopt;
  if (reply.value.status >= 400) {
    return Result<std::string>(failure(statusText(reply.value.status, launcherRecordPath)));
  }
  if (!reply.value.bodyError.ok()) return Result<std::string>(reply.value.bodyError);
  return Result<std::string>(std::move(reply.value.body));
}

Status checkRecordSignature(std::string_view record) {
  HttpRequest request;
  request.url = serviceURL(std::string(launcherSignaturePath));
  const Result<HttpWholeReply> reply = httpFetch(request, signatureLimit + 1);
  if (!reply.ok()) return reply.error;
  if (reply.value.status >= 400) {
    return failure(statusText(reply.value.status, launcherSignaturePath));
  }
  const bool tooLong = reply.value.body.size() > signatureLimit;
  if (!reply.value.bodyError.ok() && !tooLong) return reply.value.bodyError;
  if (tooLong || !verifyP256Signature(launcherPublicKey(), record, reply.value.body)) {
    return failure(invalidRecordSignatureText);
  }
  return std::nullopt;
}

// The signed record of a launcher newer than this one; no value when there is none to take (none
// published, not newer, or one that failed here before), an error when the check failed.
Result<std::optional<LauncherRecord>> newerSignedRecord(const UpdateState& state) {
  const std::chrono::milliseconds usualLimit = httpTimeout();
  setHttpTimeout(checkDeadline);
  std::optional<Result<std::string>> bytes = fetchRecord();
  Status signature = std::nullopt;
  if (bytes && bytes->ok()) signature = checkRecordSignature(bytes->value);
  setHttpTimeout(usualLimit);
  if (!bytes) return std::optional<LauncherRecord>();
  if (!bytes->ok()) return bytes->error;
  if (!signature.ok()) return *signature;
  Result<LauncherRecord> record = decodeLauncherRecord(bytes->value);
  if (!record.ok()) return record.error;
  if (record.value.expires && std::time(nullptr) >= *record.value.expires) {
    return failure(expiredText);
  }
  if (record.value.serial <= builtInLauncherSerial()) return std::optional<LauncherRecord>();
  if (contains(state.failedDigests, record.value.sha256)) return std::optional<LauncherRecord>();
  // The serial taken last may come again: its download or swap was cut short, and is resumed.
  if (record.value.serial < state.acceptedSerial) return failure(replayedText);
  if (record.value.size > listedSizeCeiling) return failure("launcher record is not valid");
  return std::optional<LauncherRecord>(std::move(record.value));
}

// ---- the swap ----

// Puts the verified incoming launcher under the program's name, keeping the running one under the
// previous name; on failure the running one is back under its name. A file that a virus scanner
// or an indexer holds is waited for a while, the program's name untouched meanwhile.
Status swapIn(const Places& at) {
  ignoreError(removeFile(at.previous));  // what an earlier run left; the name is needed
  const auto giveUp = std::chrono::steady_clock::now() + heldFileWait;
  for (;;) {
    const Status swapped = replaceKeepingOld(at.incoming, at.program, at.previous);
    if (swapped.ok() || swapped->kind != ErrorKind::inUse ||
        std::chrono::steady_clock::now() >= giveUp) {
      return swapped;
    }
    std::this_thread::sleep_for(heldFilePause);
  }
}

Status fetchVerified(const LauncherRecord& record, const Places& at) {
  const manifestEntry listed{record.name, record.size, record.sha256, {}};
  if (Status fetched = downloadToStaging(listed, at.incoming); !fetched.ok()) return fetched;
  // The download checked the digest; the size and the signature's digest are checked once more
  // over what is on disk, the bytes that will run.
  const Result<std::string> bytes = readWholeFile(at.incoming);
  if (!bytes.ok()) return bytes.error;
  if (bytes.value.size() != record.size || digestOfBytes(bytes.value) != record.sha256) {
    ignoreError(removeFile(at.incoming));  // never run
    return failure("checksum mismatch for " + record.name);
  }
  if (Status runnable = markRunnable(at.incoming); !runnable.ok()) return runnable;
  return syncFile(at.incoming);
}

std::string shownVersion(const std::string& version) {
  std::string shown = printableText(version);
  if (shown.size() > versionShown) shown.resize(versionShown);
  return shown;
}

// Runs the new launcher; puts the previous one back when the new one ended before it confirmed
// its first start.
std::optional<int> runSuccessor(const Places& at, const LauncherRecord& record) {
  printFormatted(restarting, shownVersion(record.version));
  const Result<int> exitCode = runInThisConsole(at.program);
  UpdateState after = loadState(at.state);
  if (exitCode.ok() && after.stage != stageTrial) return exitCode.value;
  // It did not start, or ended before it confirmed its start: it is put aside and never taken
  // again.
  if (!contains(after.failedDigests, record.sha256)) after.failedDigests.push_back(record.sha256);
  if (Status restored = restorePrevious(at); !restored.ok()) {
    printLine(updateFailed, *restored);
    return std::nullopt;
  }
  after.stage.clear();
  after.newDigest.clear();
  ignoreError(saveState(at.state, after));  // the journal finds the previous one in place
  printLine(putBack);
  return std::nullopt;
}

std::optional<int> takeUpdate(const Places& at, UpdateState& state, const LauncherRecord& record) {
  state.acceptedSerial = record.serial;
  // The first write beside the program: a folder the player cannot write ends here.
  if (!saveState(at.state, state).ok()) {
    printLine(folderNotWritable);
    return std::nullopt;
  }
  if (Status fetched = fetchVerified(record, at); !fetched.ok()) {
    printLine(updateFailed, *fetched);
    return std::nullopt;
  }
  state.stage = stageSwapping;
  state.newDigest = record.sha256;
  if (Status journalled = saveState(at.state, state); !journalled.ok()) {
    printLine(updateFailed, *journalled);
    return std::nullopt;
  }
  if (Status swapped = swapIn(at); !swapped.ok()) {
    state.stage.clear();
    state.newDigest.clear();
    ignoreError(saveState(at.state, state));  // the journal finds the old one in place
    printLine(updateFailed, *swapped);
    return std::nullopt;
  }
  state.stage = stageTrial;
  // Unwritten, the journal still says swapping, which the new launcher confirms just the same.
  ignoreError(saveState(at.state, state));
  return runSuccessor(at, record);
}

}  // namespace

bool finishLauncherJournal() {
  if (launcherPublicKey().empty()) return false;
  const Result<Places> at = placesBesideProgram();
  if (!at.ok()) return false;
  UpdateState state = loadState(at.value.state);
  return finishJournal(at.value, state);
}

std::optional<int> updateLauncherBeforeMenu(bool firstStartOfNewLauncher) {
  if (launcherPublicKey().empty() || firstStartOfNewLauncher) return std::nullopt;
  const Result<Places> at = placesBesideProgram();
  if (!at.ok()) return std::nullopt;
  UpdateState state = loadState(at.value.state);
  const Result<std::optional<LauncherRecord>> record = newerSignedRecord(state);
  if (!record.ok()) {
    printLine(checkFailed, *record.error);
    return std::nullopt;
  }
  if (!record.value) return std::nullopt;
  return takeUpdate(at.value, state, *record.value);
}
