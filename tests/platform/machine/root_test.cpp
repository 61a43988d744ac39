// The machine's root: the ownership and lock rules, the scenario file, the installed driver file, the
// registry keys written at boot (the first boot's seeds once), and the state cleared at each boot.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "machine_fixture.h"
#include "nrvstore/registry_store.h"

namespace fs = std::filesystem;
using json = nrvmachine::Json;

namespace {

const char* const service_key = "System\\CurrentControlSet\\Services\\nrvdrive";

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Moves a file's time by seconds, so "older" does not depend on the file system's clock resolution.
void shift_time(const std::string& path, int seconds) {
    const auto t = fs::last_write_time(path);
    fs::last_write_time(path, t + std::chrono::seconds(seconds));
}

class MachineRoot : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        image_ = root() + ".image";
        write_text(image_, "driver image, build 1");
    }
    void TearDown() override {
        MachineTest::TearDown();
        fs::remove(image_);
    }
    // Opens the machine without booting it, with the stand-in image as the build's driver.
    bool open_with(const json* scenario, std::string* error) {
        machine_ = std::make_unique<nrvmachine::Machine>();
        nrvmachine::BootOptions options;
        if (scenario) options.scenario = *scenario;
        options.driver_image = image_;
        return machine_->open(root(), options, error);
    }
    std::string installed() const { return root() + "/" + nrvmachine::installed_driver_path; }
    std::string image_;
};

}  // namespace

