// qd-imagegen: writes firmware images of every kind into a tool folder, in
// the places the programs look for them, and hostile ones below "hostile/".
#include "testdata/imagegen/datafiles.h"
#include "testdata/imagegen/imagegen.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace qd::imagegen;

namespace {

// The stream state is checked once, after the close: a failed open, write or final flush all end
// in the same message and false. An existing file is replaced.
bool Write(const fs::path& path, const std::vector<uint8_t>& data) {
    std::error_code ec;
    // The error-code overload does not throw; if a folder cannot be made, the open below fails and
    // reports it.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "qd-imagegen: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s (%zu bytes)\n", path.c_str(), data.size());
    return true;
}

// Returns the exit status 2 so that main can hand it on directly; failed writes end in 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: qd-imagegen [--bin-name NAME] [--chip CHIP] [--sim-drive] [--revision REV]\n"
                 "                   [--no-hostile] FOLDER\n"
                 "  writes SYS/NAME.bin, SORT/SORT.bin, SORT/mem.ini, GDP.bin, DAT/SLT.bin and package.bin,\n"
                 "  the LDPC tables (DAT/LDPC_0, DAT/LDPC_1), the NAND memory pages of the parts of\n"
                 "  FOLDER/Flash.ini, SORT/ucode.bin, DAT/NvmExpressDxe.rom and DAT/opal.bin,\n"
                 "  and unless --no-hostile, hostile images below FOLDER/hostile;\n"
                 "  --sim-drive: the system image carries the bin-info record of a fresh\n"
                 "  simulated drive (bin name SIMBIN01), so the updater takes it for one;\n"
                 "  --revision: the firmware revision in the system image (8 characters at most)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string binName = "QRTS1000";
    std::string chip = "QRT8204";
    bool hostile = true;
    bool simDrive = false, chipGiven = false;
    std::string revision = "QRT10002";
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches only when another argument follows. As the last
        // argument it falls through to the final else and prints the usage, as does a second
        // folder.
        if (a == "--bin-name" && i + 1 < argc)
            binName = argv[++i];
        else if (a == "--chip" && i + 1 < argc) {
            // The flag is needed because the chip text alone cannot tell a given default value
            // from none given.
            chip = argv[++i];
            chipGiven = true;
        }
        else if (a == "--no-hostile")
            hostile = false;
        else if (a == "--sim-drive")
            simDrive = true;
        else if (a == "--revision" && i + 1 < argc)
            revision = argv[++i];
        else if (!a.empty() && a[0] != '-' && folder.empty())
            folder = a;
        else
            return Usage();
    }
    // The simulated drive's record names its own chip: a --chip beside it
    // would be dropped without a word.
    if (simDrive && chipGiven) {
        std::fprintf(stderr, "qd-imagegen: --chip cannot be used with --sim-drive (the drive's record names its chip)\n");
        return 2;
    }
    // Replaced before the length check and before the paths are formed, so the system image lands
    // in SYS/SIMBIN01.bin.
    if (simDrive) binName = SimulatedDriveBinInfo().sBinName;
    // The bin name needs exactly 8 characters, the revision 1 to 8.
    if (folder.empty() || binName.size() != 8 || revision.empty() || revision.size() > 8) return Usage();

    const fs::path root(folder);
    ImageSpec sys = DefaultSpec(ImageKind::System);
    // The whole record is replaced first; name and chip are set afterwards, or this assignment
    // would undo them.
    if (simDrive) sys.binInfo = SimulatedDriveBinInfo();
    sys.binInfo.sBinName = binName;
    if (!simDrive) sys.binInfo.sChip = chip;
    sys.sRevision = revision;
    const std::vector<uint8_t> system = BuildImage(sys);

    // A package of three builds: another customer, the default, another chip.
    ImageSpec other = sys;
    // Only the customer ID changes, so this build keeps the bin name and chip of the default one.
    other.binInfo.aCustomerId = {0x51, 0x44, 0x00, 0x02};
    ImageSpec otherChip = sys;
    otherChip.binInfo.sChip = "QRT8208";

    // The chain stops at the first failed write. The middle package slot holds the same bytes as
    // the file below SYS.
    bool ok =
        Write(root / "SYS" / (binName + ".bin"), system) &&
        Write(root / "SORT" / "SORT.bin", BuildImage(DefaultSpec(ImageKind::Sorting))) &&
        Write(root / "GDP.bin", BuildImage(DefaultSpec(ImageKind::Gdp))) &&
        Write(root / "DAT" / "SLT.bin", BuildImage(DefaultSpec(ImageKind::Slt))) &&
        Write(root / "package.bin", BuildPackageFile({BuildImage(other), system, BuildImage(otherChip)}));
    if (ok) {
        const std::string retry = BuildRetryIni();
        ok = Write(root / "SORT" / "mem.ini", std::vector<uint8_t>(retry.begin(), retry.end()));
    }
    // Flash.ini is read from the output folder itself. Without a readable one the part list is
    // empty, and the files that depend on no part are still written.
    if (ok)
        for (const auto& [path, data] : BuildDataFiles(PartKeysFromFlashList((root / "Flash.ini").string())))
            ok = ok && Write(root / path, data);
    if (ok && hostile) {
        for (const HostileCase& c : HostileCases())
            ok = ok && Write(root / "hostile" / (std::string(c.name) + ".bin"), BuildHostile(c.kind));
        // The first slot keeps its computed length and only the second has its length word
        // replaced; the image bytes in both slots stay equal.
        ok = ok && Write(root / "hostile" / "package_slot_too_long.bin",
                         BuildPackageFile({system, system}, {std::nullopt, 0x17FFFD}));
    }
    return ok ? 0 : 1;
}
