// A program that floods the control device with controls the driver refuses or does not know: the debug
// output and the event log keep a few lines of each message per program, then say how many were held back.
#include <string>
#include <vector>

#include "control_machine.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv/ioctl.h"
#include "nrvstore/event_store.h"

namespace {

constexpr NTSTATUS kEinval = NTS(0xC00000FA);
constexpr int kFlood = 500;

class LogFlood : public ControlMachineTest {
protected:
    size_t debug_lines_with(const std::string& part) {
        size_t n = 0;
        for (const std::string& line : debug_lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    size_t events_with(const std::string& part) {
        std::vector<nrvstore::EventRecord> records;
        EXPECT_EQ(nrvstore::EventStore(root()).read(nrvstore::EventLogName::system, &records), 0);
        size_t n = 0;
        for (const nrvstore::EventRecord& r : records) {
            for (const std::string& s : r.strings) n += s.find(part) != std::string::npos;
        }
        return n;
    }
};

TEST_F(LogFlood, RepeatsOfOneMessageFromOneProgramAreHeldBack) {
    start_minimal();
    const size_t attach_events = events_with("Attempting to attach");
    uint32_t word = 0;
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(client_.ioctl(NRV_IOCTL_ATTACH, &word), kEinval);
    // Each attach is announced (an event) and refused in minimal mode (a verbose line, an event too).
    EXPECT_EQ(debug_lines_with("Attempting to attach"), KNRV_RATELIMIT_BURST);
    EXPECT_EQ(debug_lines_with("unsupported in minimal mode"), KNRV_RATELIMIT_BURST);
    EXPECT_EQ(events_with("Attempting to attach"), attach_events + KNRV_RATELIMIT_BURST);

    // Another program is heard all the same.
    ControlClient other(4343);
    ASSERT_EQ(other.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    ASSERT_EQ(other.ioctl(NRV_IOCTL_ATTACH, &word), kEinval);
    EXPECT_EQ(debug_lines_with("Attempting to attach"), KNRV_RATELIMIT_BURST + 1);

    // Once the interval has passed, the count of what was held back is said, then the message again.
    nrvplat::clock_advance(KNRV_RATELIMIT_INTERVAL_US * 10);
    nrvplat::clear_debug_capture();
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_ATTACH, &word), kEinval);
    const std::string held = std::to_string(kFlood - KNRV_RATELIMIT_BURST) + " more of this message from process 4242";
    EXPECT_EQ(debug_lines_with(held), 2u);  // the announcement and the refusal
    EXPECT_EQ(debug_lines_with("Attempting to attach"), 2u);  // the count names it, and the message
    other.close();
}

}  // namespace
