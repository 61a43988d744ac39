// The file-backed registry store: value round trips, name rules, order, deletion, volatile keys,
// the on-disk form and writers in several processes and threads.
#include "nrvstore/registry_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "store_root.h"

using nrvstore::RegistryStore;
using nrvstore::RegKeyInfo;
using nrvstore::RegValue;
namespace fs = std::filesystem;

// Each test drives the store through its public calls on a key made in SetUp, then checks the
// answers and, in several tests, the files those calls left under the private root. Failures come
// back as negative errno values, so 0 is success. The tests of concurrency, shared ownership and
// planted links open further RegistryStore objects on the same folders, so what one of them sees
// of another's work comes through the file system.
class RegistryStoreTest : public StoreRoot {
protected:
    // The base SetUp must run first: root() is empty until it has made the temporary folder.
    // Creating the nested key also makes System and System\Services, which later tests use as keys
    // in their own right.
    void SetUp() override {
        StoreRoot::SetUp();
        store = std::make_unique<RegistryStore>(root());
        ASSERT_EQ(store->create_key("System\\Services\\nrvdrive", false, nullptr, nullptr), 0);
    }
    // Destroyed with the fixture, which is after TearDown has already removed the root folder.
    std::unique_ptr<RegistryStore> store;
    const std::string key = "System\\Services\\nrvdrive";
};

// All values are written before the first is read back, so a write that damages an earlier value
// shows up too.
TEST_F(RegistryStoreTest, EveryValueTypeRoundTrips) {
    std::vector<uint8_t> all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back((uint8_t)i);
    // The edges of each type: two-byte and four-byte UTF-8, an empty string inside a list (which
    // must not end it), a list of none, and a qword above the signed 64-bit range, which would
    // also lose its low bits if it were kept as a double.
    const std::vector<RegValue> cases = {
        RegValue::sz("text", "Quarneta \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"),
        RegValue::sz("empty", ""),
        RegValue::sz("path", "%SystemRoot%\\System32", nrvstore::reg_expand_sz),
        RegValue::multi_sz("multi", {"PCI\\VEN_1AED", "", "third"}),
        RegValue::multi_sz("no strings", {}),
        RegValue::dword("dword", 0xFFFFFFFFu),
        RegValue::qword("qword", 0xFEDCBA9876543210ull),
        RegValue::binary("binary", all_bytes),
        RegValue::binary("", {}),  // the default value
    };
    for (const auto& v : cases) ASSERT_EQ(store->set_value(key, v), 0) << v.name;
    for (const auto& v : cases) {
        RegValue got;
        ASSERT_EQ(store->query_value(key, v.name, &got), 0) << v.name;
        EXPECT_EQ(got, v) << v.name;
    }
}

// Pins the file format itself, since a round trip alone would still pass if writer and reader
// changed together.
TEST_F(RegistryStoreTest, OnDiskFormIsTypesByNumberAndDataAsText) {
    ASSERT_EQ(store->set_value(key, RegValue::sz("ImagePath", "a")), 0);
    ASSERT_EQ(store->set_value(key, RegValue::dword("Start", 3)), 0);
    ASSERT_EQ(store->set_value(key, RegValue::binary("Blob", {0x0A, 0xFF})), 0);
    ASSERT_EQ(store->set_value(key, RegValue::multi_sz("Ids", {"x", "y"})), 0);
    // Each part of the key path is one folder below registry/HKLM, and the key's values share one
    // values.json.
    std::ifstream in(root() + "/registry/HKLM/System/Services/nrvdrive/values.json");
    auto j = nlohmann::json::parse(in);
    EXPECT_EQ(j["name"], "nrvdrive");
    ASSERT_EQ(j["values"].size(), 4u);
    // Nested pairs whose first item is a string make a JSON object here. The outer parentheses
    // keep the macro from splitting the initializer at its commas.
    EXPECT_EQ(j["values"][0], (nlohmann::json{{"name", "ImagePath"}, {"type", 1}, {"data", "a"}}));
    EXPECT_EQ(j["values"][1]["type"], 4);
    EXPECT_EQ(j["values"][1]["data"], 3);
    // Two lowercase hex digits per byte with the leading zero kept: 0x0A, 0xFF gives 0aff.
    EXPECT_EQ(j["values"][2]["data"], "0aff");
    // Plain strings, unlike pairs, make a JSON array, so this expects a list of two items.
    EXPECT_EQ(j["values"][3]["data"], (nlohmann::json{"x", "y"}));
}

