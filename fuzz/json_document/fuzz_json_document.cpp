// The JSON reader and writer on any text: a document that reads, written in either form, reads
// back as a value that is written the same way again.
#include "fuzz_support.h"
#include "shared/json_document.h"

namespace {

void checkWrittenFormsReadBack(const JsonValue& value) {
  for (std::string (*write)(const JsonValue&) : {writeJsonIndented, writeJsonCompact}) {
    const std::string written = write(value);
    const Result<JsonValue> again = parseJsonDocument(written);
    require(again.ok(), "a written document reads back", written);
    require(write(again.value) == written, "a document read back is written the same way", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = inputText(data, size);
  const Result<JsonValue> document = parseJsonDocument(input);
  const Result<JsonValue> first = parseFirstJsonValue(input);
  if (document.ok()) {
    require(first.ok(), "a whole document is also a first value", input);
    checkWrittenFormsReadBack(document.value);
  } else {
    require(!document.error->message.empty(), "a refused document says why", input);
  }
  if (first.ok()) checkWrittenFormsReadBack(first.value);
  return 0;
}
