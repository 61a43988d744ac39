// A program's disk handle \\.\PhysicalDriveN on the machine's disk: the geometry control, ReadFile and
// WriteFile at the handle's position (one request and several), what they move seen through the disk
// itself, the refusals (error 87 off the sector grid or past the end, nothing moved; access; overlapped),
// and the data requests of the socket protocol as a program sends them, malformed ones included.
#include <stdlib.h>

#include "disk_machine.h"
#include "disk_program.h"
#include "nrvplat/devsock.h"
#include "nrvproto/devsock.h"

namespace {

class DiskHandle : public DiskMachineTest {
protected:
    void SetUp() override {
        DiskMachineTest::SetUp();
        if (HasFatalFailure()) return;
        start(formatted_scenario());
        if (HasFatalFailure() || IsSkipped()) return;
        setenv("NRV_SIM_ROOT", root().c_str(), 1);
    }
    void TearDown() override {
        program_.close();  // while the machine still serves it
        unsetenv("NRV_SIM_ROOT");
        DiskMachineTest::TearDown();
    }
    static constexpr uint32_t kInvalidParameter = 87, kAccessDenied = 5;
    DiskProgram program_;
};

TEST_F(DiskHandle, ReadsAndWritesMoveWholeSectorsAtThePosition) {
    ASSERT_TRUE(program_.open(disk_number())) << program_.error();
    EXPECT_EQ(program_.sector_size(), kSector);

    // One request, then one of three (more than a frame's data), each moving the position on.
    for (const uint32_t length : {8 * kSector, nrvproto::max_data_chunk * 2 + 4096}) {
        SCOPED_TRACE(length);
        const uint64_t at = 64 * 1024;
        const std::vector<uint8_t> data = pattern(length, (uint8_t)length);
        ASSERT_TRUE(program_.seek(at));
        uint32_t moved = 0;
        ASSERT_TRUE(program_.write(data.data(), length, &moved)) << program_.error();
        EXPECT_EQ(moved, length);
        EXPECT_EQ(program_.position(), at + length);
        EXPECT_EQ(read(at, length), data) << "the disk holds what the handle wrote";
        ASSERT_TRUE(program_.seek(at));
        std::vector<uint8_t> back(length);
        ASSERT_TRUE(program_.read(back.data(), length, &moved)) << program_.error();
        EXPECT_EQ(moved, length);
        EXPECT_EQ(back, data);
    }
    // What the disk holds, written there directly, reads back through the handle too.
    ASSERT_EQ(write(2u << 20, pattern(4096, 0x3D)), 0);
    ASSERT_TRUE(program_.seek(2u << 20));
    std::vector<uint8_t> back(4096);
    uint32_t moved = 0;
    ASSERT_TRUE(program_.read(back.data(), 4096, &moved));
    EXPECT_EQ(back, pattern(4096, 0x3D));
    EXPECT_TRUE(program_.read(back.data(), 0, &moved)) << "nothing to move";
    EXPECT_EQ(moved, 0u);
}

TEST_F(DiskHandle, OffTheSectorGridOrPastTheEndIsErrorEightySevenAndNothingMoves) {
    ASSERT_TRUE(program_.open(disk_number())) << program_.error();
    const uint64_t size = kSectors * kSector;
    const std::vector<uint8_t> before = pattern(nrvproto::max_data_chunk + 1024, 0x44);
    ASSERT_EQ(write(0, before), 0);
    std::vector<uint8_t> data(nrvproto::max_data_chunk + 2 * kSector, 0xEE);
    const struct {
        const char* what;
        uint64_t at;
        uint32_t length;
    } cases[] = {
        {"a part sector", 0, 100},
        {"a position inside a sector", 3, kSector},
        {"more than a frame's worth ending inside a sector", 0, nrvproto::max_data_chunk + 1},
        {"more than a frame's worth from inside a sector", 1, nrvproto::max_data_chunk + kSector},
        {"past the end", size, kSector},
        {"across the end", size - kSector, 2 * kSector},
        {"more than a frame's worth across the end", size - nrvproto::max_data_chunk, nrvproto::max_data_chunk + kSector},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool writing : {false, true}) {
            ASSERT_TRUE(program_.seek(c.at));
            uint32_t moved = 99;
            EXPECT_FALSE(writing ? program_.write(data.data(), c.length, &moved) : program_.read(data.data(), c.length, &moved));
            EXPECT_EQ(program_.error(), kInvalidParameter);
            EXPECT_EQ(moved, 0u);
            EXPECT_EQ(program_.position(), c.at);
        }
    }
    EXPECT_EQ(read(0, before.size()), before) << "a refused write moved data";
    // Calls a disk handle does not offer.
    EXPECT_FALSE(program_.read_overlapped(data.data(), kSector));
    EXPECT_EQ(program_.error(), kInvalidParameter);
    EXPECT_FALSE(program_.seek_from_end(0));
    EXPECT_EQ(program_.error(), kInvalidParameter);

