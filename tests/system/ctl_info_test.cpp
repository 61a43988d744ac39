// The named values as a program reads them through INFO_PROC on a booted machine (one card in minimal
// mode): the name listing, the version and bus location texts, a geometry number, the statistics text,
// a missing node and the header's name and data area as the caller sends them.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control_client.h"
#include "machine_fixture.h"
#include "nt/ntddk.h"

#include "nrv/info_proc.h"
#include "nrv/ioctl.h"
#include "nrv/version.h"

namespace {

// These are the NT forms of the errno values the driver logs: the tests below pair them with -2,
// -13 and -14 in that order.
constexpr NTSTATUS kEnoent = (NTSTATUS)0xC0000225u;
constexpr NTSTATUS kEacces = (NTSTATUS)0xC0000022u;
constexpr NTSTATUS kEfault = (NTSTATUS)0xC0000005u;

// The caller's one buffer: the header, then its data area.
struct InfoRequest {
    // The buffer starts zeroed and at most KINFO_KEY_NAME_SIZE - 1 characters are copied, so a
    // name that is too long is cut but stays terminated. With no data bytes the header's size is
    // 0, which the tests use to ask for a node's length and type.
    explicit InfoRequest(const char* name, uint32_t data_bytes = 0, uint32_t type = 0, uint32_t mode = 0)
        : bytes(PROC_KEY_HEADER_SIZE + data_bytes, 0) {
        memcpy(header().name, name, std::min(strlen(name), (size_t)KINFO_KEY_NAME_SIZE - 1));
        header().size = data_bytes;
        header().type = type;
        header().mode = mode;
    }
    // Refers straight into `bytes`, so after a send it shows the driver's answer. Resizing the
    // vector would leave the reference dangling.
    proc_key_header& header() { return *reinterpret_cast<proc_key_header*>(bytes.data()); }
    // Takes n bytes as they are, embedded NULs included, which the name listing needs. n must not
    // exceed the data bytes the request was built with.
    std::string data(size_t n) const { return std::string(bytes.begin() + PROC_KEY_HEADER_SIZE,
                                                          bytes.begin() + PROC_KEY_HEADER_SIZE + n); }
    std::vector<char> bytes;
};

// Boots a fresh machine for each test and opens the first pipeline. Requests go out through send()
// and are answered in the same buffer.
class ControlInfo : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // A fatal assertion inside the base SetUp() or boot() ends just that function, so the
        // failure has to be checked here before going on.
        if (HasFatalFailure()) return;
        if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
        std::ifstream in(nrvmachine::build_default_scenario());
        boot(nrvmachine::Json::parse(in));
        if (HasFatalFailure()) return;
        ASSERT_EQ(client.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The handle is closed before the machine it belongs to loses power. gtest also runs
        // TearDown() after SetUp() has failed or skipped, so this can be reached with nothing
        // opened or booted.
        client.close();
        power_down();
        MachineTest::TearDown();
    }

    NTSTATUS send(InfoRequest& r) { return client.ioctl(NRV_IOCTL_INFO_PROC, r.bytes.data(), r.bytes.size()); }

    // A text node: its length first, then the text.
    std::string read_text(const char* name) {
        // The first request carries no data area and learns the length. The second is built with
        // exactly that many bytes and must report the same size again.
        InfoRequest stat(name);
        EXPECT_EQ(send(stat), STATUS_SUCCESS) << name;
        EXPECT_EQ(stat.header().type, (uint32_t)KINFO_TEXT) << name;
        InfoRequest read(name, stat.header().size);
        EXPECT_EQ(send(read), STATUS_SUCCESS) << name;
        EXPECT_EQ(read.header().size, stat.header().size) << name;
        return read.data(read.header().size);
    }

    ControlClient client;
};

TEST_F(ControlInfo, ListingAsksForTheSizeThenNamesEveryLeaf) {
    InfoRequest ask("");
    ASSERT_EQ(send(ask), STATUS_SUCCESS);
    EXPECT_EQ(ask.header().type, (uint32_t)KINFO_STRING);
    EXPECT_EQ(ask.header().mode, KINFO_OP_READ);
    const uint32_t total = ask.header().size;
    ASSERT_GT(total, 0u);

    InfoRequest list("", total);
    ASSERT_EQ(send(list), STATUS_SUCCESS);
    EXPECT_EQ(list.header().size, total);
    const std::string area = list.data(total);
    // This has to be fatal, because the loop below depends on it. Without a final NUL, find()
    // would return npos, npos + 1 wraps to 0, and the walk would start over without end.
    ASSERT_EQ(area.back(), '\0');
    std::vector<std::string> names;
    // Each step lands just past a NUL. For the area "a\0b\0" the positions are 0, 2 and then 4,
    // which is the size and ends the loop.
    for (size_t at = 0; at < area.size(); at = area.find('\0', at) + 1) names.push_back(area.c_str() + at);
    const std::set<std::string> listed(names.begin(), names.end());
    for (const char* leaf : {".norvan.version", ".norvan.vrc0.bus_id", ".norvan.vrc0.channels.0.client",
                             ".norvan.vrc0.channels.0.stats", ".norvan.vrc0.channels.0.interval-stats",
                             ".norvan.vrc0.channels.0.geom.page-size", ".norvan.vrc0.channels.0.geom.ecc_hw_correction"}) {
        EXPECT_TRUE(listed.count(leaf)) << leaf;
    }
    for (const char* dir : {".norvan.vrc0", ".norvan.vrc0.channels", ".norvan.vrc0.channels.0.geom"}) {
        EXPECT_FALSE(listed.count(dir)) << dir;
    }
    // Counts in the vector and not in the set, so a leaf listed twice would raise the number above
    // 12.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind(".norvan.vrc0.channels.0.geom.", 0) == 0; }),
              12);
}

