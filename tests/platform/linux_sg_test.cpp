#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_sg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

using namespace qd::platform;

namespace {

// A fake kernel under the SG_IO backend: records what it is given and
// answers as the test says.
struct FakeKernel {
    std::vector<int> openFlags;
    std::vector<int> openErrnos; // answered in turn; 0 = success, past the end: success
    sg_io_hdr_t seen{};
    std::vector<uint8_t> seenCdb;
    std::function<int(sg_io_hdr_t*)> answer = [](sg_io_hdr_t*) { return 0; };
    int closes = 0;
    SgSystemCalls previous;

    FakeKernel() {
        SgSystemCalls c;
        c.open = [this](const char*, int flags) {
            openFlags.push_back(flags);
            const size_t i = openFlags.size() - 1;
            if (i < openErrnos.size() && openErrnos[i] != 0) {
                errno = openErrnos[i];
                return -1;
            }
            return 7;
        };
        c.sgIo = [this](int fd, sg_io_hdr_t* hdr) {
            EXPECT_EQ(fd, 7);
            seen = *hdr;
            seenCdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
            return answer(hdr);
        };
        c.close = [this](int) {
            ++closes;
            return 0;
        };
        previous = SetSgSystemCalls(c);
    }
    ~FakeKernel() { SetSgSystemCalls(previous); }
};

sg_io_hdr_t Completed(uint8_t status, uint16_t host, uint16_t driver, int resid = 0, unsigned dxfer = 512) {
    sg_io_hdr_t h{};
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxfer_len = dxfer;
    h.status = status;
    h.host_status = host;
    h.driver_status = driver;
    h.resid = resid;
    return h;
}

} // namespace

