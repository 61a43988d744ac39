// nrv-proctl against a scripted control device that answers INFO_PROC from a small table of keys: the
// answers the running driver cannot give (writable keys, other types, contradicting sizes, a list that
// grows between the two reads) and what the program sends for each.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nrv/ioctl.h"
#include "nrv/info_proc.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

constexpr uint32_t kDir = 1, kInt32 = 2, kUint32 = 3, kUint64 = 4, kString = 5, kText = 6;
constexpr uint32_t kReadOnly = 0444, kReadWrite = 0644;

struct Key {
    uint32_t type = kUint32;
    uint32_t mode = kReadOnly;
    uint32_t size = 4;       // answered to the query
    uint64_t value = 0;
    std::string text;        // the data of a text-like key
    bool has_reply = false;  // a write answers this value instead of the one sent
    uint64_t reply = 0;
    uint32_t read_type = 0;  // nonzero: the read answers this type
    uint32_t read_size = 0;  // nonzero: the read claims this size (after writing what fits)
    int read_result = 0;     // the read answers this error
    std::string read_name;   // nonempty: the read answers this name, unterminated when it fills the field
};

// A control device on a private root serving a table of keys; every INFO_PROC header it receives is kept.
class ProcDevice {
public:
    explicit ProcDevice(const std::string& name = "vrc0") : device_(root_.path(), name) {
        device_.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request& r) {
            const uint32_t count = 1;
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request&) { return 0; });
        device_.on(NRV_IOCTL_INFO_PROC, [this](ScriptedDevice::Request& r) { return answer(r); });
    }
    void add(const std::string& dotted, const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        keys_[dotted] = key;
        order_.push_back(dotted);
    }
    // Names the listing shows beyond the table (keys that vanished, say).
    void list_extra(const std::string& dotted) {
        std::lock_guard<std::mutex> hold(lock_);
        order_.push_back(dotted);
    }
    void grow_list_after_query(size_t bytes) { grow_ = bytes; }
    std::vector<proc_key_header> received() const {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    ScriptedDevice& device() { return device_; }
    const std::string& root() const { return root_.path(); }

    ProgramResult run(const std::vector<std::string>& args) {
        ProgramOptions options;
        options.env["NRV_SIM_ROOT"] = root_.path();
        return run_program(NRV_PROCTL_BIN, args, options);
    }

private:
    std::string list_text() const {
        std::string list;
        for (const std::string& name : order_) list += name + '\0';
        return list;
    }
    int answer(ScriptedDevice::Request& r) {
        proc_key_header h;
        if (!r.read_record(&h, sizeof(h))) return -14;
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(h);
        const uint64_t data = r.out_address() + sizeof(h);
        const std::string name(h.name, strnlen(h.name, sizeof(h.name)));
        if (name.empty()) {
            const std::string list = list_text();
            h.type = kString;
            h.mode = 0x100;
            if (h.size != 0) {
                const size_t n = std::min<size_t>(list.size(), h.size);
                if (!r.write_user(data, list.data(), n)) return -14;
                h.size = static_cast<uint32_t>(list.size() + grow_);
            } else {
                h.size = static_cast<uint32_t>(list.size());
            }
            return r.write_record(&h, sizeof(h)) ? 0 : -14;
        }
        auto it = keys_.find(name);
        if (it == keys_.end()) return -2;
        Key& key = it->second;
        if (h.size == 0) {
            h.size = key.size;
            h.type = key.type;
            h.mode = key.mode;
            return r.write_record(&h, sizeof(h)) ? 0 : -14;
        }
        if (key.read_result != 0) return key.read_result;
        if (h.mode & 0x80) {
            key.value = h.value;
            if (key.has_reply) h.value = key.reply;
        } else if (key.type >= kString) {
            const size_t n = std::min<size_t>(key.text.size(), h.size);
            if (!r.write_user(data, key.text.data(), n)) return -14;
            h.size = static_cast<uint32_t>(n);
        } else {
            h.value = key.value;
        }
        if (key.read_type != 0) h.type = key.read_type;
        if (key.read_size != 0) h.size = key.read_size;
        if (!key.read_name.empty()) {
            memset(h.name, 0, sizeof(h.name));
            memcpy(h.name, key.read_name.data(), std::min(key.read_name.size(), sizeof(h.name)));
        }
        return r.write_record(&h, sizeof(h)) ? 0 : -14;
    }

    ScriptedRoot root_;
    ScriptedDevice device_;
    mutable std::mutex lock_;
    std::map<std::string, Key> keys_;
    std::vector<std::string> order_;
    std::vector<proc_key_header> received_;
    size_t grow_ = 0;
};

