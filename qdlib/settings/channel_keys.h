// The vendor channel's scramble marker and de-scramble table act as keys: a
// settings file may replace the built-in values ([RDSetting] ScrambleMarker
// and DescrambleTable, 32 hexadecimal digits each), and so may the
// retry file's key ([RDSetting] RetryTableKey, 10 characters). They are read only, never
// written back and never traced.
#pragma once

#include <string_view>

// Sets gVcChannelKeys from the loaded settings file: the built-in value for a
// key that is missing; a malformed value keeps the built-in one and is
// reported (by name only) in the trace. Returns false when a value was
// malformed.
bool ReadVendorChannelKeys(std::string_view path);
