// Images and data files a tool folder needs for the start-up checks.
#pragma once

#include "testdata/imagegen/datafiles.h"
#include "testdata/imagegen/imagegen.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qd::lineforge {

inline void WriteToolFile(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// GDP.bin, DAT/SLT.bin and the data files of the folder's flash list.
inline void WriteToolImages(const std::filesystem::path& tool) {
    using imagegen::ImageKind;
    WriteToolFile(tool / "GDP.bin", imagegen::BuildImage(imagegen::DefaultSpec(ImageKind::Gdp)));
    WriteToolFile(tool / "DAT/SLT.bin", imagegen::BuildImage(imagegen::DefaultSpec(ImageKind::Slt)));
    for (const auto& [path, data] :
         imagegen::BuildDataFiles(imagegen::PartKeysFromFlashList((tool / "Flash.ini").string())))
        WriteToolFile(tool / path, data);
}

} // namespace qd::lineforge
