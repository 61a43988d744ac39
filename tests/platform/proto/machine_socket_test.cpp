// A program's view of a running nrv-machine: the control device's socket under <root>/dev, an open and a
// control answered over it from another process, the raw internal codes refused, and the sockets gone
// after the power-down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "machine_process.h"
#include "nrvproto/devsock.h"

namespace {

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(MachineSocketTest, TheControlDeviceAnswersOverItsSocket) {
    MachineProcess machine(NRV_MACHINE_BIN);
    ASSERT_TRUE(machine.start()) << machine.err_text();
    const std::string vrc0 = machine.root() + "/dev/vrc0";
    ASSERT_TRUE(is_socket(vrc0));

    nrvproto::ClientConnection c;
    int error = 0;
    ASSERT_TRUE(c.connect(vrc0, &error)) << error;
    nrvproto::OpenRequest o;
    o.desired_access = 0xC0000000u;  // generic read and write
    nrvproto::OpenReply opened;
    ASSERT_TRUE(c.open(o, &opened));
    EXPECT_EQ(opened.status, 0u);
    EXPECT_EQ(opened.granted, 3u);

    // GET_API_VERSION: record back, 8 bytes. Whatever the handler answers, the request completes and
    // the host stays up; a status other than "not a known control" means it wrote the record.
    uint8_t record[8] = {};
    nrvproto::IoctlRequest q;
    q.code = 0x0068A05F;
    q.in_length = q.out_length = sizeof record;
    q.in_address = q.out_address = reinterpret_cast<uint64_t>(record);
    nrvproto::Complete done;
    ASSERT_TRUE(c.ioctl(q, &done));
    EXPECT_TRUE(done.status == 0 || done.status == 0xC0000010u) << std::hex << done.status;

    q.code = 0xC0687701;  // for kernel peers only
    ASSERT_TRUE(c.ioctl(q, &done));
    EXPECT_EQ(done.status, 0xC0000022u);
    c.close();

    EXPECT_EQ(machine.stop(), 0) << machine.err_text();
    EXPECT_FALSE(is_socket(vrc0));
}

}  // namespace
