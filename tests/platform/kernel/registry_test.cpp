// The kernel's registry routines over the file-backed store: names and handles, the information
// records and their buffer rules, enumeration, deletion, volatile keys, and the kernel's checks.
#include <cstring>
#include <filesystem>

#include "kernel_fixture.h"
#include "nrvstore/registry_store.h"
#include "nt/ntddk.h"

namespace {

// Wraps a literal as the counted string the Zw routines take. RtlInitUnicodeString stores the
// pointer and copies nothing, so the characters must outlive the object.
struct Name {
    UNICODE_STRING us{};
    explicit Name(const WCHAR* s) { RtlInitUnicodeString(&us, s); }
};

// The same key that SetUp creates through the store, there without the \Registry\Machine prefix.
// The two spellings have to stay in step.
const WCHAR service_path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nrvdrive";

}  // namespace

// Fixture for the registry tests. The helpers build the names and object attributes and hand back
// the raw NTSTATUS, so that refusals can be checked as well as successes. Handles belong to the
// calling test, which has to close them before the kernel stops or they are reported as leaks.
class RegistryTest : public KernelTest {
protected:
    void SetUp() override {
        // The base goes first because root() and the running kernel come from it.
        KernelTest::SetUp();
        // The machine writes the service key at boot; the driver only reads and writes below it.
        ASSERT_EQ(nrvstore::RegistryStore(root()).create_key("System\\CurrentControlSet\\Services\\nrvdrive", false,
                                                              nullptr, nullptr),
                  0);
    }

    // With a null root_dir the path must be absolute; with a key handle it is taken relative to
    // that key. The name and attributes live on this stack frame, which is enough as the call ends
    // before they do.
    NTSTATUS open(const WCHAR* path, HANDLE* h, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root_dir = nullptr) {
        Name n(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root_dir, nullptr);
        return ZwOpenKey(h, access, &oa);
    }
    // Opens the key if it exists and creates it otherwise; disposition, when given, tells which.
    // The handle gets full access in both cases.
    NTSTATUS create(const WCHAR* path, HANDLE* h, HANDLE root_dir = nullptr, ULONG options = REG_OPTION_NON_VOLATILE,
                    ULONG* disposition = nullptr) {
        Name n(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root_dir, nullptr);
        return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disposition);
    }
    NTSTATUS set_dword(HANDLE h, const WCHAR* name, ULONG v) {
        Name n(name);
        return ZwSetValueKey(h, &n.us, 0, REG_DWORD, &v, sizeof v);
    }
    NTSTATUS set_sz(HANDLE h, const WCHAR* name, const WCHAR* text) {
        Name n(name);
        // Counts bytes, two for each UTF-16 unit. "SCSI" gives 8, and the call below adds 2 for
        // the terminator, so 10 bytes are stored.
        ULONG bytes = 0;
        while (text[bytes / 2]) bytes += 2;
        return ZwSetValueKey(h, &n.us, 0, REG_SZ, (PVOID)text, bytes + 2);
    }
    // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. If the open
    // fails the caller gets a null handle.
    HANDLE service() {
        HANDLE h = nullptr;
        EXPECT_EQ(open(service_path, &h), STATUS_SUCCESS);
        return h;
    }
    // Order matters: the test thread leaves the old kernel before it stops and joins the new one
    // after it has started. The new configuration takes over only the root, so what survives has
    // come from the files there.
    void restart_kernel() {
        nrvplat::detach_thread();
        nrvplat::kernel_stop();
        nrvplat::KernelConfig config;
        config.root = root();
        nrvplat::kernel_start(config);
        nrvplat::attach_thread("test");
    }
};