// Lookup ignores case, but what is reported is the spelling from the first creation, for the whole
// path and not just the last part.
TEST_F(RegistryStoreTest, NamesAreFoundCaseInsensitivelyAndKeepTheirFirstSpelling) {
    RegKeyInfo info;
    ASSERT_EQ(store->open_key("SYSTEM\\services\\NRVDRIVE", &info), 0);
    EXPECT_EQ(info.path, key);
    EXPECT_EQ(info.name, "nrvdrive");

    bool created = true;
    ASSERT_EQ(store->create_key("system\\SERVICES\\NrvDrive\\Parameters", false, &info, &created), 0);
    EXPECT_TRUE(created);
    // Creating a key that exists succeeds and reports it through created, which must go from true
    // to false here.
    ASSERT_EQ(store->create_key("System\\Services\\nrvdrive\\PARAMETERS", false, &info, &created), 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(info.path, "System\\Services\\nrvdrive\\Parameters");

    ASSERT_EQ(store->set_value(key, RegValue::dword("BoardNumber", 1)), 0);
    // Same name but for case, so this replaces the data and adds no second value: one entry
    // remains, named BoardNumber and holding 2.
    ASSERT_EQ(store->set_value(key, RegValue::dword("BOARDNUMBER", 2)), 0);
    std::vector<RegValue> values;
    ASSERT_EQ(store->list_values(key, &values), 0);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "BoardNumber");
    EXPECT_EQ(values[0].number, 2u);
}

// A key name may hold characters that a folder name can't, or that would clash with the store's
// own files. Escaping the percent sign as well keeps the mapping reversible: the name %2F becomes
// %252F, so it can't be confused with an escaped slash.
TEST_F(RegistryStoreTest, AwkwardKeyNamesGetSafeFolders) {
    struct Case {
        std::string name, folder;
    } cases[] = {
        {"VEN_1AED/DEV_1005%x", "VEN_1AED%2FDEV_1005%25x"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"Values.JSON", "Values%2EJSON"},
        {"%2F", "%252F"},
    };
    // The leading dot is escaped so that .. can't climb to the parent folder, and the dot in
    // Values.JSON because that name matches values.json when case is ignored.
    for (const auto& c : cases) {
        ASSERT_EQ(store->create_key(key + "\\" + c.name, false, nullptr, nullptr), 0) << c.name;
        EXPECT_TRUE(fs::is_directory(root() + "/registry/HKLM/System/Services/nrvdrive/" + c.folder)) << c.name;
        EXPECT_EQ(nrvstore::reg_unescape_name(c.folder), c.name);
        ASSERT_EQ(store->set_value(key + "\\" + c.name, RegValue::dword("v", 7)), 0) << c.name;
    }
    std::vector<std::string> subkeys;
    ASSERT_EQ(store->list_subkeys(key, &subkeys), 0);
    // Listing gives back the unescaped names. Ignoring case, the percent sign sorts before the
    // dot, and Values before VEN because a comes before e.
    EXPECT_EQ(subkeys, (std::vector<std::string>{"%2F", "..", ".hidden", "Values.JSON", "VEN_1AED/DEV_1005%x"}));
    // The key's own values file is untouched by a subkey of that name.
    std::vector<RegValue> values;
    EXPECT_EQ(store->list_values(key, &values), 0);
    EXPECT_TRUE(values.empty());
}

TEST_F(RegistryStoreTest, ValuesKeepCreationOrderAndSubkeysSortIgnoringCase) {
    for (const char* n : {"zeta", "Alpha", "mid"}) ASSERT_EQ(store->set_value(key, RegValue::dword(n, 1)), 0);
    // Replacing keeps the place in the list and the spelling Alpha, even though the type changes
    // from dword to string.
    ASSERT_EQ(store->set_value(key, RegValue::sz("alpha", "replaced")), 0);
    ASSERT_EQ(store->delete_value(key, "ZETA"), 0);
    // A deleted name that is set again goes to the end: zeta, Alpha, mid becomes Alpha, mid, and
    // then Alpha, mid, zeta.
    ASSERT_EQ(store->set_value(key, RegValue::dword("zeta", 2)), 0);
    std::vector<RegValue> values;
    ASSERT_EQ(store->list_values(key, &values), 0);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "Alpha");
    EXPECT_EQ(values[0].text, "replaced");
    EXPECT_EQ(values[1].name, "mid");
    EXPECT_EQ(values[2].name, "zeta");

    for (const char* n : {"beta", "Gamma", "alpha", "Delta"})
        ASSERT_EQ(store->create_key(key + "\\" + n, false, nullptr, nullptr), 0);
    std::vector<std::string> subkeys;
    ASSERT_EQ(store->list_subkeys(key, &subkeys), 0);
    // A plain byte comparison would put Delta and Gamma ahead of the lowercase names.
    EXPECT_EQ(subkeys, (std::vector<std::string>{"alpha", "beta", "Delta", "Gamma"}));
}