TEST_F(MachineRoot, RootIsCreatedPrivateAndLockedForOneMachine) {
    const std::string fresh = root() + "/fresh";
    nrvmachine::RootLock first, second;
    std::string error;
    ASSERT_TRUE(first.acquire(fresh, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((fresh + "/dev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(second.acquire(fresh, &error));
    EXPECT_NE(error.find("another machine"), std::string::npos) << error;
    first.release();
    EXPECT_TRUE(second.acquire(fresh, &error)) << error;
}

TEST_F(MachineRoot, OpenDevFolderIsMadePrivateAgain) {
    ASSERT_EQ(::mkdir((root() + "/dev").c_str(), 0755), 0);
    nrvmachine::RootLock lock;
    std::string error;
    ASSERT_TRUE(lock.acquire(root(), &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((root() + "/dev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MachineRoot, RootsThatAreNotTheCallersFolderAreRefused) {
    nrvmachine::RootLock lock;
    std::string error;
    write_text(root() + "/plain-file", "x");
    EXPECT_FALSE(lock.acquire(root() + "/plain-file", &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    EXPECT_FALSE(lock.acquire(root() + "/no/such/parent", &error));
    // A folder of another user: as root, make one; otherwise the system's own folders are not ours.
    std::string foreign = "/usr";
    if (::geteuid() == 0) {
        foreign = root() + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(lock.acquire(foreign, &error));
    EXPECT_NE(error.find("not owned by the caller"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(foreign + "/dev") && ::geteuid() != 0);
}

TEST_F(MachineRoot, ScenarioIsWrittenOnceGivenAndReadBackAfterwards) {
    std::string error;
    const json two_pipes = {{"cards", {{{"pipelines", 2}}}}};
    ASSERT_TRUE(open_with(&two_pipes, &error)) << error;
    EXPECT_EQ(json::parse(read_text(root() + "/machine.json")), two_pipes);
    machine_.reset();
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(machine().scenario().cards[0].config.pipelines, 2u);
    machine_.reset();
    // A refused scenario names the file and the key.
    write_text(root() + "/machine.json", R"({"cards": [{"pipelines": 3}]})");
    EXPECT_FALSE(open_with(nullptr, &error));
    EXPECT_NE(error.find("machine.json"), std::string::npos) << error;
    EXPECT_NE(error.find("/cards/0/pipelines"), std::string::npos) << error;
    // The lock is given back when the open fails.
    nrvmachine::RootLock lock;
    EXPECT_TRUE(lock.acquire(root(), &error)) << error;
}

// A machine.json that is no scenario file is refused with the file and the reason, at once: a FIFO does not
// block the boot, a device or a huge file does not fill the memory, a number out of range does not abort.
TEST_F(MachineRoot, AScenarioFileTheMachineCannotTakeIsRefusedNamingIt) {
    const std::string path = root() + "/machine.json";
    const struct {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"a device", [&] { fs::create_symlink("/dev/null", path); }, "is not a regular file"},
        {"larger than a scenario",
         [&] { write_text(path, std::string(nrvmachine::max_scenario_bytes, ' ') + "{}"); }, "is larger than"},
        {"a number out of range", [&] { write_text(path, R"({"machine": {"seed": 1e400}})"); }, "is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        c.make();
        std::atomic<bool> done{false};
        bool opened = true;
        std::string error;
        std::thread opener([&] {
            opened = open_with(nullptr, &error);
            done = true;
        });
        bool waited = false;
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            waited = true;
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // ends a read stuck on the FIFO
            if (writer >= 0) ::close(writer);
        }
        opener.join();
        machine_.reset();
        EXPECT_FALSE(waited) << "the open waited on the file";
        EXPECT_FALSE(opened);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST_F(MachineRoot, FreshRootGetsTheDefaultScenario) {
    std::string error;
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(json::parse(read_text(root() + "/machine.json")),
              json::parse(read_text(nrvmachine::build_default_scenario())));
}

TEST_F(MachineRoot, DriverFileIsInstalledWhenMissingOrOlder) {
    std::string error;
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(read_text(installed()), "driver image, build 1");
    machine_.reset();

    // An installed file newer than the image stays.
    write_text(installed(), "driver image, patched here");
    shift_time(installed(), 60);
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(read_text(installed()), "driver image, patched here");
    machine_.reset();

    // A newer build replaces it.
    write_text(image_, "driver image, build 2");
    shift_time(image_, 120);
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(read_text(installed()), "driver image, build 2");
    machine_.reset();

    // No image anywhere: nothing to boot.
    fs::remove(installed());
    fs::remove(image_);
    EXPECT_FALSE(open_with(nullptr, &error));
    EXPECT_NE(error.find("driver image"), std::string::npos) << error;
}

TEST_F(MachineRoot, RegistryKeysAreWrittenAndFirstBootSeedsOnlyOnce) {
    json scenario = {{"driver", {{"parameters", {{"WIN_LOG_VERBOSE", 1}}}}},
                     {"registry", {{"Software\\Seeded", {{"Value", "first"}}}}}};
    std::string error;
    ASSERT_TRUE(open_with(&scenario, &error)) << error;
    EXPECT_TRUE(machine().first_boot());
    machine_.reset();

    nrvstore::RegistryStore store(root());
    nrvstore::RegValue v;
    ASSERT_EQ(store.query_value(service_key, "ImagePath", &v), 0);
    EXPECT_EQ(v.text, "\\SystemRoot\\System32\\drivers\\quarneta_hxl.sys");
    ASSERT_EQ(store.query_value(service_key, "Start", &v), 0);
    EXPECT_EQ(v.number, 3u);
    ASSERT_EQ(store.query_value("System\\CurrentControlSet\\Services\\EventLog\\System\\nrvdrive", "TypesSupported", &v), 0);
    EXPECT_EQ(v.number, 7u);
    std::vector<std::string> devices;
    ASSERT_EQ(store.list_subkeys("System\\CurrentControlSet\\Enum\\PCI", &devices), 0);
    EXPECT_NE(std::find(devices.begin(), devices.end(), "VEN_1AED&DEV_3001&SUBSYS_30011AED&REV_00"), devices.end());
    ASSERT_EQ(store.query_value(std::string(service_key) + "\\Parameters", "WIN_LOG_VERBOSE", &v), 0);
    EXPECT_EQ(v.number, 1u);

    // What the system changed since is kept: the seeds belong to the first boot only.
    ASSERT_EQ(store.set_value(std::string(service_key) + "\\Parameters", nrvstore::RegValue::dword("WIN_LOG_VERBOSE", 0)), 0);
    ASSERT_EQ(store.delete_value("Software\\Seeded", "Value"), 0);
    scenario["driver"]["parameters"]["WIN_LOG_VERBOSE"] = 2;
    ASSERT_TRUE(open_with(&scenario, &error)) << error;
    EXPECT_FALSE(machine().first_boot());
    ASSERT_EQ(store.query_value(std::string(service_key) + "\\Parameters", "WIN_LOG_VERBOSE", &v), 0);
    EXPECT_EQ(v.number, 0u);
    EXPECT_EQ(store.query_value("Software\\Seeded", "Value", &v), -ENODATA);
}

// A values file of a key the machine writes at boot that does not parse is kept aside, named in a message,
// and the key written again; the boot goes on, and the next one is quiet.
TEST_F(MachineRoot, ADamagedValuesFileOfAMachineKeyIsKeptAsideAndTheKeyWrittenAgain) {
    std::string error;
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    machine_.reset();
    nrvstore::RegistryStore store(root());
    const std::string source_key = "System\\CurrentControlSet\\Services\\EventLog\\System\\nrvdrive";
    const struct {
        std::string key, value;
    } cases[] = {{service_key, "ImagePath"}, {source_key, "TypesSupported"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string file = store.values_path(c.key);
        ASSERT_FALSE(file.empty());
        const std::string damaged = "{\"name\": \"cut short\", \"values\": [";
        write_text(file, damaged);
        testing::internal::CaptureStderr();
        const bool opened = open_with(nullptr, &error);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << error;
        machine_.reset();
        EXPECT_NE(said.find(file + " does not parse"), std::string::npos) << said;
        EXPECT_NE(said.find(file + ".refused"), std::string::npos) << said;
        EXPECT_EQ(read_text(file + ".refused"), damaged);
        nrvstore::RegValue v;
        EXPECT_EQ(store.query_value(c.key, c.value, &v), 0);

        testing::internal::CaptureStderr();
        ASSERT_TRUE(open_with(nullptr, &error)) << error;
        machine_.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(MachineRoot, BootClearsVolatileKeysAndStaleSockets) {
    std::string error;
    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    machine_.reset();
    nrvstore::RegistryStore store(root());
    nrvstore::RegKeyInfo info;
    bool created = false;
    ASSERT_EQ(store.create_key("System\\Volatile\\Mark", true, &info, &created), 0);

    const std::string socket_path = root() + "/dev/vrc0";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    ::close(fd);
    write_text(root() + "/dev/notes", "not a socket");

    ASSERT_TRUE(open_with(nullptr, &error)) << error;
    EXPECT_EQ(store.open_key("System\\Volatile\\Mark", &info), -ENOENT);
    EXPECT_FALSE(fs::exists(socket_path));
    EXPECT_TRUE(fs::exists(root() + "/dev/notes"));
}
