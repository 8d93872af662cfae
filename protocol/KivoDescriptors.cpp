// Builders of the descriptor properties. Trailing names are written with their NUL and the
// payload is padded with zero to a whole word.
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoStreamDescriptors.h"

namespace kivo {
namespace {

// A payload of `head` bytes followed by `text` and its NUL, rounded up to a whole word.
std::vector<uint8_t> WithTrailingText(size_t head, uint8_t typeId, uint16_t flags,
                                      const std::string& text) {
  // The size counts the text's terminating NUL, then rounds up: with a 4-byte word, a head of 20
  // and the text "abcd" need 25 bytes and get a payload of 28.
  auto b = NewPayload(RoundUpToWord(head + text.size() + 1), typeId, flags);
  // The field is one byte wider than the text, so its last byte holds the NUL; bytes after it up
  // to the rounded size are the zero padding.
  PutTextField(b, head, text.size() + 1, text);
  return b;
}

}  // namespace

std::vector<uint8_t> KivoPropertyBlockDesc::Build(uint8_t elementType, uint16_t count,
                                                  uint16_t firstId, const std::string& name,
                                                  uint16_t flags) {
  // The trailing name fixes the buffer's size, so it is built first and the fixed fields are
  // written into it afterwards: element type at 5, count at 6, first id at 8.
  auto b = WithTrailingText(kNameOffset, kTypeId, flags, name);
  b[5] = elementType;
  StoreLE16(&b[6], count);
  StoreLE16(&b[8], firstId);
  return b;
}

std::vector<uint8_t> KivoModuleScopePropertyDesc::Build(uint8_t describedType,
                                                        uint16_t describedId,
                                                        const std::string& name, uint16_t count,
                                                        uint16_t flags) {
  // Same byte layout as the property block descriptor, though the arguments come in another order:
  // the described id goes to byte 8 and the count to byte 6.
  auto b = WithTrailingText(kNameOffset, kTypeId, flags, name);
  b[5] = describedType;
  StoreLE16(&b[6], count);
  StoreLE16(&b[8], describedId);
  return b;
}

std::vector<uint8_t> KivoModuleDesc::Build(const Fields& f) {
  // Fixed length with no trailing text: the label and both version texts go into fixed-width
  // fields at 152, 280 and 296.
  auto b = NewPayload(kLength, kTypeId, f.flags);
  b[4] = f.moduleNumberPlusOne;
  StoreLE16(&b[6], f.locationCode);
  StoreLE16(&b[10], f.kind);
  StoreLE16(&b[12], f.blockBound);
  StoreLE16(&b[14], f.propertyCount);
  PutTextField(b, 152, kLabelBytes, f.label);
  PutTextField(b, 280, kVersionBytes, f.version);
  PutTextField(b, 296, kFrontEndVersionBytes, f.frontEndVersion);
  return b;
}

std::vector<uint8_t> KivoProcessorDesc::Build(uint16_t moduleCount, const std::string& modelName,
                                              const std::string& serialNumber, uint16_t flags) {
  // The serial number is the trailing text, so it sets the size; the model name is a fixed field
  // at 136.
  auto b = WithTrailingText(kSerialOffset, kTypeId, flags, serialNumber);
  StoreLE16(&b[6], moduleCount);
  PutTextField(b, 136, kModelNameBytes, modelName);
  return b;
}

std::vector<uint8_t> KivoPhysicalChannelDesc::Build(const Fields& f) {
  auto b = WithTrailingText(kLabelOffset, kTypeId, f.flags, f.label);
  b[5] = f.port;
  b[6] = f.frontEnd;
  StoreLE16(&b[8], f.channel);
  StoreLEFloat(&b[20], f.statusFactor);
  return b;
}

std::vector<uint8_t> KivoOutputStreamDesc::Build(const Fields& f) {
  auto b = WithTrailingText(kShortNameOffset, kTypeId, f.flags, f.shortName);
  b[4] = f.streamType;
  b[5] = f.samplePeriod;
  StoreLE16(&b[6], f.firstSignalId);
  StoreLE16(&b[8], f.channelCount);
  StoreLEFloat(&b[12], f.conversionFactor);
  PutTextField(b, 20, kLabelBytes, f.label);
  return b;
}

}  // namespace kivo