TEST_F(RegistryStoreTest, DeletionAndMissingThings) {
    ASSERT_EQ(store->create_key(key + "\\Parameters", false, nullptr, nullptr), 0);
    // Deletion is not recursive: the subkey has to go first, and the refused call leaves both keys
    // in place.
    EXPECT_EQ(store->delete_key(key), -ENOTEMPTY);
    // The empty path stands for the top of the tree, which can't be deleted.
    EXPECT_EQ(store->delete_key(""), -EINVAL);
    EXPECT_EQ(store->delete_key(key + "\\Parameters"), 0);
    EXPECT_EQ(store->open_key(key + "\\Parameters", nullptr), -ENOENT);
    EXPECT_EQ(store->delete_key(key), 0);
    EXPECT_EQ(store->open_key(key, nullptr), -ENOENT);
    EXPECT_EQ(store->delete_key(key), -ENOENT);

    // Two kinds of missing: -ENODATA when the key exists but the value doesn't, -ENOENT when the
    // key itself is absent. Setting a value doesn't create its key.
    EXPECT_EQ(store->query_value("System", "nothing", nullptr), -ENODATA);
    EXPECT_EQ(store->delete_value("System", "nothing"), -ENODATA);
    EXPECT_EQ(store->query_value("No\\Such", "x", nullptr), -ENOENT);
    EXPECT_EQ(store->set_value("No\\Such", RegValue::dword("x", 1)), -ENOENT);
}

