#include "publish_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "folder_files.h"

namespace {

using nlohmann::json;

// A file changed again within the file system's time stamp tick would show the same time as
// the state that was read; two seconds covers the coarsest common tick.
constexpr int64_t untrustedSeconds = 2;
// Raised whenever what identifies a file grows: a record of an earlier format counts as empty, so
// that its entries, which lack the newer values, are never taken for the file as it is now.
const char* const recordFormat = "emberholt-publish-record-2";

json identityJSON(const FileIdentity& identity) {
  return json{{"size", identity.size},
              {"mtime", identity.mtimeSeconds},
              {"mtime_ns", identity.mtimeNanoseconds},
              {"ctime", identity.ctimeSeconds},
              {"ctime_ns", identity.ctimeNanoseconds},
              {"device", identity.device},
              {"inode", identity.inode}};
}

FileIdentity identityFromJSON(const json& value) {
  FileIdentity identity;
  identity.size = value.at("size").get<uint64_t>();
  identity.mtimeSeconds = value.at("mtime").get<int64_t>();
  identity.mtimeNanoseconds = value.at("mtime_ns").get<int64_t>();
  identity.ctimeSeconds = value.at("ctime").get<int64_t>();
  identity.ctimeNanoseconds = value.at("ctime_ns").get<int64_t>();
  identity.device = value.at("device").get<uint64_t>();
  identity.inode = value.at("inode").get<uint64_t>();
  return identity;
}

json controlJSON(const PublishedControl& control) {
  return json{
      {"file", identityJSON(control.identity)}, {"size", control.size}, {"sha256", control.sha256}};
}

PublishedControl controlFromJSON(const json& value) {
  PublishedControl control;
  control.identity = identityFromJSON(value.at("file"));
  control.size = value.at("size").get<uint64_t>();
  control.sha256 = value.at("sha256").get<std::string>();
  return control;
}

PublishRecord recordFromJSON(const json& document) {
  if (document.at("format").get<std::string>() != recordFormat) throw std::out_of_range("format");
  PublishRecord record;
  for (const json& item : document.at("files")) {
    PublishedFile file;
    file.identity = identityFromJSON(item.at("file"));
    file.sha256 = item.at("sha256").get<std::string>();
    file.compressionTried = item.at("compression_tried").get<bool>();
    if (item.contains("copy")) {
      file.copyWritten = true;
      file.copyIdentity = identityFromJSON(item.at("copy"));
    }
    // A record written before control files existed has none: the next publish makes them.
    if (item.contains("controls")) {
      file.controlsWritten = true;
      file.coarseControl = controlFromJSON(item.at("controls").at(0));
      file.fineControl = controlFromJSON(item.at("controls").at(1));
    }
    record[item.at("name").get<std::string>()] = file;
  }
  return record;
}

bool recentlyModified(const FileIdentity& identity, int64_t now) {
  return identity.mtimeSeconds >= now - untrustedSeconds;
}

}  // namespace

Result<PublishRecord> readPublishRecord(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return PublishRecord{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return failure(path + " cannot be read");
  try {
    return recordFromJSON(json::parse(text.str()));
  } catch (const std::exception&) {
    return failure(path + " is damaged");
  }
}

Status writePublishRecord(const std::string& path, const PublishRecord& record, int64_t now) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& [name, file] : record) {
    nlohmann::ordered_json item = {
        {"name", name},
        {"file", identityJSON(file.identity)},
        {"sha256", recentlyModified(file.identity, now) ? std::string() : file.sha256},
        {"compression_tried", file.compressionTried}};
    if (file.copyWritten) item["copy"] = identityJSON(file.copyIdentity);
    if (file.controlsWritten) {
      item["controls"] = {controlJSON(file.coarseControl), controlJSON(file.fineControl)};
    }
    files.push_back(item);
  }
  nlohmann::ordered_json document = {{"format", recordFormat}, {"files", files}};
  return writeFileAtomically(path, document.dump(2) + "\n", 0644);
}
