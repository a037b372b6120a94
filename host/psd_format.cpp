/*
 * Decodes the fixed header and locates the sections before the image data. SectionScanner is a
 * state machine: take() records the current field's span and places the next field, while see()
 * gathers a field's bytes from a stream and calls take(). Lengths are not checked against the
 * file's size.
 */
#include "host/psd_format.h"

#include <cstring>

namespace psdhost {

bool hasSignature(const uint8_t* bytes) {
  return std::memcmp(bytes, kSignature, 4) == 0;
}

std::optional<PsdHeader> readHeader(const uint8_t bytes[kHeaderBytes]) {
  if (!hasSignature(bytes)) return std::nullopt;
  PsdHeader h;
  h.version = int16_t(be16(bytes + 4));
  h.channels = int16_t(be16(bytes + 12));
  h.height = int32_t(be32(bytes + 14));
  h.width = int32_t(be32(bytes + 18));
  h.depth = int16_t(be16(bytes + 22));
  h.colorMode = int16_t(be16(bytes + 24));
  return h;
}

void SectionScanner::take(const uint8_t* bytes) {
  // The unsigned length widens to 64 bits and stays non-negative; an empty section whose length is
  // at 26 gives begin and end 30.
  const auto span = [this, bytes] {
    return SectionLayout::Span{fieldAt_ + 4, int64_t(be32(bytes))};
  };
  switch (field_) {
    case Field::kColorModeDataLength:
      layout_.colorModeData = span();
      fieldAt_ = layout_.colorModeData.end();
      field_ = Field::kResourcesLength;
      break;
    case Field::kResourcesLength:
      layout_.resources = span();
      fieldAt_ = layout_.resources.end();
      field_ = Field::kLayerSectionLength;
      break;
    case Field::kLayerSectionLength:
      layout_.layerSection = span();
      if (layout_.layerSection.length >= 4) {
        fieldAt_ = layout_.layerSection.begin;
        field_ = Field::kLayerInfoLength;
      } else {
        fieldAt_ = layout_.layerSection.end();
        field_ = Field::kCompression;
      }
      break;
    case Field::kLayerInfoLength:
      layout_.layerInfo = span();
      // Continues from the section's end, not the layer info's, since mask info and tagged blocks
      // may lie between.
      fieldAt_ = layout_.layerSection.end();
      field_ = Field::kCompression;
      break;
    case Field::kCompression:
      layout_.compressionOffset = fieldAt_;
      field_ = Field::kDone;
      break;
    case Field::kDone:
      break;
  }
}

void SectionScanner::see(const uint8_t* data, size_t n, int64_t at) {
  const int64_t end = at + int64_t(n);
  // Every field lies at or after the end of the one before, so bytes seen in
  // order never pass a field by.
  while (!done() && fieldAt_ + int64_t(got_) >= at && fieldAt_ + int64_t(got_) < end) {
    // got_ persists across calls: for a field at 26, chunk [0, 28) supplies two bytes and the
    // chunk at 28 the rest.
    partial_[got_] = data[fieldAt_ + int64_t(got_) - at];
    if (++got_ < fieldSize()) continue;
    got_ = 0;
    take(partial_);
  }
}

}  // namespace psdhost