TEST_F(RegistryStoreTest, BadNamesAndTypesAreRefused) {
    // An empty part is refused both in the middle of a path and after a trailing separator.
    EXPECT_EQ(store->create_key("System\\\\Twice", false, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(store->create_key("System\\", false, nullptr, nullptr), -EINVAL);
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // stop at Sys and be a valid name.
    EXPECT_EQ(store->create_key(std::string("Sys\0tem", 7), false, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(store->create_key("System\\" + std::string(256, 'k'), false, nullptr, nullptr), -EINVAL);
    // The limit is on one part, not the path: 255 characters pass although the whole path is 262
    // long.
    EXPECT_EQ(store->create_key("System\\" + std::string(255, 'k'), false, nullptr, nullptr), 0);
    RegValue none = RegValue::binary("none", {});
    none.type = 0;
    EXPECT_EQ(store->set_value(key, none), -EINVAL);
}

TEST_F(RegistryStoreTest, CorruptValuesFileIsAnErrorNotACrashAndCanBeSetAside) {
    const std::string file = root() + "/registry/HKLM/System/Services/nrvdrive/values.json";
    EXPECT_EQ(store->values_path(key), file);
    // Starts non-empty to show that a sound file makes the call clear it, not just leave it alone.
    std::string aside = "x";
    EXPECT_EQ(store->set_aside_damaged(key, &aside), 0);  // a sound file stays
    EXPECT_EQ(aside, "");
    // JSON cut off in the middle of a name. The temporary stream closes at the end of the
    // statement, so the text is on disk before the next call reads it.
    std::ofstream(file) << "{\"name\": \"nrvdrive\", \"val";
    std::vector<RegValue> values;
    EXPECT_EQ(store->list_values(key, &values), -EIO);
    // Writing fails too, so the damaged content isn't silently replaced by a file holding only the
    // new value.
    EXPECT_EQ(store->set_value(key, RegValue::dword("x", 1)), -EIO);
    ASSERT_EQ(store->set_aside_damaged(key, &aside), 0);
    EXPECT_EQ(aside, file + ".refused");
    // Once the file is set aside the key still exists, reads as having no values and takes writes
    // again.
    EXPECT_EQ(store->list_values(key, &values), 0);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(store->set_value(key, RegValue::dword("x", 1)), 0);
    EXPECT_EQ(store->set_aside_damaged("System\\Missing", &aside), -ENOENT);
}

TEST_F(RegistryStoreTest, VolatileKeysLiveInTheirOwnTreeAndClear) {
    RegKeyInfo info;
    ASSERT_EQ(store->create_key("System\\Enum\\PCI\\Present", true, &info, nullptr), 0);
    EXPECT_TRUE(info.is_volatile);
    EXPECT_TRUE(fs::is_regular_file(root() + "/registry-volatile/HKLM/System/Enum/PCI/Present/values.json"));
    // The missing parents of a volatile key are made in the volatile tree as well, so nothing is
    // left of them in the persistent one.
    EXPECT_FALSE(fs::exists(root() + "/registry/HKLM/System/Enum"));
    ASSERT_EQ(store->set_value("system\\enum\\pci\\present", RegValue::dword("Mark", 1)), 0);
    // A persistent key can't sit under a volatile one, whose removal by clear_volatile would leave
    // it without a parent.
    EXPECT_EQ(store->create_key("System\\Enum\\PCI\\Present\\Child", false, nullptr, nullptr), -EINVAL);
    ASSERT_EQ(store->create_key("System\\Enum\\PCI\\Present\\Child", true, nullptr, nullptr), 0);

    // A volatile key under a persistent one is one of its subkeys.
    ASSERT_EQ(store->create_key(key + "\\Marks", true, nullptr, nullptr), 0);
    std::vector<std::string> subkeys;
    ASSERT_EQ(store->list_subkeys(key, &subkeys), 0);
    EXPECT_EQ(subkeys, std::vector<std::string>{"Marks"});
    // A volatile subkey counts as a child here, so it blocks deletion of its persistent parent.
    EXPECT_EQ(store->delete_key(key), -ENOTEMPTY);

    ASSERT_EQ(store->clear_volatile(), 0);
    EXPECT_EQ(store->open_key("System\\Enum\\PCI\\Present", nullptr), -ENOENT);
    EXPECT_EQ(store->open_key(key + "\\Marks", nullptr), -ENOENT);
    EXPECT_EQ(store->open_key(key, nullptr), 0);
}

TEST_F(RegistryStoreTest, ConcurrentWritersInProcessesAndThreadsLoseNothing) {
    constexpr int writers_per_process = 2, processes = 3, values_each = 40;
    // Each writer opens its own store, so writers can't coordinate through a shared object. Value
    // names are unique per writer, while i % 5 makes each of its five subkeys eight times, and the
    // repeats must succeed as well.
    auto write_values = [&](int writer) {
        RegistryStore s(root());
        for (int i = 0; i < values_each; ++i) {
            std::string n = "w" + std::to_string(writer) + "_" + std::to_string(i);
            if (s.set_value(key, RegValue::dword(n, (uint32_t)i)) != 0) return false;
            if (s.create_key(key + "\\k" + std::to_string(writer) + "_" + std::to_string(i % 5), false, nullptr,
                             nullptr) != 0)
                return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    // The parent is process 0 with writers 0 and 1; the children take 2 and 3, then 4 and 5.
    // Forking comes before the parent starts its threads, because only the forking thread exists
    // in a child.
    for (int p = 1; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to end inside this branch: running on, it would fork children of its own
        // and reach TearDown, which deletes the root the others are still writing to.
        if (pid == 0) {
            bool ok = true;
            std::vector<std::thread> ts;
            std::atomic<bool> all{true};
            for (int t = 0; t < writers_per_process; ++t)
                ts.emplace_back([&, t] { all = write_values(p * writers_per_process + t) && all; });
            for (auto& t : ts) t.join();
            ok = all;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> ts;
    std::atomic<bool> all{true};
    for (int t = 0; t < writers_per_process; ++t) ts.emplace_back([&, t] { all = write_values(t) && all; });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(all);
    // Every child must have finished before the values are counted.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<RegValue> values;
    ASSERT_EQ(store->list_values(key, &values), 0);
    // 3 processes x 2 writers x 40 values = 240; a smaller count means one writer overwrote
    // another's update. The subkeys come to 3 x 2 x 5 = 30.
    EXPECT_EQ(values.size(), (size_t)(processes * writers_per_process * values_each));
    std::vector<std::string> subkeys;
    ASSERT_EQ(store->list_subkeys(key, &subkeys), 0);
    EXPECT_EQ(subkeys.size(), (size_t)(processes * writers_per_process * 5));
}

// Root and the machine's owner both administer a machine: whichever of them made the lock, the key
// folders and the values files, and whatever its umask, the other still reads and writes the registry.
TEST_F(RegistryStoreTest, RootAndTheMachineOwnerShareTheStore) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the machine's owner";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t owner = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    // Runs in a child process, because a root process that has called setuid to another user can't
    // switch back.
    auto as_owner = [&](const std::function<bool()>& fn) { return run_as_user(owner, group, fn); };
    // Opens a new store for each check, so the answer comes from the files and not from an earlier
    // object.
    auto holds = [](const std::string& r, const char* name, uint32_t want) {
        RegValue v;
        return RegistryStore(r).query_value("K", name, &v) == 0 && v.number == want;
    };
    auto sets = [](const std::string& r, const char* name, uint32_t value) {
        return RegistryStore(r).set_value("K", RegValue::dword(name, value)) == 0;
    };
    // mkdtemp makes the root with mode 0700, so the owner couldn't even reach the machine folders
    // below it without this.
    ASSERT_EQ(::chown(root().c_str(), owner, group), 0);
    const std::string first = root() + "/first", second = root() + "/second";
    for (const std::string& machine : {first, second}) {
        ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
        ASSERT_EQ(::chown(machine.c_str(), owner, group), 0);
    }
    // Strips the group and other bits from what root creates, the hardest case for sharing. The
    // umask belongs to the whole process, so it is put back at the end.
    const mode_t umask_before = ::umask(077);

    // Root first: it makes the lock, the key's folders and its values.
    ASSERT_EQ(RegistryStore(first).create_key("K", false, nullptr, nullptr), 0);
    ASSERT_TRUE(sets(first, "A", 1));
    EXPECT_TRUE(as_owner([&] {
        return holds(first, "A", 1) && sets(first, "A", 2) &&
               RegistryStore(first).create_key("K\\Sub", false, nullptr, nullptr) == 0;
    }));
    // The child's memory is gone with it, so root can see the 2 only through the values file.
    EXPECT_TRUE(holds(first, "A", 2));
    // The lock is open to both, and to no one else: its folder is the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat((first + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, owner);

    // The owner first; root then replaces a values file in the owner's folder.
    ASSERT_TRUE(as_owner([&] { return RegistryStore(second).create_key("K", false, nullptr, nullptr) == 0; }));
    EXPECT_TRUE(sets(second, "B", 3));
    EXPECT_TRUE(as_owner([&] { return holds(second, "B", 3) && sets(second, "B", 4); }));
    EXPECT_TRUE(holds(second, "B", 4));
    ::umask(umask_before);
}

// What the machine's owner may plant in the root: a link, or a second name of another file, in place of
// the lock, a key folder, a values file or the trees. Root's store follows none of them: the request
// fails and the file or folder elsewhere is left exactly as it was.
TEST_F(RegistryStoreTest, LinksPlantedInTheRootAreNotFollowed) {
    // Next to the root, not in it, so clearing the root for each case leaves it alone. TearDown
    // doesn't cover it either, hence the removal at the end.
    const std::string outside = root() + ".outside";
    struct Case {
        const char* what;
        std::string planted;  // replaced by the plant
        bool hard;            // a second name instead of a link
        bool folder;          // what the plant leads to
        std::string key;      // a key whose writing reaches the plant
    };
    const std::vector<Case> cases = {
        {"the lock a link", root() + "/lock/registry", false, false, "System\\Services"},
        {"the lock a second name", root() + "/lock/registry", true, false, "System\\Services"},
        {"the lock folder a link", root() + "/lock", false, true, "System\\Services"},
        {"a key folder a link", root() + "/registry/HKLM/System/Planted", false, true, "System\\Planted"},
        {"a values file a link", root() + "/registry/HKLM/System/Services/values.json", false, false,
         "System\\Services"},
        {"the tree a link", root() + "/registry", false, true, "System\\Services"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        fs::create_directories(outside + "/folder");
        const std::string victim = outside + "/file";
        // The victim is itself a well-formed values file, so a store that followed the plant
        // couldn't fail merely because the content didn't parse.
        std::ofstream(victim) << "{\"name\": \"secret\", \"values\": []}\n";
        // An exact mode, so that any widening of access through the plant, as for a lock shared
        // between users, is caught below.
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        // Clears the previous case's plant; remove_all deletes a link itself and not what it
        // points to.
        fs::remove_all(root());
        fs::create_directories(root());
        RegistryStore s(root());
        // Lays out the real lock, folders and values file first, so the folder that receives the
        // plant exists and the store has already worked there once.
        ASSERT_EQ(s.create_key("System\\Services", false, nullptr, nullptr), 0);
        fs::remove_all(c.planted);
        if (c.hard) {
            fs::create_hard_link(victim, c.planted);
        } else {
            fs::create_symlink(c.folder ? outside + "/folder" : victim, c.planted);
        }
        // Any error will do, as the plants are refused at different stages.
        EXPECT_NE(s.set_value(c.key, RegValue::dword("x", 1)), 0);
        (void)s.create_key(c.key + "\\Below", false, nullptr, nullptr);  // whatever it answers, nothing outside
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"name\": \"secret\", \"values\": []}\n");
        // For the folder plants this is the main check: no lock, key folder or values file may
        // have been made behind the link.
        EXPECT_TRUE(fs::is_empty(outside + "/folder"));
    }
    fs::remove_all(outside);
}
