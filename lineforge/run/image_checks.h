// Image checks of the main window: which image files belong to the current
// settings, that they exist and are sound, the firmware image record and its
// copy count, and before a run the data files in their fixed buffers. The
// image itself is read by qdlib/image; what it refuses is shown with the
// reader's reason and the check gives false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class QWidget;

namespace qd::ui {
class Prompt;
}

namespace qd::lineforge {

constexpr std::size_t kLdpcBufSize = 40960;
constexpr std::size_t kNandMemBufSize = 16384;
constexpr std::size_t kUefiBufSize = 98304;
constexpr std::size_t kOpalBufSize = 262144;
constexpr std::size_t kMaxImagePages = 255;
constexpr uint8_t kUnfilledByte = 0x5A;

// The LDPC files, in the order they are checked.
enum LdpcFile : int {
    LDPC_PAGE1,
    LDPC_PAGE2,
    LDPC_PAGE3,
    LDEC_MATRIX,
    LENC_MATRIX,
    LDPC_MATRIX1, // .. LDPC_MATRIX1 + 5
    LDPC_FILE_COUNT = LDPC_MATRIX1 + 6
};

// Paths the checks chose and the buffers the loads filled (bytes no file
// fills read 0x5A). A load that succeeds copies its buffer into AP_INIState's
// image buffer (pLdpcImage, pNandMemImage, pUefiImage, pOpalImage), where
// the download takes it from.
struct ImageFiles {
    std::array<std::string, LDPC_FILE_COUNT> ldpc;
    std::string nandMem;
    std::string sortUcode;
    std::string uefi;
    std::string opal;
    std::vector<uint8_t> ldpcBuf = std::vector<uint8_t>(kLdpcBufSize, kUnfilledByte);
    std::vector<uint8_t> nandMemBuf = std::vector<uint8_t>(kNandMemBufSize, kUnfilledByte);
    std::vector<uint8_t> uefiBuf = std::vector<uint8_t>(kUefiBufSize, kUnfilledByte);
    std::vector<uint8_t> opalBuf = std::vector<uint8_t>(kOpalBufSize, kUnfilledByte);
};
ImageFiles& Images();

// CRC-32/MPEG-2 of the first n - 4 bytes against the last four read little
// endian. False (traced) when they differ or the block is shorter than 4.
bool CheckLDPCBinCRC(std::span<const uint8_t> block);

// The checks over the records of qdlib (AP_Bins, gGdpBinInfo, gSltBinInfo,
// AP_RDT_PARA_MAP, AP_Param, gJMGlobal) and Images(). status(panel, text)
// sets a status-bar panel.
class ImageChecks {
  public:
    using Status = std::function<void(int panel, const std::string& text)>;
    ImageChecks(std::string toolDir, ui::Prompt& prompt, QWidget* owner, Status status = {});

    bool CheckSLTBin();
    bool CheckGDPBin();
    // load: a missing image is an error only with load set and EnDownload on.
    bool CheckFWBin(bool load);
    bool CheckLDPCBin();
    bool ReadLDPCBin();
    bool CheckNandMemBin();
    bool ReadNandMemBin();
    bool CheckUEFIBin();
    bool ReadUEFIBin();
    bool CheckOPALBin();
    bool ReadOPALBin();
    bool CheckBinBeforeExecute(bool load);

  private:
    bool Missing(const std::string& path);
    bool CheckRamBin(bool gdp);
    // Copies loaded into image, AP_INIState's field buffer; false, said in
    // a box, when that buffer is not there.
    bool HandOver(const std::vector<uint8_t>& loaded, uint8_t* image, const char* buffer);
    // Loads the file into buf and hands buf over to image (AP_INIState's
    // field buffer); name: the file's field of AP_Param.
    bool ReadPaged(const std::string& path, std::vector<uint8_t>& buf, uint8_t* image, const char* name,
                   const char* buffer);
    std::string Path(const std::string& relative) const { return toolDir_ + relative; }

    std::string toolDir_;
    ui::Prompt& prompt_;
    QWidget* owner_;
    Status status_;
};

} // namespace qd::lineforge
