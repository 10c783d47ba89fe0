/*
 * Masks the key in a private copy of the Identify data and passes only that copy on to the raw
 * dump writer.
 */
#include "qdlib/transport/identify_dump.h"

#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/dump_files.h"

#include <algorithm>
#include <vector>

void WriteIdentifyRawDump(std::string_view fileName, const uint8_t* identify, uint32_t length) {
    if (!identify) return;
    std::vector<uint8_t> copy(identify, identify + length);
    // Whatever part of the key the buffer holds is covered.
    const uint32_t keyEnd = VC_KEY_OFFSET + VC_KEY_LENGTH;
    // A length of 3080 masks bytes 3072..3079 only; at 3072 or less the loop does not run.
    for (uint32_t i = VC_KEY_OFFSET; i < std::min(length, keyEnd); ++i)
        copy[i] = kRedactedKeyFiller[i - VC_KEY_OFFSET];
    WriteRawDump(fileName, copy.data(), length);
}
