/*
 * Reads a data object's bytes; null or empty data gives a null pointer and length 0.
 */
#include <CoreFoundation/CoreFoundation.h>

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  return data && !data->bytes.empty() ? data->bytes.data() : nullptr;
}

CFIndex CFDataGetLength(CFDataRef data) { return data ? static_cast<CFIndex>(data->bytes.size()) : 0; }