TEST(LinuxSg, RequestCarriesCdbDirectionTimeoutAndSenseBuffer) {
    FakeKernel k;
    auto io = MakeLinuxSgStorageIo();
    auto h = io->Open("/dev/sg3", OpenMode::Shared, 1000, {});
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> data(4096);
    struct Case {
        DataDirection dir;
        size_t len;
        int want;
    } cases[] = {{DataDirection::In, 4096, SG_DXFER_FROM_DEV},
                 {DataDirection::Out, 512, SG_DXFER_TO_DEV},
                 {DataDirection::None, 0, SG_DXFER_NONE},
                 {DataDirection::In, 0, SG_DXFER_NONE}};
    for (const auto& c : cases) {
        ScsiCommand cmd{
            {0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, c.dir, std::span(data).first(c.len), 10000};
        EXPECT_EQ(h->Scsi(cmd, {}).status, IoStatus::Ok);
        EXPECT_EQ(k.seen.interface_id, 'S');
        EXPECT_EQ(k.seen.dxfer_direction, c.want);
        EXPECT_EQ(k.seen.dxfer_len, c.len);
        EXPECT_EQ(k.seen.timeout, 10000u);
        EXPECT_GE(k.seen.mx_sb_len, 18);
        EXPECT_NE(k.seen.sbp, nullptr);
        EXPECT_EQ(k.seenCdb, std::vector<uint8_t>(cmd.cdb.begin(), cmd.cdb.end()));
    }
    h.reset();
    EXPECT_EQ(k.closes, 1);
    EXPECT_FALSE(k.openFlags[0] & O_EXCL);
    EXPECT_TRUE(k.openFlags[0] & O_NONBLOCK);
}

TEST(LinuxSg, EveryCdbLengthReachesTheKernelWholeAndLongerOnesAreRefused) {
    FakeKernel k;
    auto h = MakeLinuxSgStorageIo()->Open("/dev/sg3", OpenMode::Shared, 1000, {});
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t len = 1; len <= 16; ++len) {
        ScsiCommand cmd;
        ASSERT_TRUE(cmd.cdb.Assign(bytes.data(), len));
        for (size_t i = len; i < Cdb::kMaxBytes; ++i)
            EXPECT_EQ(cmd.cdb[i], 0) << "byte " << i << " past a block of " << len;
        k.seenCdb.clear();
        EXPECT_EQ(h->Scsi(cmd, {}).status, IoStatus::Ok) << len;
        EXPECT_EQ(k.seen.cmd_len, len);
        EXPECT_EQ(k.seenCdb, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(len)));
    }
    // A block reused for a shorter command carries only the new bytes.
    ScsiCommand cmd;
    ASSERT_TRUE(cmd.cdb.Assign(bytes.data(), 16));
    cmd.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(h->Scsi(cmd, {}).status, IoStatus::Ok);
    EXPECT_EQ(k.seenCdb, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(cmd.cdb, Cdb({0x00, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(cmd.cdb == Cdb({0x00, 0, 0, 0, 0}));
    EXPECT_FALSE(cmd.cdb == Cdb({0x00, 0, 0, 0, 1, 0})) << "same length, another byte";

    // Seventeen bytes do not fit: the block is left empty and nothing is sent.
    EXPECT_FALSE(cmd.cdb.Assign(bytes.data(), 17));
    EXPECT_TRUE(cmd.cdb.empty());
    EXPECT_TRUE(Cdb(std::span<const uint8_t>(bytes)).empty());
    k.seen.interface_id = 0;
    EXPECT_EQ(h->Scsi(cmd, {}).status, IoStatus::TransportError);
    EXPECT_EQ(k.seen.interface_id, 0) << "no request reached the kernel";
}

TEST(LinuxSg, CompletionIsMappedToAResult) {
    struct Case {
        sg_io_hdr_t hdr;
        IoStatus want;
        uint32_t transferred;
    } cases[] = {
        {Completed(0x00, 0, 0), IoStatus::Ok, 512},
        {Completed(0x00, 0, 0, 12), IoStatus::Ok, 500},
        {Completed(0x00, 0, 0, 9999), IoStatus::Ok, 0},
        {Completed(0x04, 0, 0), IoStatus::Ok, 512}, // CONDITION MET
        {Completed(0x02, 0, 0x08, 512), IoStatus::CheckCondition, 0},
        // A failed command with no residue reported moved nothing (an
        // aborted command comes back with resid 0) ...
        {Completed(0x02, 0, 0x08), IoStatus::CheckCondition, 0},
        {Completed(0x08, 0, 0), IoStatus::DeviceError, 0}, // BUSY
        {Completed(0x18, 0, 0), IoStatus::DeviceError, 0}, // RESERVATION CONFLICT
        {Completed(0x00, 0x03, 0), IoStatus::Timeout, 0},  // DID_TIME_OUT
        {Completed(0x00, 0, 0x06), IoStatus::Timeout, 0},  // DRIVER_TIMEOUT
        {Completed(0x00, 0x01, 0), IoStatus::NoDevice, 0}, // DID_NO_CONNECT
        {Completed(0x00, 0x07, 0), IoStatus::TransportError, 0},
        {Completed(0x02, 0x05, 0x08), IoStatus::TransportError, 0}, // host failure wins over the status
        {Completed(0x00, 0, 0x04), IoStatus::TransportError, 0},
        // ... unless the driver says what moved.
        {Completed(0x02, 0, 0x08, 312), IoStatus::CheckCondition, 200},
        {Completed(0x00, 0x07, 0, 500), IoStatus::TransportError, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hdr.status) + "/" + std::to_string(c.hdr.host_status) + "/" +
                     std::to_string(c.hdr.driver_status));
        const ScsiResult r = MapSgResult(c.hdr);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.transferred, c.transferred);
        EXPECT_EQ(r.scsiStatus, c.hdr.status);
    }
}

TEST(LinuxSg, ARecoveredErrorKeepsItsWholeTransfer) {
    sg_io_hdr_t hdr = Completed(0x02, 0, 0x08);
    uint8_t sense[18] = {0x70, 0, 0x01};
    hdr.sbp = sense;
    hdr.mx_sb_len = sizeof sense;
    hdr.sb_len_wr = sizeof sense;
    ScsiResult r = MapSgResult(hdr);
    EXPECT_EQ(r.status, IoStatus::CheckCondition);
    EXPECT_EQ(r.transferred, 512u) << "RECOVERED ERROR: the data came";
    uint8_t descriptor[8] = {0x72, 0x01};
    hdr.sbp = descriptor;
    hdr.mx_sb_len = hdr.sb_len_wr = sizeof descriptor;
    EXPECT_EQ(MapSgResult(hdr).transferred, 512u);
    sense[2] = 0x03; // MEDIUM ERROR
    hdr.sbp = sense;
    hdr.mx_sb_len = hdr.sb_len_wr = sizeof sense;
    EXPECT_EQ(MapSgResult(hdr).transferred, 0u);
}

TEST(LinuxSg, SenseDataComesBackWithACheckCondition) {
    FakeKernel k;
    k.answer = [](sg_io_hdr_t* h) {
        h->status = 0x02;
        h->driver_status = 0x08;
        const uint8_t sense[] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
        std::copy(std::begin(sense), std::end(sense), h->sbp);
        h->sb_len_wr = sizeof sense;
        h->resid = static_cast<int>(h->dxfer_len);
        return 0;
    };
    auto h = MakeLinuxSgStorageIo()->Open("/dev/sg0", OpenMode::Exclusive, 0, {});
    std::vector<uint8_t> data(512);
    const ScsiResult r = h->Scsi({{0xE4}, DataDirection::In, data, 10000}, {});
    EXPECT_EQ(r.status, IoStatus::CheckCondition);
    ASSERT_EQ(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2], 0x05);
    EXPECT_EQ(r.sense[12], 0x24);
    EXPECT_EQ(r.transferred, 0u);
}

