// Images and data files a tool folder needs for the start-up checks.
#pragma once

#include "testdata/imagegen/datafiles.h"
#include "testdata/imagegen/imagegen.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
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

// A fresh copy of the sample tool folder with its images in the temporary
// folder (name + the process id); the old one is removed first.
inline std::filesystem::path MakeToolFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder", dir, fs::copy_options::recursive);
    WriteToolImages(dir);
    return dir;
}

} // namespace qd::lineforge