Key number(uint32_t type, uint64_t value, uint32_t mode = kReadOnly) {
    Key k;
    k.type = type;
    k.size = type == kUint64 ? 8 : 4;
    k.value = value;
    k.mode = mode;
    return k;
}

Key sized(Key k, uint32_t size) {
    k.size = size;
    return k;
}

Key text(const std::string& data, uint32_t type = kText) {
    Key k;
    k.type = type;
    k.size = static_cast<uint32_t>(data.size());
    k.text = data;
    return k;
}

TEST(ProctlScripted, WritingHexToAWritableKeySendsTheNumberAndPrintsTheReply) {
    ProcDevice dev;
    Key key = number(kUint32, 5, kReadWrite);
    key.has_reply = true;
    key.reply = 17;
    dev.add(".norvan.vrc0.foo", key);
    const ProgramResult r = dev.run({"norvan/vrc0/foo", "0x10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "17\n");
    const auto got = dev.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].name, ".norvan.vrc0.foo");
    EXPECT_EQ(got[0].mode, 0u);
    EXPECT_EQ(got[0].size, 0u);
    EXPECT_EQ(got[1].mode, 0x80u);
    EXPECT_EQ(got[1].type, kUint32);
    EXPECT_EQ(got[1].size, 4u);
    EXPECT_EQ(got[1].value, 16u);
}

TEST(ProctlScripted, ValuesAreReadAsNumbersAndSaturateAt32Bits) {
    struct Case {
        uint32_t type;
        const char* arg;
        uint64_t sent;
    } const cases[] = {
        {kUint32, "4294967296", 4294967295u},
        {kUint64, "99999999999999999999999", 4294967295u},
        {kUint64, "0XfFfF", 0xFFFF},
        {kUint32, "010", 10},  // decimal, not octal
        {kInt32, "4294967295", 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        ProcDevice dev;
        dev.add(".k", number(c.type, 0, kReadWrite));
        const ProgramResult r = dev.run({"k", c.arg});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto got = dev.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].mode, 0x80u);
        EXPECT_EQ(got[1].value, c.sent);
    }
}

// A value that is not a whole number is refused before the device is asked anything: never dropped
// while the key is read, nor cut to its leading digits.
TEST(ProctlScripted, AValueThatIsNoNumberIsRefused) {
    for (const char* value : {"abc", "x10", "12abc", "0x", "0x1g", "1.5", ""}) {
        SCOPED_TRACE(value);
        ProcDevice dev;
        dev.add(".k", number(kUint32, 7, kReadWrite));
        const ProgramResult r = dev.run({"k", value});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: the value " + std::string(value) + " is not a number.\n");
        EXPECT_TRUE(dev.received().empty());
    }
}

