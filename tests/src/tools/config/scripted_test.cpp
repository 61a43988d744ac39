// nrv-config against scripted control devices: a driver of another interface level, and two cards whose
// parameter controls are logged, to see which card a command line reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nrv/ioctl.h"
#include "nrv/params.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

// One card: identity, interface level, an integer parameter ALPHA in 0..100 and HIDDEN, one the driver
// marks as not visible.
class Card {
public:
    // Registers the answers to each control the tool may send. A handler returns 0 or a negative
    // driver error, -14 when the caller's record can't be read or written. The default level of 61
    // is one the tool accepts. Several handlers capture this, so a card has to stay at its
    // address.
    Card(const std::string& root, const std::string& name, uint32_t level = 61) : device_(root, name), level_(level) {
        device_.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request& r) {
            const uint32_t count = 1;
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request&) { return 0; });
        device_.on(NRV_IOCTL_GET_API_VERSION, [this](ScriptedDevice::Request& r) {
            const uint32_t version[2] = {level_, 0};
            return r.write_record(version, sizeof(version)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_PARAM_COUNT, [](ScriptedDevice::Request& r) {
            // The first number must match the names listed by the next handler. The second is a
            // byte size with a full-length slot for each name, more than the packed names need.
            const ctl_param_count count{2, 2 * NRV_PARAM_NAME_SIZE};
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_PARAM_NAMES, [](ScriptedDevice::Request& r) {
            // The names stand back to back, each with its own terminator; the literal's closing
            // zero ends HIDDEN, so 6 + 7 = 13 bytes are written. They go directly after the
            // header, which is left as the caller sent it.
            const char names[] = "ALPHA\0HIDDEN";
            return r.write_user(r.out_address() + sizeof(ctl_param_names), names, sizeof(names)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_PARAM, [this](ScriptedDevice::Request& r) {
            // The caller's record is read first because it carries the name asked for. Fields not
            // set here go back as they came.
            param_record record;
            if (!r.read_record(&record, sizeof(record))) return -14;
            record.type = NRV_PARAM_INT;
            if (std::strcmp(record.registry_name, "HIDDEN") == 0) {
                // A hidden parameter is answered like any other, value included, and merely
                // marked. Leaving it out of the output is up to the tool.
                record.visible = 0;
                record.current_value.integer = 9;
                return r.write_record(&record, sizeof(record)) ? 0 : -14;
            }
            if (std::strcmp(record.registry_name, "ALPHA") != 0) return -25;
            // Guards value_ between the device's handlers and the test, which reads it through
            // value().
            std::lock_guard<std::mutex> hold(lock_);
            record.visible = 1;
            record.maximum = 100;
            record.current_value.integer = value_;
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_SET_PARAM, [this](ScriptedDevice::Request& r) {
            param_set_record record;
            if (!r.read_record(&record, sizeof(record))) return -14;
            if (std::strcmp(record.registry_name, "ALPHA") != 0) return -25;
            // Checked before anything is stored, so a refused set such as 101 leaves the old value
            // in place.
            if (record.value.integer < 0 || record.value.integer > 100) return -13;
            std::lock_guard<std::mutex> hold(lock_);
            value_ = record.value.integer;
            return 0;
        });
    }
    int value() {
        std::lock_guard<std::mutex> hold(lock_);
        return value_;
    }
    // Counts the calls since the card was made and is never reset, so in a test with several runs
    // the numbers add up.
    int count(uint32_t portable) const {
        int n = 0;
        for (const auto& call : device_.calls()) n += call.portable == portable;
        return n;
    }

private:
    ScriptedDevice device_;
    uint32_t level_;
    std::mutex lock_;
    // Starting at 1 lets a test tell an untouched card from one that was set.
    int value_ = 1;
};

// Each call is a new process, while the cards live in the test: values and counts carry over from
// one run to the next.
ProgramResult config(const ScriptedRoot& root, const std::vector<std::string>& args) {
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = root.path();
    return run_program(NRV_CONFIG_BIN, args, options);
}

TEST(ConfigScripted, AnotherInterfaceLevelStopsTheToolWithoutAMessage) {
    ScriptedRoot root;
    Card card(root.path(), "vrc0", 60);
    // Two of the lines use force, which must not get past a wrong interface level: the tool may
    // not fall back to the registry when a driver is there.
    const std::vector<std::vector<std::string>> lines = {
        {"-g", "ALPHA"}, {"-f", "-g", "ALPHA"}, {"-f", "-s", "ALPHA", "5"}, {"-e"}};
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const ProgramResult r = config(root, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // The tool stops after asking for the level: no parameter is counted, read or set.
    EXPECT_EQ(card.count(NRV_IOCTL_GET_PARAM), 0);
    EXPECT_EQ(card.count(NRV_IOCTL_SET_PARAM), 0);
    EXPECT_EQ(card.count(NRV_IOCTL_GET_PARAM_COUNT), 0);
    EXPECT_EQ(card.value(), 1);
}

TEST(ConfigScripted, ARefusedOpenIsNamedAndForceGoesOnWithoutTheDevice) {
    ScriptedRoot root;
    ScriptedDevice refused(root.path(), "vrc0");
    refused.set_open_status(0xC0000022u);  // access denied
    ProgramResult r = config(root, {"-f", "-g", "ALPHA"});
    EXPECT_EQ(r.status, 2);  // the registry's not found
    // Without a node the message names the device by its index; with one, as below, it repeats the
    // node as typed.
    EXPECT_EQ(r.out, "Error: could not open device index 0: Permission denied.\nGet failed. Error code:2 \n");
    r = config(root, {"-f", "-g", "ALPHA", "/dev/vrc0"});
    EXPECT_EQ(r.out, "Error: could not open /dev/vrc0: Permission denied.\nGet failed. Error code:2 \n");
    // Without force no driver counts as loaded.
    r = config(root, {"-g", "ALPHA"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: the driver is not loaded\nPlease use the -f option to force Windows Registry operations.\n");
    // Covers all three runs: a refused open means that no control is ever sent.
    EXPECT_TRUE(refused.calls().empty());
}

// The root is declared first because the cards are built from its path; being destroyed in reverse
// order, it also outlives them. Each test gets new cards, both at 1 and with no calls counted.
class TwoCards : public ::testing::Test {
protected:
    ScriptedRoot root_;
    Card vrc0_{root_.path(), "vrc0"};
    Card vrc1_{root_.path(), "vrc1"};
};

TEST_F(TwoCards, TheNodeAfterTheValueIsTheCardThatIsSet) {
    // An option before the action makes five arguments six: the node is still the one after the value.
    ProgramResult r = config(root_, {"-V", "-s", "ALPHA", "42", "/dev/vrc1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ALPHA = 42\n");
    EXPECT_EQ(vrc1_.value(), 42);
    EXPECT_EQ(vrc0_.value(), 1);
    EXPECT_EQ(vrc0_.count(NRV_IOCTL_SET_PARAM), 0);

    // The same card in its Windows device form, with the option now last: the node is found by its
    // place after the value, not by counting from the end.
    r = config(root_, {"-p", "ALPHA", "43", "\\\\.\\vrc1", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vrc1_.value(), 43);
    EXPECT_EQ(vrc0_.count(NRV_IOCTL_SET_PARAM), 0);

    // Without a node the first card that opens.
    r = config(root_, {"-s", "ALPHA", "44"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vrc0_.value(), 44);
    // The default went to the first card alone; the second keeps the 43 from the run before.
    EXPECT_EQ(vrc1_.value(), 43);
}

TEST_F(TwoCards, GetReadsTheNodeAfterTheNameAndNeverPastTheArguments) {
    ProgramResult r = config(root_, {"-V", "-g", "ALPHA", "/dev/vrc1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 10), "ALPHA = 1\n");
    // One read on the named card is enough for a get, and the other card is not asked at all.
    EXPECT_EQ(vrc1_.count(NRV_IOCTL_GET_PARAM), 1);
    EXPECT_EQ(vrc0_.count(NRV_IOCTL_GET_PARAM), 0);

    // Four arguments, no node among them.
    r = config(root_, {"-V", "-g", "ALPHA"});
    EXPECT_EQ(r.status, 0);
    // The counts include the run before: the first card now has its first read, and the second
    // stays at the one it had.
    EXPECT_EQ(vrc0_.count(NRV_IOCTL_GET_PARAM), 1);
    EXPECT_EQ(vrc1_.count(NRV_IOCTL_GET_PARAM), 1);
}

TEST_F(TwoCards, AnOptionAfterTheNameIsNoNode) {
    const ProgramResult r = config(root_, {"-g", "ALPHA", "-V"});
    EXPECT_EQ(r.status, 0);
    // The default line shows that -V was taken as an option; a node of that name would have
    // stopped the tool. The 36 characters end within the access line.
    EXPECT_EQ(r.out.substr(0, 36), "ALPHA = 1\n\tDefault Value = 0\n\tAccess");
    EXPECT_EQ(vrc0_.count(NRV_IOCTL_GET_PARAM), 1);
}

TEST_F(TwoCards, HiddenParametersShowOnlyWhenInternalOnesAreAsked) {
    // Asking for a hidden parameter is no error: the status is 0 and the output just stays empty.
    // Only -i or --internal brings it out; -V does not.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-e"}, "ALPHA = 1\n"},
        {{"-e", "-i"}, "ALPHA = 1\nHIDDEN = 9\n"},
        {{"--internal", "-e"}, "ALPHA = 1\nHIDDEN = 9\n"},
        {{"-g", "HIDDEN"}, ""},
        {{"-i", "-g", "HIDDEN"}, "HIDDEN = 9\n"},
        {{"-V", "-g", "HIDDEN"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const ProgramResult r = config(root_, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(TwoCards, AFailedSetExitsWithItsOwnError) {
    const ProgramResult r = config(root_, {"-s", "ALPHA", "101", "/dev/vrc1"});
    EXPECT_EQ(r.status, 243);  // -13, though reading back succeeded
    // The card answers a refused set with -13 and no bounds, so the 100 in the message can only
    // come from the record that a get returns.
    EXPECT_EQ(r.out, "Set failed - 101 is out of range for ALPHA: from 0 to 100.\nALPHA = 1\nERROR: set value 101 not equal to get value 1\n");
}

}  // namespace
