/*
 * Parses the shard's launcher record from JSON, checking each required member's type and value
 * before filling a LauncherRecord. member finds a key, readText and readPositive fetch typed
 * values, and isDigestText and isPatchableName vet the digest and the name. Every check that fails
 * gives the same error text, while a JSON parse error passes through unchanged.
 */
#include "self_update/launcher_record.h"

#include "patcher/manifest.h"
#include "shared/json_document.h"

namespace {

constexpr char badRecordText[] = "launcher record is not valid";

bool isDigestText(const std::string& text) {
  // Exactly 64 lowercase hex digits, the text of a 32-byte SHA-256 digest; uppercase digits are
  // refused.
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const JsonValue* member(const JsonValue& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool readPositive(const JsonValue& object, const char* key, std::uint64_t& out) {
  const JsonValue* value = member(object, key);
  if (!value || !value->is_number_integer()) return false;
  // An integer above the int64 range is readable only as unsigned; a signed one is refused when
  // negative, and zero fails at the end.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
  } else {
    const std::int64_t signedValue = value->get<std::int64_t>();
    if (signedValue < 0) return false;
    out = static_cast<std::uint64_t>(signedValue);
  }
  return out > 0;
}

bool readText(const JsonValue& object, const char* key, std::string& out) {
  const JsonValue* value = member(object, key);
  if (!value || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

}  // namespace

Result<LauncherRecord> decodeLauncherRecord(std::string_view bytes) {
  Result<JsonValue> document = parseJsonDocument(bytes);
  if (!document.ok()) return document.error;
  const JsonValue& object = document.value;
  LauncherRecord record;
  if (!object.is_object() || !readText(object, "version", record.version) ||
      !readPositive(object, "serial", record.serial) ||
      !readPositive(object, "size", record.size) || !readText(object, "sha256", record.sha256) ||
      !readText(object, "name", record.name) || !isDigestText(record.sha256) ||
      !isPatchableName(record.name)) {
    return failure(badRecordText);
  }
  // An absent "expires" leaves the field empty, but one that is present and not an integer fails
  // the whole record.
  if (const JsonValue* expires = member(object, "expires")) {
    if (!expires->is_number_integer()) return failure(badRecordText);
    record.expires = expires->get<std::int64_t>();
  }
  return record;
}