    // A handle opened for reading cannot write.
    ASSERT_TRUE(program_.open(disk_number(), true));
    uint32_t moved = 0;
    EXPECT_FALSE(program_.write(data.data(), kSector, &moved));
    EXPECT_EQ(program_.error(), kAccessDenied);
    EXPECT_TRUE(program_.read(data.data(), kSector, &moved));
}

// The protocol as a program sends it: data requests on a control device are refused, malformed ones on
// a disk are answered with an invalid parameter and the handle stays usable.
TEST_F(DiskHandle, DataRequestsOfTheProtocolAndTheirRefusals) {
    auto opened = [](nrvproto::ClientConnection* c, const std::u16string& dos) {
        int error_number = 0;
        nrvproto::OpenRequest o;
        o.desired_access = 0xC0000000u;
        nrvproto::OpenReply reply;
        return c->connect(nrvplat::device_socket_path(dos), &error_number) && c->open(o, &reply) && reply.status == 0;
    };
    nrvproto::ClientConnection control;
    ASSERT_TRUE(opened(&control, u"vrc0"));
    nrvproto::DataRequest request;
    request.length = kSector;
    nrvproto::Complete done;
    ASSERT_TRUE(control.transfer(nrvproto::Msg::read, request, &done));
    EXPECT_EQ(done.status, 0xC0000010u) << "not a disk";

    nrvproto::ClientConnection disk;
    ASSERT_TRUE(opened(&disk, u"physicaldrive" + std::u16string(1, (char16_t)(u'0' + disk_number()))));
    std::vector<uint8_t> p = nrvproto::encode(request, nrvproto::Msg::read);
    p.push_back(0);  // one byte too many
    ASSERT_TRUE(nrvproto::send_frame(disk.fd(), nrvproto::Msg::read, p.data(), p.size()));
    nrvproto::Frame f;
    ASSERT_TRUE(nrvproto::recv_frame(disk.fd(), &f));
    ASSERT_EQ(f.type, nrvproto::Msg::complete);
    ASSERT_TRUE(nrvproto::decode(f.payload, &done));
    EXPECT_EQ(done.status, 0xC000000Du);
    request.length = nrvproto::max_data_chunk + kSector;
    ASSERT_TRUE(disk.transfer(nrvproto::Msg::read, request, &done));
    EXPECT_EQ(done.status, 0xC000000Du) << "more than a frame's worth";
    request.length = kSector;
    request.offset = 4096;
    ASSERT_TRUE(disk.transfer(nrvproto::Msg::read, request, &done));
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.information, kSector);
    EXPECT_EQ(done.output.size(), kSector);

    // A buffered control's input longer than any request could carry is refused before the host makes
    // a system buffer of it.
    nrvproto::IoctlRequest geometry;
    geometry.code = 0x70000;
    geometry.in_length = 0xFFFFFFFFu;
    geometry.in_address = 0x100;
    geometry.out_length = 24;
    geometry.out_address = 0x100;
    ASSERT_TRUE(disk.ioctl(geometry, &done));
    EXPECT_EQ(done.status, 0xC000000Du);
    geometry.in_length = 0;
    ASSERT_TRUE(disk.ioctl(geometry, &done));
    EXPECT_EQ(done.status, 0u) << "the handle still serves";
    EXPECT_EQ(done.output.size(), 24u);
}

}  // namespace
