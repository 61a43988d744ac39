// The history controls as a program sends them to the default machine. Its board comes up in minimal
// mode (no channel starts yet), where the card's history is never loaded: QUERY_HISTORY and the other
// history controls are refused before any handler runs, with the minimal-mode message.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control_machine.h"
#include "nrv/history.h"
#include "nrv/ioctl.h"

namespace {

constexpr NTSTATUS kEinval = NTS(0xC00000FA);

class HistoryMachine : public ControlMachineTest {
protected:
    static size_t logged_containing(const std::string& text) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(HistoryMachine, QueryHistoryOfAMinimalBoardIsRefused) {
    start();
    std::vector<uint8_t> record(sizeof(ctl_history_query) + 4 * sizeof(ctl_history_point), 0xAA);
    ctl_history_query q{};
    q.type = CTL_HISTORY_TYPE_MEDIA_WRITTEN;
    q.points = 4;
    memcpy(record.data(), &q, sizeof(q));
    ULONG_PTR information = 99;
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_QUERY_HISTORY, record.data(), 0, &information), kEinval);
    EXPECT_EQ(record[sizeof(q)], 0xAAu) << "no point written";
    char message[64];
    snprintf(message, sizeof(message), "IOCTL 0x%x unsupported in minimal mode", NRV_IOCTL_QUERY_HISTORY);
    EXPECT_EQ(logged_containing(message), 1u);
    for (uint32_t portable : {NRV_IOCTL_GET_HISTORY, NRV_IOCTL_GET_NV_DATA_DATES, NRV_IOCTL_GET_LIFETIME_INFO}) {
        std::vector<uint8_t> r(ControlClient::record_size(portable), 0);
        EXPECT_EQ(client_.ioctl(portable, r.data(), 0, &information), kEinval) << std::hex << portable;
    }
}

}  // namespace
