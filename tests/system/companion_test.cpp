// The fake companion cache driver on the machine the default scenario formats: its create and client-entry
// control reach the card's control device through the I/O manager, and a store that is not in cache
// format gives nothing away; it keeps nothing, and the machine powers down cleanly after it.
#include <fstream>

#include "machine_fixture.h"
#include "nrvstorage/companion.h"

namespace {

class CompanionMachine : public MachineTest {
protected:
    static nrvmachine::Json scenario() {
        std::ifstream in(nrvmachine::build_default_scenario());
        return nrvmachine::Json::parse(in);
    }
};

TEST_F(CompanionMachine, TheEntryOfAStoreNotInCacheFormatGivesNothingAway) {
    if (!have_driver()) GTEST_SKIP() << "no driver image in this build";
    boot(scenario());
    if (HasFatalFailure()) return;
    nrvstorage::FakeCompanion& companion = machine().companion();
    struct Case {
        const char16_t* name;
        NTSTATUS create, entry;
    } cases[] = {
        {u"\\DosDevices\\vrc0", STATUS_SUCCESS, STATUS_NOT_FOUND},         // formatted and attached by the factory
        {u"\\DosDevices\\vrc9", STATUS_OBJECT_NAME_NOT_FOUND, STATUS_UNSUCCESSFUL},  // no such card
    };
    for (const Case& c : cases) {
        const nrvstorage::CompanionBinding b = companion.bind(c.name);
        EXPECT_EQ(b.create, c.create);
        EXPECT_EQ(b.entry, c.entry);
        EXPECT_EQ(b.entry_bytes, 0u);
        EXPECT_FALSE(b.bound());
    }
    EXPECT_EQ(companion.bound(), 0u);
    EXPECT_FALSE(companion.registered());
    machine().power_down();
    EXPECT_TRUE(companion.calls().empty());
    EXPECT_EQ(debug_log().find("detach refused"), std::string::npos);
}

}  // namespace
