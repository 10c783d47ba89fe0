// Raw dump writers and the plain file readers the procedures use. Dumps land
// below the tool folder (AP_OtSet.sToolPath) in "raw/" (only with
// [RDSetting] DumpDebugFile) and "DAT/" (always). No writer creates a
// missing folder; a file that cannot be opened is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The tool folder the dump folders hang below: sToolPath with a trailing
// separator, or the platform's tool folder when sToolPath is empty.
std::string DumpToolFolder();

void WriteRawDump(std::string_view fileName, const void* buffer, uint32_t length);
void WriteDebugFile(std::string_view fullPath, const void* buffer, uint32_t length);
void WriteRdtRawFile(std::string_view fullPath, const void* buffer, uint32_t length);
// 0 on success; non-zero when the file cannot be opened, a write falls short
// or the close fails.
int WriteDatFile(std::string_view fileName, const void* buffer, uint32_t length);

// Reads `length` bytes from `offset` into buffer (length + 1 bytes) and
// terminates them with 0. Bytes past the end of the file come back zero;
// *bytesRead (when given) tells how many were in the file. False only when
// the file cannot be opened.
bool ReadFileAt(std::string_view path, uint64_t offset, uint32_t length, uint8_t* buffer,
                uint32_t* bytesRead = nullptr);
// Size in bytes; 0 when the file does not exist.
uint64_t GetFileLength(std::string_view path);