TEST_F(ControlInfo, VersionAndBusLocationReadAsTexts) {
    EXPECT_EQ(read_text("norvan.version"), std::string(NRV_DRIVER_VERSION_TEXT) + "\n");
    // Doubled and leading dots are skipped when a name is looked up, so this finds the same node
    // as the plain spelling.
    const std::string bus_id = read_text("..norvan..vrc0.bus_id");
    EXPECT_TRUE(std::regex_match(bus_id, std::regex(R"(\(\d+,\d+\)\n)"))) << bus_id;
}

TEST_F(ControlInfo, StatisticsPrintALinePerRequestType) {
    std::istringstream lines(read_text("norvan.vrc0.channels.0.stats"));
    std::string line;
    int type = 0;
    for (; std::getline(lines, line); ++type) {
        EXPECT_EQ(line.rfind(std::to_string(type) + " ", 0), 0u) << line;
        // The width comes to 1 + 147 + 6 = 154 characters. It holds for all lines because the
        // types run from 0 to 9 and so take one digit each.
        EXPECT_EQ(line.size(), 1u + 21 * 7 + 6) << line;  // fixed-width columns, zeros left blank
    }
    EXPECT_EQ(type, 10);
    EXPECT_EQ(read_text("norvan.vrc0.channels.0.client"), "\n");
}

TEST_F(ControlInfo, GeometryLeafIsAReadOnlyNumber) {
    InfoRequest stat("norvan.vrc0.channels.0.geom.page-size");
    ASSERT_EQ(send(stat), STATUS_SUCCESS);
    EXPECT_EQ(stat.header().size, 4u);
    EXPECT_EQ(stat.header().type, (uint32_t)KINFO_UINT32);
    EXPECT_EQ(stat.header().mode, KINFO_MODE_READ_ONLY);

    InfoRequest read("norvan.vrc0.channels.0.geom.page-size", 4, KINFO_UINT32, KINFO_OP_READ);
    // All bits are set first so that a driver writing eight bytes instead of four would be caught.
    // The page size lands in the low half, and the high half must still be all ones.
    read.header().value = ~0ull;
    ASSERT_EQ(send(read), STATUS_SUCCESS);
    EXPECT_EQ(read.header().value >> 32, 0xFFFFFFFFull);  // only the first 4 bytes are the value's

    InfoRequest write("norvan.vrc0.channels.0.geom.page-size", 4, KINFO_UINT32, KINFO_OP_WRITE);
    EXPECT_EQ(send(write), kEacces);
    EXPECT_TRUE(debug_has("error from info_ioctl_proc -13\n"));
}

TEST_F(ControlInfo, MissingNodeAnswersEnoentAndIsLogged) {
    // bus_id is a leaf, so nothing can be found beneath it.
    InfoRequest r("norvan.vrc0.bus_id.x");
    EXPECT_EQ(send(r), kEnoent);
    EXPECT_TRUE(debug_has("Cannot find node norvan.vrc0.bus_id.x.\n"));
    EXPECT_TRUE(debug_has("error from info_ioctl_proc -2\n"));
}

TEST_F(ControlInfo, HeaderNameWithoutTerminatorEndsInsideTheRecord) {
    // No zero byte anywhere in the record: a name read to its first NUL would leave the driver's copy.
    const std::string text = std::string(NRV_DRIVER_VERSION_TEXT) + "\n";
    InfoRequest r("", text.size() + 8);
    // Fills the size, type and mode fields with 'x' bytes too. The call must still succeed and
    // replace the size with the text's real length.
    memset(r.bytes.data(), 'x', PROC_KEY_HEADER_SIZE);
    // Dots fill the rest of the name field right up to its end. They are skipped as empty parts,
    // so the 14 characters copied over the front still name the version node.
    memset(r.header().name, '.', KINFO_KEY_NAME_SIZE);
    memcpy(r.header().name, "norvan.version", 14);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(r.header().size, text.size());
    EXPECT_EQ(r.data(text.size()), text);
}

TEST_F(ControlInfo, DataAreaOutsideTheCallersMemoryFaults) {
    // Only the header is the program's: the text has nowhere to go.
    InfoRequest r("norvan.version", 64);
    // The header claims 64 data bytes, but the length given here covers just the header. The node
    // is found, and the failure comes when its text is copied out.
    EXPECT_EQ(client.ioctl(NRV_IOCTL_INFO_PROC, r.bytes.data(), PROC_KEY_HEADER_SIZE), kEfault);
    EXPECT_TRUE(debug_has("error from info_ioctl_proc -14\n"));
}

}  // namespace
