// Flashpush's own drive functions in the fault matrix (tests/matrix): the
// update's preamble (the bin-info record) and the update itself on every
// transport (the three bridges' firmware download and commit, the RST/VMD
// vendor download, the inbox Firmware Image Download). Each row is judged by
// the function's own verdict and, when it reports success, by its effect:
// the drive runs the new revision.
#include "flashpush/update_flow.h"
#include "flashpush/update_worker.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "tests/flashpush/updater_fixture.h"
#include "tests/matrix/fault_matrix.h"

#include <cctype>
#include <string>
#include <vector>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

namespace matrix = qd::test::matrix;

class FlashpushFaultMatrix : public UpdaterWorld, public testing::WithParamInterface<Transport> {
  protected:
    UpdateJob Job(const Transport& t) { return ScannedJob(t, Image("fw.bin", FittingImage("NEWREV01"))); }
    matrix::Target TargetFor(const Transport& t, const UpdateJob& job, std::function<bool(std::stop_token)> call) {
        const bool native = std::string(t.drive) == "nvme";
        return {.port = job.ucPort,
                .faults = &Faults(t.drive),
                .commandTimeOutMs = native ? kNativeFirmwareTimeoutMs : kScsiCdbTimeoutSeconds * 1000,
                .observe = matrix::ObserveController(Ctrl(t.drive), sim::FaultSite::Admin),
                .prepare =
                    [this, t, port = job.ucPort] {
                        Ctrl(t.drive).MutableIdentity().firmware = "OLDREV01";
                        ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 1));
                    },
                .call = std::move(call)};
    }
};

TEST_P(FlashpushFaultMatrix, UpdateFirmwareAnswersForEveryFault) {
    const Transport& t = GetParam();
    if (!matrix::RowSelected("UpdateFirmware")) return;
    const UpdateJob job = Job(t);
    ASSERT_GE(job.ucPort, 0);
    // Through the vendor paths nothing the update reads decides its result
    // but the commands' status; the inbox path reads the drive's answers
    // back (a short or damaged one fails it).
    const bool inbox = std::string(t.name) == "inbox";
    const matrix::RowTraits row{.name = "UpdateFirmware",
                                .readsData = inbox,
                                .badData = inbox ? matrix::OnBadData::Fails : matrix::OnBadData::Passes,
                                .hangBudget = 2,
                                .oneFailedCommandFrom = 0};
    matrix::RunRow(row,
                   TargetFor(t, job,
                             [this, t, &job](std::stop_token stop) {
                                 const bool passed = ResultPassed(UpdateFirmware(job, {}, stop));
                                 if (passed) {
                                     EXPECT_EQ(Revision(t.drive), "NEWREV01")
                                         << "the update passed, the drive runs its old firmware";
                                 }
                                 return passed;
                             }),
                   std::string(t.name) + " | Flashpush");
}

TEST_P(FlashpushFaultMatrix, TheBinInfoPreambleAnswersForEveryFault) {
    const Transport& t = GetParam();
    if (!matrix::RowSelected("ReadBinInfoRecord")) return;
    const UpdateJob job = Job(t);
    // A damaged record is read as given (the image check then judges it).
    // A hung channel opening is waited out before the read; a refused one
    // alone is only traced (the read decides).
    const matrix::RowTraits row{.name = "ReadBinInfoRecord",
                                .readsData = true,
                                .badData = matrix::OnBadData::Passes,
                                .hangBudget = 3};
    std::vector<uint8_t> record(4096, 0);
    matrix::RunRow(row, TargetFor(t, job, [&job, &record](std::stop_token) {
                       return ReadBinInfoRecord(job.ucPort, record);
                   }),
                   std::string(t.name) + " | Flashpush");
}

INSTANTIATE_TEST_SUITE_P(Transports, FlashpushFaultMatrix, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

} // namespace
