// Whole-file writes and ranged reads with plain descriptors (no stream
// buffering), for the dump and raw files the transport writes and reads.
#pragma once

#include <cstdint>
#include <string>

namespace qd::platform {

// Replaces the file with the bytes through the atomic writer (temporary,
// flush, rename): a kill leaves the old file or the new one. 0 on success,
// else an errno value.
int WriteWholeFile(const std::string& path, const void* buffer, uint32_t length);

// Reads up to length bytes from offset into buffer. The count read (short at
// the end of the file or at a read error); -1 when the file cannot be opened.
int64_t ReadFileRange(const std::string& path, uint64_t offset, uint32_t length, uint8_t* buffer);

// Size in bytes of a regular file; 0 when there is none.
uint64_t RegularFileLength(const std::string& path);

} // namespace qd::platform
