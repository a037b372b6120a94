// What a host says of a PSD file when asked to describe it (psdtool's info,
// the Python binding's info()), from the host's description of it
// (host/describe.h): one typed, ordered record, which psdtool writes as
// JSON and the binding turns into a dict, field for field. The messages for
// files that fail are the host's (host/failure.h), which every host gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/load.h"
#include "host/result.h"

namespace psdhost {

class InfoRecord;

// One field of a record: a key and a value of one of six kinds. Text is
// always valid UTF-8 (bytes that are not, as in a file name in another
// encoding or a channel name, are replaced by U+FFFD when the field is
// added).
struct InfoField {
  enum class Kind : uint8_t { kFlag, kInteger, kNumber, kText, kTexts, kRecord };
  std::string key;
  Kind kind = Kind::kFlag;
  bool flag = false;
  int64_t integer = 0;
  double number = 0;  // kept to the ten significant digits it is written with
  std::string text;
  std::vector<std::string> texts;
  std::shared_ptr<const InfoRecord> record;
};

class InfoRecord {
 public:
  InfoRecord& flag(std::string key, bool value);
  InfoRecord& integer(std::string key, int64_t value);
  InfoRecord& number(std::string key, double value);
  InfoRecord& text(std::string key, const std::string& value);
  InfoRecord& texts(std::string key, const std::vector<std::string>& values);
  InfoRecord& record(std::string key, InfoRecord value);

  const std::vector<InfoField>& fields() const { return fields_; }

 private:
  InfoField& add(std::string key, InfoField::Kind kind);
  std::vector<InfoField> fields_;
};

// The record as one JSON object on one line: {"key": value, ...}.
std::string toJson(const InfoRecord& record);

// The record of a file that was described: its name, what fltInfo reports,
// the compression word, the header's mode, depth and channels, then what
// the file's own description says (transparency and why, composite,
// layers, extra channels, transparent entry, profile size, resolution,
// notes).
InfoRecord describedRecord(const std::string& file, const PsdDescription& d);
// The record of a file whose colour mode the module refuses: its name, the
// header's fields, the compression word and the file's own description,
// then "refused" (the message) and "result" (the module's code).
InfoRecord refusedRecord(const std::string& file, const PsdDescription& d,
                         const std::string& refusal, int32_t code);
// The record of a file that could not be described: its name, "error" (the
// message) and "result" (the code).
InfoRecord failedRecord(const std::string& file, const std::string& error, int32_t code);

// The meaning of a compression word, as the file says it.
std::string compressionName(int32_t word);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(const std::string& s);

// A JSON string: control characters escaped, bytes that are not UTF-8 (a
// file name in another encoding) replaced by U+FFFD, so the output always
// parses.
std::string jsonString(const std::string& s);

// The same description as lines of text, for psdtool's info without
// --json: of a file that was described, and of one whose colour mode the
// module refuses (the refusal last).
std::string describedText(const PsdDescription& d);
std::string refusedText(const PsdDescription& d, const std::string& refusal);

}  // namespace psdhost
