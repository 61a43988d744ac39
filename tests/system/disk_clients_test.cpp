// The machine's disk reached by Debian's clients over NBD: a short fio verify job (random writes, then
// reads checked by crc32c) and qemu-io pattern writes and reads, then a reboot and the same checks.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "client_command.h"
#include "machine_fixture.h"
#include "nrvstorage/storage.h"

namespace {

using client_command::have;
using client_command::run;

// Drives the machine's disk with fio and qemu-io command lines over its NBD socket, judging each
// run by exit code and output text. What is written before the reboot is what the later read-only
// runs check, so offsets, patterns and fio options must agree on both sides. The regions don't
// overlap: qemu-io uses 0 to 1M and 32M to 32M+256k, fio 64M to 72M.
class DiskClientsMachine : public MachineTest {
protected:
    static nrvmachine::Json scenario() {
        std::ifstream in(nrvmachine::build_default_scenario());
        nrvmachine::Json s = nrvmachine::Json::parse(in);
        // The clients' requests run the data path's timers: the clock follows real time.
        s["machine"]["clock"] = "real";
        return s;
    }
    // The card's disk as the class stand-in bound it; empty when none appeared.
    static std::string disk_socket() {
        // The first disk with a socket path wins; a disk without one can't be reached by the
        // clients.
        for (const nrvstorage::DiskInfo& d : nrvstorage::disks())
            if (!d.nbd_path.empty()) return d.nbd_path;
        return {};
    }
    // Quotes each known driver message found in the debug log, so a failed assertion carries its
    // likely cause.
    std::string why_no_disk() const {
        std::string why;
        const std::string log = debug_log();
        for (const char* line : {"Unknown device capacity", "failed to attach", "Disabling attach"}) {
            if (log.find(line) != std::string::npos) why += std::string(why.empty() ? "" : ", ") + "\"" + line + "\"";
        }
        return "the machine's disk did not appear after the factory format" + (why.empty() ? "" : " (driver: " + why + ")");
    }
    static std::string qemu_io(const std::string& socket, const std::string& commands) {
        return "qemu-io --image-opts driver=nbd,server.type=unix,server.path=" + socket + " " + commands;
    }
    // With verify_only fio writes nothing and checks the blocks an identical job would have
    // written, so both runs share one option string. randrepeat keeps the random sequence
    // repeatable, and 8M in 4k blocks makes 2048 writes.
    static std::string fio(const std::string& socket, bool verify_only) {
        return "fio --name=diskcheck --ioengine=nbd --uri='nbd+unix:///?socket=" + socket +
               "' --rw=randwrite --bs=4k --size=8M --offset=64M --iodepth=32 --verify=crc32c --do_verify=1"
               " --verify_fatal=1 --randrepeat=1 --verify_state_save=0" + std::string(verify_only ? " --verify_only=1" : "");
    }
};

TEST_F(DiskClientsMachine, FioVerifyAndQemuIoPatternsHoldAcrossAReboot) {
    if (!have_driver()) GTEST_SKIP() << "no driver image in this build";
    if (!have("fio") || !have("qemu-io")) GTEST_SKIP() << "fio and qemu-io (qemu-utils) are not installed";
    boot(scenario());
    // A fatal assertion inside boot only returns from boot, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    std::string socket = disk_socket();
    ASSERT_FALSE(socket.empty()) << why_no_disk();
    std::string out;
    const int fio_rc = run(fio(socket, false), &out);
    ASSERT_EQ(0, fio_rc) << out;
    EXPECT_NE(out.find("err= 0"), std::string::npos) << out;
    ASSERT_EQ(0, run(qemu_io(socket, "-c 'write -P 0x6b 0 1M' -c 'write -P 0x19 32M 256k' -c flush "
                                     "-c 'read -P 0x6b 0 1M' -c 'read -P 0x19 32M 256k'"), &out)) << out;
    // The output is searched as well, so a reported mismatch fails the test even if the exit code
    // is zero.
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;

    std::string error;
    ASSERT_TRUE(machine().reboot(&error)) << error;
    // Looked up afresh, because the path from before the reboot may no longer hold.
    socket = disk_socket();
    ASSERT_FALSE(socket.empty()) << "the disk did not come back after the reboot";
    ASSERT_EQ(0, run(qemu_io(socket, "-c 'read -P 0x6b 0 1M' -c 'read -P 0x19 32M 256k'"), &out)) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    ASSERT_EQ(0, run(fio(socket, true), &out)) << out;
    EXPECT_NE(out.find("err= 0"), std::string::npos) << out;
}

}  // namespace
