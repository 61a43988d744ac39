// Debian's NBD clients against the server over a memory disk: nbdinfo reads the handshake, qemu-io writes
// and checks patterns, nbdcopy copies through, fio verifies random writes at queue depth 32.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client_command.h"
#include "memory_disk.h"

namespace {

using client_command::have;
using client_command::run;

// Gives each test a fresh 64 MiB memory disk behind a server listening on a socket in its own
// temporary directory, then runs installed command-line clients against that socket. SetUp builds
// directory, disk and server in that order, and TearDown stops the server before it removes the
// directory. The tests judge a client by its exit status and printed text, and some also look at
// the disk or the server's request count. A test whose client is not installed is skipped.
class RealClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char dir[] = "/tmp/nrvnbd-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        socket_ = dir_ + "/disk.nbd";
        disk_ = std::make_unique<nbdtest::MemoryDisk>(kSize, 512);
        nrvstorage::NbdOptions o;
        o.export_name = "PhysicalDrive1";
        // The server gets a bare pointer, so disk_ has to outlive it; server_ is declared after
        // disk_ and is therefore destroyed first.
        server_ = std::make_unique<nrvstorage::NbdServer>(disk_.get(), o);
        std::string why;
        ASSERT_TRUE(server_->listen(socket_, &why)) << why;
    }
    void TearDown() override {
        server_.reset();
        std::string out;
        run("rm -rf '" + dir_ + "'", &out);
    }
    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
    static constexpr uint64_t kSize = 64ull << 20;
    std::string dir_, socket_;
    std::unique_ptr<nbdtest::MemoryDisk> disk_;
    std::unique_ptr<nrvstorage::NbdServer> server_;
};

TEST_F(RealClientsTest, NbdinfoSeesTheSizeAndBlockSizes) {
    if (!have("nbdinfo")) GTEST_SKIP() << "nbdinfo (libnbd-bin) is not installed";
    std::string out;
    ASSERT_EQ(0, run("nbdinfo '" + uri() + "'", &out)) << out;
    // kSize in decimal: 64 * 1048576 = 67108864.
    EXPECT_NE(out.find("67108864"), std::string::npos) << out;
    EXPECT_NE(out.find("block_size_minimum: 512"), std::string::npos) << out;
    EXPECT_NE(out.find("block_size_preferred: 4096"), std::string::npos) << out;
    EXPECT_NE(out.find("can_trim: true"), std::string::npos) << out;
    EXPECT_NE(out.find("can_fua: true"), std::string::npos) << out;
}

TEST_F(RealClientsTest, QemuIoPatternsAndNbdcopyRoundTrip) {
    if (!have("qemu-io")) GTEST_SKIP() << "qemu-io (qemu-utils) is not installed";
    const std::string image = "--image-opts driver=nbd,server.type=unix,server.path=" + socket_;
    std::string out;
    ASSERT_EQ(0, run("qemu-io " + image + " -c 'write -P 0xa5 0 1M' -c 'write -P 0x3c 4M 64k' -c 'discard 8M 1M'"
                     " -c 'flush' -c 'read -P 0xa5 0 1M' -c 'read -P 0x3c 4M 64k'", &out)) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    // Looks at the disk itself, not through a client: offset 1024 lies inside the first 1M, which
    // was written with 0xa5.
    EXPECT_EQ(std::vector<uint8_t>(512, 0xa5), disk_->bytes(1024, 512));
    if (!have("nbdcopy")) GTEST_SKIP() << "nbdcopy (libnbd-bin) is not installed";
    const std::string copy = dir_ + "/copy.img";
    ASSERT_EQ(0, run("nbdcopy '" + uri() + "' '" + copy + "'", &out)) << out;
    std::ifstream in(copy, std::ios::binary);
    // Starts as zeros, so a copy shorter than 1 MiB leaves zeros at the end and fails the
    // comparison.
    std::vector<char> head(1 << 20);
    in.read(head.data(), (std::streamsize)head.size());
    EXPECT_EQ(std::vector<char>(1 << 20, (char)0xa5), head);
}

TEST_F(RealClientsTest, FioVerifiesRandomWritesAtQueueDepth32) {
    if (!have("fio")) GTEST_SKIP() << "fio is not installed";
    std::string out;
    const std::string job = "fio --name=nbdcheck --ioengine=nbd --uri='" + uri() +
                            "' --rw=randwrite --bs=4k --size=16M --iodepth=32 --verify=crc32c --do_verify=1"
                            " --verify_fatal=1 --randrepeat=1 --verify_state_save=0";
    const int rc = run(job, &out);
    // Comes before the exit status is checked, so that a missing engine skips the test and does
    // not fail it.
    if (out.find("engine nbd not loadable") != std::string::npos) GTEST_SKIP() << "fio has no nbd engine";
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(out.find("err= 0"), std::string::npos) << out;
    // 16M in 4k blocks is 4096 writes, and verifying reads them back, which makes about 8192
    // requests; 8000 leaves a little slack.
    EXPECT_GT(server_->requests_served(), 8000u);
}

}  // namespace