TEST(ProctlScripted, AReadOnlyKeyRefusesAValueBeforeAnyWrite) {
    ProcDevice dev;
    dev.add(".a.ro", number(kUint32, 1));
    const ProgramResult r = dev.run({"a/ro", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: the key .a.ro does not allow writes.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dev.received().size(), 1u);
}

TEST(ProctlScripted, NumbersPrintByTypeInDecimalOrHex) {
    struct Case {
        uint32_t type;
        uint64_t value;
        bool hex;
        const char* out;
    } const cases[] = {
        {kInt32, 0xFFFFFFFBu, false, "-5\n"},
        {kInt32, 0xFFFFFFFBu, true, "0xfffffffb\n"},
        {kUint32, 0xFFFFFFFBu, false, "4294967291\n"},
        {kUint64, 1ull << 40, false, "1099511627776\n"},
        {kUint64, 1ull << 40, true, "0x10000000000\n"},
    };
    ProcDevice dev;
    dev.add(".i", number(kInt32, 0));
    dev.add(".u", number(kUint32, 0));
    dev.add(".w", number(kUint64, 0));
    for (const Case& c : cases) {
        const char* key = c.type == kInt32 ? "i" : c.type == kUint32 ? "u" : "w";
        dev.add(std::string(".") + key, number(c.type, c.value));
        std::vector<std::string> args;
        if (c.hex) args.push_back("-x");
        args.push_back(key);
        const ProgramResult r = dev.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << key;
    }
}

TEST(ProctlScripted, VerboseNamesAccessTypeSizeAndMode) {
    ProcDevice dev;
    dev.add(".norvan.w", number(kUint64, 9, kReadWrite));
    dev.add(".norvan.t", text("hi\n"));
    ProgramResult r = dev.run({"-V", "norvan.w"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/norvan/w RW UINT64\nsize=8\nmode=420\n9\n");
    r = dev.run({"--verb", "norvan.t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/norvan/t R TEXT\nsize=3\nmode=292\nhi\n\n");
}

TEST(ProctlScripted, TextKeepsItsNulBytesUnderBinary) {
    ProcDevice dev;
    dev.add(".t", text(std::string("ab\0/cd\0", 7)));
    dev.add(".s", text("a.b", kString));
    ProgramResult r = dev.run({"-b", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("ab\0/cd\0", 7));
    // Converted: a NUL is a new line and the separator that starts a name is left out.
    r = dev.run({"t"});
    EXPECT_EQ(r.out, "ab\ncd\n\n");
    // A named string is not a list: its dots stay.
    r = dev.run({"s"});
    EXPECT_EQ(r.out, "a.b\n");
    // A writable text value given a number: refused, not read in place of the write.
    Key writable = text("w");
    writable.mode = kReadWrite;
    dev.add(".tw", writable);
    const size_t before = dev.received().size();
    r = dev.run({"tw", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the key .tw holds text: only numeric keys take a value.\n");
    ASSERT_EQ(dev.received().size(), before + 1);  // the query alone
    EXPECT_EQ(dev.received().back().mode, 0u);
}

TEST(ProctlScripted, UnprintableAnswersEndTheAccess) {
    struct Case {
        const char* name;
        Key key;
        const char* err;
    } const cases[] = {
        {"dir", sized(number(kDir, 0), 0), "Error: Unknown type 1 returned by ioctl.\n"},
        {"u32", sized(number(kUint32, 1), 8), "Error: ioctl claims size of 8 but type 3.\n"},
        {"i32", sized(number(kInt32, 1), 2), "Error: ioctl claims size of 2 but type 2.\n"},
        {"u64", sized(number(kUint64, 1), 4), "Error: ioctl claims size of 4 but type 4.\n"},
    };
    ProcDevice dev;
    for (const Case& c : cases) dev.add(std::string(".") + c.name, c.key);
    for (const Case& c : cases) {
        const ProgramResult r = dev.run({c.name});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(dev.received().size(), std::size(cases));  // queries only
}

TEST(ProctlScripted, AKeyIsAtMost255CharactersWithItsLeadingDot) {
    ProcDevice dev;
    const std::string fits(254, 'k');
    dev.add("." + fits, number(kUint32, 3));
    ProgramResult r = dev.run({fits});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");
    ASSERT_FALSE(dev.received().empty());
    EXPECT_EQ(strnlen(dev.received()[0].name, 256), 255u);

    const size_t before = dev.received().size();
    for (const std::string& key : {std::string(255, 'k'), "." + std::string(255, 'k')}) {
        r = dev.run({key});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: proc key exceeds limit of 255 characters.\n");
    }
    EXPECT_EQ(dev.received().size(), before);
}

TEST(ProctlScripted, AnUnknownControlIsProbedAndReportedWithItsOwnError) {
    // Only vrc3 exists: the program takes the first index that opens.
    ScriptedRoot root;
    ScriptedDevice device(root.path(), "vrc3");
    device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request&) { return 0; });
    device.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request&) { return -5; });
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = root.path();
    const ProgramResult r = run_program(NRV_PROCTL_BIN, {"k"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: '\\\\.\\vrc3' the device returned ioctl error 25.\n");
    const auto calls = device.calls();
    std::vector<uint32_t> numbers;
    for (const auto& c : calls) numbers.push_back(c.portable);
    // The finding open, the access's open, then the control and its one probe.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{NRV_IOCTL_GET_CHANNEL_COUNT, NRV_IOCTL_GET_CHANNEL_COUNT,
                                              NRV_IOCTL_INFO_PROC, NRV_IOCTL_GET_DEVICE_IDENT}));
}

TEST(ProctlScripted, ADeviceThatOpenedOnceButNotForTheAccessFails) {
    ProcDevice dev;
    dev.add(".k", number(kUint32, 1));
    // The search's open succeeds; the access's own open fails on its channel count.
    dev.device().fail_nth(NRV_IOCTL_GET_CHANNEL_COUNT, 2, -5);
    const ProgramResult r = dev.run({"k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: '\\\\.\\vrc0' device could not be opened.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dev.received().empty());
}

TEST(ProctlScripted, AnAnswerCannotClaimMoreThanTheBlockHolds) {
    ProcDevice dev;
    dev.add(".a", number(kUint32, 1));
    dev.add(".b", number(kUint32, 2));
    // The list grows between the query and the read: only what was sized for is printed.
    dev.grow_list_after_query(4096);
    ProgramResult r = dev.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\nb\n\n");

    // A read that claims more text than was asked for, or turns a number into text.
    Key grows = text("xyz");
    grows.read_size = 100000;
    dev.add(".g", grows);
    Key turns = number(kUint32, 42);
    turns.read_type = kText;
    turns.read_size = 100000;
    dev.add(".n", turns);
    r = dev.run({"g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "xyz\n");
    r = dev.run({"n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
}

TEST(ProctlScripted, ASizeNear4GiBDoesNotWrapIntoASmallBlock) {
    ProcDevice dev;
    Key huge = text("");
    huge.size = 0xFFFFFFF0u;
    huge.read_result = -5;
    dev.add(".h", huge);
    const std::string refused = "Error: Out of memory trying to allocate 4294967560 bytes.\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer needs more address space than a limit would leave; the address sanitizer reports a
    // block that wrapped into 264 bytes as soon as the header is copied into it.
    const ProgramResult r = dev.run({"h"});
    EXPECT_EQ(r.status, 1);
    const bool failed = r.err == "Error: '\\\\.\\vrc0' the device returned ioctl error 5.\n";
    EXPECT_TRUE(r.err == refused || failed) << r.err;
#else
    // With a 1 GiB address-space limit the block of 280 + size bytes cannot exist: it is refused by its
    // full size, and no request goes out with a wrapped one.
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = dev.root();
    const std::string command = std::string("ulimit -v 1048576 && exec ") + NRV_PROCTL_BIN + " h";
    const ProgramResult r = run_program("/bin/sh", {"-c", command}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(dev.received().size(), 1u);
#endif
}

TEST(ProctlScripted, AnAnsweredNameEndsWithinItsField) {
    ProcDevice dev;
    Key key = number(kUint32, 5);
    key.read_name = std::string(256, 'z');
    dev.add(".n", key);
    const ProgramResult r = dev.run({"-V", "n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(255, 'z') + " R UINT32\nsize=4\nmode=292\n5\n");
}

TEST(ProctlScripted, ADumpGoesOnPastAFailedKeyAndReportsIt) {
    ProcDevice dev;
    dev.add(".a", number(kUint32, 1));
    dev.list_extra(".gone");
    dev.add(".c", text("t\n"));
    const std::string dashes(79, '-');
    const ProgramResult r = dev.run({"-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dashes + "\na\n1\n" + dashes + "\ngone\n" + dashes + "\nc\nt\n\n");
    EXPECT_EQ(r.err, "Error: '\\\\.\\vrc0' the device returned ioctl error 2.\n");
}

TEST(ProctlScripted, OutputThatCannotBeWrittenFails) {
    ProcDevice dev;
    dev.add(".t", text("abc"));
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = dev.root();
    for (const char* flags : {"", "-b "}) {
        const std::string command = std::string("exec ") + NRV_PROCTL_BIN + " " + flags + "t >/dev/full";
        const ProgramResult r = run_program("/bin/sh", {"-c", command}, options);
        EXPECT_EQ(r.status, 1) << flags;
        EXPECT_EQ(r.err, "write failed\n");
    }
}

}  // namespace