TEST(LinuxSg, FailedIoctlAndStoppedRequests) {
    FakeKernel k;
    auto h = MakeLinuxSgStorageIo()->Open("/dev/sg0", OpenMode::Shared, 0, {});
    k.answer = [](sg_io_hdr_t*) {
        errno = ENODEV;
        return -1;
    };
    EXPECT_EQ(h->Scsi({{0x00}, DataDirection::None, {}, 10000}, {}).status, IoStatus::NoDevice);
    k.answer = [](sg_io_hdr_t*) {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(h->Scsi({{0x00}, DataDirection::None, {}, 10000}, {}).status, IoStatus::TransportError);
    std::stop_source stop;
    stop.request_stop();
    k.seenCdb.clear();
    EXPECT_EQ(h->Scsi({{0x00}, DataDirection::None, {}, 10000}, stop.get_token()).status, IoStatus::Stopped);
    EXPECT_TRUE(k.seenCdb.empty()) << "nothing sent after a stop";
    EXPECT_EQ(h->Scsi({{}, DataDirection::None, {}, 10000}, {}).status, IoStatus::TransportError);
    EXPECT_EQ(h->NvmeAdmin({}, {}).status, IoStatus::Unsupported);
    EXPECT_EQ(h->NvmeIo({}, {}).status, IoStatus::Unsupported);
}

TEST(LinuxSg, ExclusiveOpenRetriesABusyNodeForABoundedTime) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    auto io = MakeLinuxSgStorageIo();
    {
        FakeKernel k;
        k.openErrnos = {EBUSY, EBUSY, EBUSY};
        IoStatus why = IoStatus::Ok;
        auto h = io->Open("/dev/sg1", OpenMode::Exclusive, 5000, {}, &why);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(k.openFlags.size(), 4u);
        for (int f : k.openFlags)
            EXPECT_EQ(f & (O_EXCL | O_NONBLOCK | O_RDWR), O_EXCL | O_NONBLOCK | O_RDWR);
    }
    {
        FakeKernel k;
        k.openErrnos.assign(100000, EBUSY);
        IoStatus why = IoStatus::Ok;
        const uint64_t t0 = clock.NowMs();
        EXPECT_EQ(io->Open("/dev/sg1", OpenMode::Exclusive, 5000, {}, &why), nullptr);
        EXPECT_EQ(why, IoStatus::Busy);
        EXPECT_GE(clock.NowMs() - t0, 5000u);
        EXPECT_LE(k.openFlags.size(), 5000 / kSgBusyRetryMs + 2) << "bounded, never an endless wait";
    }
    {
        FakeKernel k;
        k.openErrnos = {ENOENT};
        IoStatus why = IoStatus::Ok;
        EXPECT_EQ(io->Open("/dev/sg9", OpenMode::Exclusive, 5000, {}, &why), nullptr);
        EXPECT_EQ(why, IoStatus::NoDevice);
        EXPECT_EQ(k.openFlags.size(), 1u) << "a missing node is not retried";
    }
    {
        FakeKernel k;
        k.openErrnos.assign(100, EBUSY);
        std::stop_source stop;
        stop.request_stop();
        IoStatus why = IoStatus::Ok;
        EXPECT_EQ(io->Open("/dev/sg1", OpenMode::Exclusive, 5000, stop.get_token(), &why), nullptr);
        EXPECT_EQ(why, IoStatus::Stopped);
    }
}
