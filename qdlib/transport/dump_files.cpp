/*
 * Writes dumps and reads files for the procedures. The raw, debug and RDT writers first consult a
 * settings switch and return silently when it is off, and they drop the result of the write.
 * WriteDatFile has no switch and reports its result.
 */
#include "qdlib/transport/dump_files.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/files.h"
#include "qdlib/platform/paths.h"
#include "qdlib/records/settings_records.h"

#include <cstring>

using qd::platform::WriteWholeFile;

std::string DumpToolFolder() {
    std::string folder(qd::TextOf(AP_OtSet.sToolPath));
    if (folder.empty()) return qd::platform::ToolDir();
    // Callers append folder names directly: without the separator "D:/qd" would lead to
    // "D:/qdraw/". Both slash forms are accepted as an ending.
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

void WriteRawDump(std::string_view fileName, const void* buffer, uint32_t length) {
    if (!AP_OtSet.DumpDebugFile) return;
    WriteWholeFile(DumpToolFolder() + "raw/" + std::string(fileName), buffer, length);
}

void WriteDebugFile(std::string_view fullPath, const void* buffer, uint32_t length) {
    if (!AP_OtSet.DumpDebugFile) return;
    WriteWholeFile(std::string(fullPath), buffer, length);
}

void WriteRdtRawFile(std::string_view fullPath, const void* buffer, uint32_t length) {
    // This switch is separate from DumpDebugFile, so RDT files can be written while the other
    // dumps are off.
    if (!AP_RDT_Param.DumpRAWFile) return;
    WriteWholeFile(std::string(fullPath), buffer, length);
}

int WriteDatFile(std::string_view fileName, const void* buffer, uint32_t length) {
    return WriteWholeFile(DumpToolFolder() + "DAT/" + std::string(fileName), buffer, length);
}

bool ReadFileAt(std::string_view path, uint64_t offset, uint32_t length, uint8_t* buffer,
                uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr) return false;
    const int64_t got = qd::platform::ReadFileRange(std::string(path), offset, length, buffer);
    if (got < 0) return false;
    const auto done = static_cast<uint32_t>(got); // the rest reads as zero
    // Clears the unread tail plus the terminator. With length 100 and 60 bytes read, 41 bytes from
    // index 60 to 100 become zero, hence the buffer of length + 1.
    std::memset(buffer + done, 0, length - done + 1);
    if (bytesRead) *bytesRead = done;
    return true;
}

uint64_t GetFileLength(std::string_view path) {
    return qd::platform::RegularFileLength(std::string(path));
}
