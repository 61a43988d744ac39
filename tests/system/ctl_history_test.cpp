// The history controls as a program sends them to a machine. On the default card the channel runs and
// the history is set up at power-up: a blank card starts a new one, and QUERY_HISTORY answers from it. A
// card whose NAND clock never locks stays minimal, where the history is never loaded and its controls are
// refused before any handler runs, with the minimal-mode message.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control_machine.h"
#include "nrv/history.h"
#include "nrv/ioctl.h"

namespace {

constexpr NTSTATUS kEinval = NTS(0xC00000FA);
constexpr NTSTATUS kErange = NTS(0xC0014022);

class HistoryMachine : public ControlMachineTest {
protected:
    static size_t logged_containing(const std::string& text) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(HistoryMachine, QueryHistoryOfAMinimalBoardIsRefused) {
    start_minimal();
    if (HasFatalFailure() || IsSkipped()) return;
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

TEST_F(HistoryMachine, QueryHistoryOfARunningBoardAnswersFromTheHistorySetUpAtPowerUp) {
    nrvplat::clear_debug_capture();
    // The blank card as it stays without the factory's format: no log, so no opener records an entry.
    nrvmachine::Json scenario = default_scenario();
    scenario.erase("factory_format");
    start(scenario);
    if (HasFatalFailure() || IsSkipped()) return;

    std::vector<uint8_t> dates(ControlClient::record_size(NRV_IOCTL_GET_NV_DATA_DATES), 0);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_NV_DATA_DATES, dates.data()), STATUS_SUCCESS);
    ctl_nv_data_dates d;
    memcpy(&d, dates.data(), sizeof(d));
    EXPECT_NE(d.start_time, 0u);

    for (int32_t type : {CTL_HISTORY_TYPE_MEDIA_WRITTEN, CTL_HISTORY_TYPE_CORE}) {
        SCOPED_TRACE(type);
        // Without points: the table's count; with room for points: none yet, and none written.
        std::vector<uint8_t> record(sizeof(ctl_history_query) + 4 * sizeof(ctl_history_point), 0xAA);
        ctl_history_query q{};
        q.type = type;
        q.points = 0;
        q.start = 0;
        memcpy(record.data(), &q, sizeof(q));
        ASSERT_EQ(client_.ioctl(NRV_IOCTL_QUERY_HISTORY, record.data()), STATUS_SUCCESS);
        memcpy(&q, record.data(), sizeof(q));
        EXPECT_EQ(q.points, 0) << "no opener has recorded an entry yet";
        EXPECT_EQ(q.history_start, d.start_time) << "the history's own start";
        EXPECT_EQ(q.count, 0u);

        // Points from a window that holds no entry are out of range.
        q = ctl_history_query{};
        q.type = type;
        q.points = 4;
        memcpy(record.data(), &q, sizeof(q));
        EXPECT_EQ(client_.ioctl(NRV_IOCTL_QUERY_HISTORY, record.data(), record.size()), kErange);
        EXPECT_EQ(record[sizeof(q)], 0xAAu) << "no point written";
    }
    char message[64];
    snprintf(message, sizeof(message), "IOCTL 0x%x unsupported in minimal mode", NRV_IOCTL_QUERY_HISTORY);
    EXPECT_EQ(logged_containing(message), 0u);
}

}  // namespace