TEST_F(RegistryTest, ValuesSurviveAKernelRestartAndProgramsSeeThem) {
    HANDLE svc = service(), params = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(u"Parameters", &params, svc, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(set_dword(params, u"WIN_LOG_VERBOSE", 0), STATUS_SUCCESS);
    ASSERT_EQ(set_sz(params, u"serial_number", u"SN-\u00e91"), STATUS_SUCCESS);
    // Both handles are closed ahead of the restart, since an open one would add a leak report.
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(svc), STATUS_SUCCESS);

    restart_kernel();
    // The path is spelled in different case from the one used at creation. Getting
    // REG_OPENED_EXISTING_KEY proves that lookup ignores case and that the key outlived the
    // restart.
    ASSERT_EQ(create(u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\NRVDRIVE\\parameters", &params,
                     nullptr, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    alignas(8) UCHAR buf[64];
    ULONG len = 0;
    Name verbose(u"win_log_verbose");
    ASSERT_EQ(ZwQueryValueKey(params, &verbose.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    // Points into buf, so after the second query below the same pointer shows the new value.
    auto* info = (KEY_VALUE_PARTIAL_INFORMATION*)buf;
    EXPECT_EQ(info->Type, REG_DWORD);
    EXPECT_EQ(*(ULONG*)info->Data, 0u);

    // What the driver wrote is the programs' text; what a program writes is seen at the next query.
    nrvstore::RegistryStore store(root());
    nrvstore::RegValue serial;
    ASSERT_EQ(store.query_value("System\\CurrentControlSet\\Services\\nrvdrive\\Parameters", "serial_number", &serial), 0);
    // The stored text is UTF-8, where U+00E9 becomes C3 A9. The literal is split because a hex
    // escape would otherwise swallow the "1" that follows it.
    EXPECT_EQ(serial.text, "SN-\xC3\xA9" "1");
    // Written through the store while the driver's handle is open, so the query below must not
    // answer from an earlier copy.
    ASSERT_EQ(store.set_value("System\\CurrentControlSet\\Services\\nrvdrive\\Parameters",
                              nrvstore::RegValue::dword("WIN_LOG_VERBOSE", 5)),
              0);
    ASSERT_EQ(ZwQueryValueKey(params, &verbose.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(*(ULONG*)info->Data, 5u);
    ZwClose(params);
}

TEST_F(RegistryTest, PartialInformationBufferRules) {
    HANDLE svc = service();
    ASSERT_EQ(set_dword(svc, u"Start", 3), STATUS_SUCCESS);
    ASSERT_EQ(set_sz(svc, u"Group", u"SCSI"), STATUS_SUCCESS);
    // The size of the fields in front of the data, 12 bytes. For the four-byte "Start" a buffer of
    // 16 is enough, 15 overflows and 11 is too small even for the fixed part.
    constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct {
        const WCHAR* name;
        ULONG length;
        NTSTATUS status;
        ULONG needed;
    } cases[] = {
        {u"Start", fixed + 4, STATUS_SUCCESS, fixed + 4},
        {u"Start", fixed + 3, STATUS_BUFFER_OVERFLOW, fixed + 4},
        {u"Start", fixed - 1, STATUS_BUFFER_TOO_SMALL, fixed + 4},
        {u"Start", 0, STATUS_BUFFER_TOO_SMALL, fixed + 4},
        {u"Group", fixed + 10, STATUS_SUCCESS, fixed + 10},  // "SCSI" and its NUL in UTF-16
        {u"Group", fixed, STATUS_BUFFER_OVERFLOW, fixed + 10},
    };
    for (const auto& c : cases) {
        alignas(8) UCHAR buf[64];
        // The pattern makes bytes that the call left alone recognisable.
        std::memset(buf, 0xCC, sizeof buf);
        ULONG len = 0;
        Name n(c.name);
        // Length 0 goes with a null buffer, the way a driver asks for the size first.
        EXPECT_EQ(ZwQueryValueKey(svc, &n.us, KeyValuePartialInformation, c.length ? buf : nullptr, c.length, &len),
                  c.status);
        // The needed length is reported on failure too, so a caller can allocate that much and
        // repeat the query.
        EXPECT_EQ(len, c.needed);
        auto* info = (KEY_VALUE_PARTIAL_INFORMATION*)buf;
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            // Checked before info is used: with this status the record in buf was never filled in.
            EXPECT_EQ(buf[0], 0xCC);  // nothing written
            continue;
        }
        EXPECT_EQ(info->DataLength, c.needed - fixed);  // the whole length, even when cut
        if (c.status == STATUS_SUCCESS && info->Type == REG_DWORD) {
            EXPECT_EQ(*(ULONG*)info->Data, 3u);
        }
        if (c.status == STATUS_SUCCESS && info->Type == REG_SZ) {
            EXPECT_EQ(std::u16string((WCHAR*)info->Data), u"SCSI");
        }
        // With fixed + 3 there is room for three data bytes, yet the first of them must still hold
        // the pattern: data that does not fit is not copied in part.
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(buf[fixed], 0xCC);  // only the fixed part
        }
    }
    ULONG len = 0;
    Name missing(u"NoSuchValue");
    alignas(8) UCHAR buf[64];
    EXPECT_EQ(ZwQueryValueKey(svc, &missing.us, KeyValuePartialInformation, buf, sizeof buf, &len),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(svc);
}

TEST_F(RegistryTest, BasicAndFullInformationLayouts) {
    HANDLE svc = service();
    ASSERT_EQ(set_dword(svc, u"Abc", 0x11223344), STATUS_SUCCESS);
    alignas(8) UCHAR buf[128];
    ULONG len = 0;
    Name n(u"ABC");
    ASSERT_EQ(ZwQueryValueKey(svc, &n.us, KeyValueBasicInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* basic = (KEY_VALUE_BASIC_INFORMATION*)buf;
    // Twelve fixed bytes and three UTF-16 characters; no terminator is counted.
    EXPECT_EQ(len, 12u + 6u);
    EXPECT_EQ(basic->Type, REG_DWORD);
    // NameLength is in bytes and the name has no terminator to rely on, so the string is built
    // from half that length.
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Abc");  // the name as first written

    ASSERT_EQ(ZwQueryValueKey(svc, &n.us, KeyValueFullInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* full = (KEY_VALUE_FULL_INFORMATION*)buf;
    EXPECT_EQ(full->NameLength, 6u);
    EXPECT_EQ(full->DataLength, 4u);
    EXPECT_EQ(full->DataOffset, 28u);  // 20 + 6, aligned to 4
    // The data starts at 28 and takes 4 bytes, so the padding after the name is part of the
    // reported length.
    EXPECT_EQ(len, 32u);
    ULONG data;
    std::memcpy(&data, buf + full->DataOffset, 4);
    EXPECT_EQ(data, 0x11223344u);
    ZwClose(svc);
}

TEST_F(RegistryTest, EnumerationOrderAndItsEnd) {
    HANDLE svc = service(), sub = nullptr;
    for (const WCHAR* n : {u"vrc1", u"vrc0", u"Alpha"}) ASSERT_EQ(set_dword(svc, n, 1), STATUS_SUCCESS);
    // Values come back in the order they were set, not sorted: "Alpha" was written last and stays
    // last.
    const std::u16string want[] = {u"vrc1", u"vrc0", u"Alpha"};
    alignas(8) UCHAR buf[128];
    ULONG len = 0, i = 0;
    for (; ZwEnumerateValueKey(svc, i, KeyValueBasicInformation, buf, sizeof buf, &len) == STATUS_SUCCESS; ++i) {
        auto* b = (KEY_VALUE_BASIC_INFORMATION*)buf;
        // Stops the test before want is read past its end, should the enumeration return too many
        // values.
        ASSERT_LT(i, 3u);
        EXPECT_EQ(std::u16string(b->Name, b->NameLength / 2), want[i]);
    }
    // The loop ends at the first status other than success, so this shows that it did not end
    // early.
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(ZwEnumerateValueKey(svc, 3, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_NO_MORE_ENTRIES);

    for (const WCHAR* n : {u"vrcDevMap", u"Parameters", u"enum"}) {
        ASSERT_EQ(create(n, &sub, svc), STATUS_SUCCESS);
        ZwClose(sub);
    }
    // Subkeys are sorted without regard to case, unlike the values. They were created in another
    // order, and a plain character comparison would put "Parameters" before "enum".
    const std::u16string keys[] = {u"enum", u"Parameters", u"vrcDevMap"};
    for (ULONG k = 0; k < 3; ++k) {
        ASSERT_EQ(ZwEnumerateKey(svc, k, KeyBasicInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
        auto* b = (KEY_BASIC_INFORMATION*)buf;
        EXPECT_EQ(std::u16string(b->Name, b->NameLength / 2), keys[k]);
        EXPECT_GT(b->LastWriteTime.QuadPart, 116'444'736'000'000'000ll);
    }
    EXPECT_EQ(ZwEnumerateKey(svc, 3, KeyBasicInformation, buf, sizeof buf, &len), STATUS_NO_MORE_ENTRIES);
    ZwClose(svc);
}

TEST_F(RegistryTest, DataFormsAndRefusedData) {
    HANDLE svc = service();
    // The literal ends in an explicit NUL and the compiler adds one more, which gives the empty
    // string that closes a REG_MULTI_SZ. sizeof covers both, 44 bytes in all.
    const WCHAR multi[] = u"PCI\\VEN_1AED\0GenDisk\0";
    Name ids(u"HardwareID");
    ASSERT_EQ(ZwSetValueKey(svc, &ids.us, 0, REG_MULTI_SZ, (PVOID)multi, sizeof multi), STATUS_SUCCESS);
    ULONG64 q = 0x0102030405060708ull;
    Name big(u"Big");
    ASSERT_EQ(ZwSetValueKey(svc, &big.us, 0, REG_QWORD, &q, sizeof q), STATUS_SUCCESS);
    // Holds a zero and a non-text byte, so the length has to come from the call and not from a
    // terminator.
    const UCHAR blob[] = {0, 1, 0xFE};
    Name bin(u"Blob");
    ASSERT_EQ(ZwSetValueKey(svc, &bin.us, 0, REG_BINARY, (PVOID)blob, sizeof blob), STATUS_SUCCESS);
    nrvstore::RegistryStore store(root());
    nrvstore::RegValue v;
    const std::string key = "System\\CurrentControlSet\\Services\\nrvdrive";
    ASSERT_EQ(store.query_value(key, "HardwareID", &v), 0);
    EXPECT_EQ(v.strings, (std::vector<std::string>{"PCI\\VEN_1AED", "GenDisk"}));
    ASSERT_EQ(store.query_value(key, "Big", &v), 0);
    EXPECT_EQ(v.number, q);
    alignas(8) UCHAR buf[128];
    ULONG len = 0;
    ASSERT_EQ(ZwQueryValueKey(svc, &ids.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* info = (KEY_VALUE_PARTIAL_INFORMATION*)buf;
    // The store keeps the list as separate strings, so this checks that putting them together
    // again restores both terminators.
    ASSERT_EQ(info->DataLength, sizeof multi);
    EXPECT_EQ(std::memcmp(info->Data, multi, sizeof multi), 0);
    ASSERT_EQ(ZwQueryValueKey(svc, &bin.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(info->DataLength, 3u);
    EXPECT_EQ(info->Data[2], 0xFE);

    ULONG d = 1;
    Name n(u"Bad");
    // Four refusals with one reason each: a DWORD of 3 bytes, a type that is not accepted, UTF-16
    // text with an odd byte count, and a null pointer with a length of 4.
    EXPECT_EQ(ZwSetValueKey(svc, &n.us, 0, REG_DWORD, &d, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(svc, &n.us, 0, REG_NONE, &d, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(svc, &n.us, 0, REG_SZ, (PVOID)u"ab", 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(svc, &n.us, 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    // None of the refused calls may have left a value behind.
    EXPECT_EQ(ZwQueryValueKey(svc, &n.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(svc);
}

TEST_F(RegistryTest, DeletionAndDeletedKeys) {
    HANDLE svc = service(), map = nullptr, child = nullptr;
    ASSERT_EQ(create(u"vrcDevMap", &map, svc), STATUS_SUCCESS);
    ASSERT_EQ(create(u"Child", &child, map), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(map, u"0", 7), STATUS_SUCCESS);
    // The key still has a subkey, so it cannot go; the child has to be deleted first, as happens
    // below.
    EXPECT_EQ(ZwDeleteKey(map), STATUS_CANNOT_DELETE);
    Name zero(u"0");
    EXPECT_EQ(ZwDeleteValueKey(map, &zero.us), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(map, &zero.us), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(map), STATUS_SUCCESS);
    alignas(8) UCHAR buf[64];
    ULONG len = 0;
    // The handle outlives its key and answers STATUS_KEY_DELETED, while opening the same name
    // afresh gives STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(ZwQueryValueKey(map, &zero.us, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_KEY_DELETED);
    EXPECT_EQ(set_dword(map, u"1", 1), STATUS_KEY_DELETED);
    HANDLE again = nullptr;
    EXPECT_EQ(open(u"vrcDevMap", &again, KEY_READ, svc), STATUS_OBJECT_NAME_NOT_FOUND);
    // Handles to deleted keys still have to be closed, and that succeeds once. The second close of
    // svc is refused.
    for (HANDLE h : {child, map, svc}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(svc), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, VolatileKeysAndTheirChildren) {
    HANDLE svc = service(), vol = nullptr, sub = nullptr;
    ASSERT_EQ(create(u"Present", &vol, svc, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // Volatile keys lie in a tree of their own beside the lasting ones, which lets clear_volatile
    // drop them without touching the service key.
    EXPECT_TRUE(std::filesystem::exists(root() +
                                        "/registry-volatile/HKLM/System/CurrentControlSet/Services/nrvdrive/Present"));
    // A lasting key cannot hang below one that will vanish; the same parent accepts a volatile
    // child.
    EXPECT_EQ(create(u"Lasting", &sub, vol), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(create(u"Passing", &sub, vol, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(sub);
    ZwClose(vol);
    ASSERT_EQ(nrvstore::RegistryStore(root()).clear_volatile(), 0);
    EXPECT_EQ(open(u"Present", &vol, KEY_READ, svc), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(svc);
}

TEST_F(RegistryTest, NamesHandlesAndAccessThatAreRefused) {
    HANDLE h = nullptr;
    struct {
        const WCHAR* path;
        NTSTATUS status;
    } opens[] = {
        {u"\\Registry\\User\\S-1-5-18", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Registry\\MachineX", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"System", STATUS_OBJECT_NAME_INVALID},  // relative without a root key
        {u"\\Registry\\Machine\\System\\NoSuchKey", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\System\\\\Twice", STATUS_OBJECT_NAME_INVALID},
    };
    // "MachineX" shows that the root is matched as a whole component and not as a prefix, and the
    // doubled backslash that an empty component makes the name invalid.
    for (const auto& o : opens) EXPECT_EQ(open(o.path, &h), o.status);
    // Creation makes the last component only. "Missing" does not exist, so "Leaf" is refused
    // instead of building the path.
    EXPECT_EQ(create(u"\\Registry\\Machine\\System\\Missing\\Leaf", &h), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE svc = service();
    // A name with a leading backslash cannot be combined with a root key.
    EXPECT_EQ(open(u"\\Absolute", &h, KEY_READ, svc), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(u"Parameters", &h, KEY_READ, (HANDLE)0x1234), STATUS_INVALID_HANDLE);
    EXPECT_EQ(set_dword((HANDLE)0x1234, u"x", 1), STATUS_INVALID_HANDLE);

    HANDLE ro = nullptr;
    ASSERT_EQ(open(service_path, &ro, KEY_READ), STATUS_SUCCESS);
    // Rights belong to the handle, not the key: svc has the same key open with full access, yet
    // writes and deletion through ro are denied.
    EXPECT_EQ(set_dword(ro, u"x", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(ro), STATUS_ACCESS_DENIED);
    ZwClose(ro);
    ZwClose(svc);
}

TEST_F(RegistryTest, CallsAbovePassiveAreReportedAndStillServed) {
    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    // Opened before the level is raised, so the single report counted below comes from the write.
    HANDLE svc = service();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS st = set_dword(svc, u"Start", 3);
    // The status is kept and checked after lowering, so the close at the end also runs at the
    // original level.
    KeLowerIrql(old);
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    ZwClose(svc);
}

TEST_F(RegistryTest, HandleLeftOpenAtStopIsALeakReport) {
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    HANDLE svc = service();
    (void)svc;
    restart_kernel();
    // The reports survive the restart, so the leak found while the old kernel stopped can still be
    // read here.
    auto reports = faults();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stop_code, 0xC4u);
    // The report has to name the key, or a leaked handle could not be traced to its owner.
    EXPECT_NE(reports[0].detail.find("Services\\nrvdrive"), std::string::npos) << reports[0].detail;
    EXPECT_EQ(ZwClose(svc), STATUS_INVALID_HANDLE);  // the handle went with the old kernel
}
