// What the last publish learnt about each file, kept beside the patch folder so that the next
// publish reads only the files that changed. Deleting it is always safe: it only costs time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "file_identity.h"

// A control file that publishing wrote beside a game file, as the manifest lists it.
struct PublishedControl {
  FileIdentity identity;
  uint64_t size = 0;
  std::string sha256;
};

struct PublishedFile {
  FileIdentity identity;
  // Empty when the digest cannot be trusted: the file was changed too shortly before the record
  // was written to tell a later change apart by its time stamp.
  std::string sha256;
  bool compressionTried = false;  // a compressed copy was made or found not worth it
  bool copyWritten = false;       // the compressed copy publishing wrote, with its identity
  FileIdentity copyIdentity;
  bool controlsWritten = false;  // the two control files of block-delta updates, coarse first
  PublishedControl coarseControl;
  PublishedControl fineControl;
};

using PublishRecord = std::map<std::string, PublishedFile>;

// A record that does not exist is empty; one that cannot be read or is damaged is an error.
Result<PublishRecord> readPublishRecord(const std::string& path);

// Written whole and renamed into place. Digests of files modified within the last seconds
// before now are stored as untrusted, so that the next publish reads those files again.
Status writePublishRecord(const std::string& path, const PublishRecord& record, int64_t now);
