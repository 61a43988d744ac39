// The event store: numbering, every field kept, the two logs apart, a torn line, concurrent writers,
// the log shared by root and the machine's owner.
#include "nrvstore/event_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "store_root.h"

using nrvstore::EventKind;
using nrvstore::EventLogName;
using nrvstore::EventRecord;
using nrvstore::EventStore;

namespace {

EventRecord full_record() {
    EventRecord r;
    r.time_created = 133'500'000'123'456'789ull;
    r.provider = "NorvanEventDriver";
    const uint8_t d4[8] = {0x8A, 0xBC, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFE};
    r.provider_guid = nrvstore::guid_text(0x1234ABCD, 0x0102, 0xA0B0, d4);
    r.event_id = 5;
    r.qualifiers = 0x6007;
    r.level = 3;
    r.task = 2;
    r.opcode = 11;
    r.keywords = 0x8000000000000000ull;
    r.channel = 8;
    r.computer = "NRVSIM";
    r.strings = {"vrc0: attach \"done\"\n", "", "\xC3\xA9"};
    r.data = {0x00, 0x7F, 0x80, 0xFF};
    r.kind = EventKind::errorlog;
    return r;
}

}  // namespace

class EventStoreTest : public StoreRoot {
protected:
    // The bytes one full_record() takes in a log.
    uintmax_t to_line_size() {
        const std::string other = root() + "/measure";
        EventRecord r = full_record();
        EXPECT_EQ(EventStore(other).append(EventLogName::system, &r), 0);
        return std::filesystem::file_size(EventStore(other).path(EventLogName::system));
    }
};

TEST_F(EventStoreTest, RecordsAreNumberedAndKeepEveryField) {
    EventStore store(root());
    for (uint64_t n = 1; n <= 3; ++n) {
        EventRecord r = full_record();
        r.event_id = (uint32_t)n;
        ASSERT_EQ(store.append(EventLogName::system, &r), 0);
        EXPECT_EQ(r.record_number, n);
    }
    std::vector<EventRecord> got;
    ASSERT_EQ(store.read(EventLogName::system, &got), 0);
    ASSERT_EQ(got.size(), 3u);
    EventRecord want = full_record();
    want.record_number = 2;
    want.event_id = 2;
    EXPECT_EQ(got[1], want);
    EXPECT_EQ(got[0].provider_guid, "{1234ABCD-0102-A0B0-8ABC-0102030405FE}");
    EXPECT_EQ(got[2].record_number, 3u);
}

TEST_F(EventStoreTest, LogsAreSeparateFilesWithTheirOwnNumbers) {
    EventStore store(root());
    EventRecord a = full_record(), b = full_record(), c = full_record();
    ASSERT_EQ(store.append(EventLogName::system, &a), 0);
    ASSERT_EQ(store.append(EventLogName::system, &b), 0);
    ASSERT_EQ(store.append(EventLogName::application, &c), 0);
    EXPECT_EQ(c.record_number, 1u);
    EXPECT_EQ(store.path(EventLogName::application), root() + "/eventlog/Application.jsonl");
    std::vector<EventRecord> got;
    ASSERT_EQ(store.read(EventLogName::application, &got), 0);
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(EventStoreTest, MissingLogReadsEmpty) {
    std::vector<EventRecord> got{full_record()};
    EXPECT_EQ(EventStore(root()).read(EventLogName::system, &got), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(EventStoreTest, LineCutShortIsSkippedAndNumberingGoesOn) {
    EventStore store(root());
    EventRecord r = full_record();
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    std::ofstream(store.path(EventLogName::system), std::ios::app) << "{\"record\": 2, \"time_cre";
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 2u);
    std::vector<EventRecord> got;
    ASSERT_EQ(store.read(EventLogName::system, &got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].record_number, 2u);
}

// 2 MB of damaged lines after the last record: the first append passes over each of them once, later
// appends read nothing, and a line another writer added is the only one read.
TEST_F(EventStoreTest, ADamagedTailIsPassedOverOnceAndOnlyWhatOthersAddIsRead) {
    constexpr uint64_t damaged = 1u << 20;
    EventStore store(root());
    EventRecord r = full_record();
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    {
        std::ofstream out(store.path(EventLogName::system), std::ios::app | std::ios::binary);
        std::string lines;
        for (uint64_t i = 0; i < damaged; ++i) lines += "x\n";
        out << lines;
    }
    uint64_t before = store.lines_examined();
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 2u);
    EXPECT_LE(store.lines_examined() - before, damaged + 1);

    before = store.lines_examined();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 102u);
    EXPECT_EQ(store.lines_examined() - before, 0u);

    EventStore other(root());  // another writer, as another process would be
    ASSERT_EQ(other.append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 103u);
    before = store.lines_examined();
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 104u);
    EXPECT_EQ(store.lines_examined() - before, 1u);

    std::vector<EventRecord> got;
    ASSERT_EQ(store.read(EventLogName::system, &got), 0);
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(got.back().record_number, 104u);
}

// A log whose last record carries the largest number takes no more records: numbers never wrap to 0.
// A number that is not a whole one in range makes its line damaged.
TEST_F(EventStoreTest, NumbersDoNotWrapAndOddNumbersAreDamage) {
    EventStore store(root());
    EventRecord r = full_record();
    ASSERT_EQ(store.append(EventLogName::system, &r), 0);
    const std::string path = store.path(EventLogName::system);
    std::string line;
    {
        std::ifstream in(path);
        std::getline(in, line);
    }
    auto numbered = [&](const std::string& number) {
        std::string l = line;
        l.replace(l.find("\"record\":1"), std::string("\"record\":1").size(), "\"record\":" + number);
        return l + "\n";
    };
    struct Case {
        const char* number;
        int rc;
        uint64_t next;
    } const cases[] = {
        {"18446744073709551614", 0, 18446744073709551615ull},
        {"18446744073709551615", -EOVERFLOW, 0},
        {"1e30", 0, 1},   // damaged: the lines before it are searched
        {"-5", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        std::ofstream(path, std::ios::trunc) << numbered(c.number);
        EventStore fresh(root());
        const auto size = std::filesystem::file_size(path);
        EventRecord next = full_record();
        EXPECT_EQ(fresh.append(EventLogName::system, &next), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(next.record_number, c.next);
        } else {
            EXPECT_EQ(std::filesystem::file_size(path), size);
        }
    }
}

// A log that reaches its rotation size moves to System.jsonl.1 (the older part before it goes): both parts
// stay within the size, reads see the newest records in order, and numbering goes on in any writer.
TEST_F(EventStoreTest, AFullLogIsRotatedKeepingTheNewestRecords) {
    constexpr uint64_t rotate = 8192;
    EventStore store(root(), rotate);
    for (int i = 0; i < 100; ++i) {
        EventRecord r = full_record();
        ASSERT_EQ(store.append(EventLogName::system, &r), 0);
        ASSERT_EQ(r.record_number, (uint64_t)i + 1);
    }
    const uintmax_t line = to_line_size();
    if (std::filesystem::exists(store.path(EventLogName::system))) {  // not there just after a rotation
        EXPECT_LT(std::filesystem::file_size(store.path(EventLogName::system)), rotate);
    }
    EXPECT_LT(std::filesystem::file_size(store.rotated_path(EventLogName::system)), rotate + line);
    std::vector<EventRecord> got;
    ASSERT_EQ(store.read(EventLogName::system, &got), 0);
    ASSERT_GE(got.size(), rotate / line);
    ASSERT_LT(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].record_number, 100 - got.size() + 1 + i);

    // A writer that never saw the log numbers on from the newest record, also right after a rotation.
    EventRecord r = full_record();
    ASSERT_EQ(EventStore(root()).append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 101u);
    std::filesystem::rename(store.path(EventLogName::system), store.rotated_path(EventLogName::system));
    ASSERT_EQ(EventStore(root()).read(EventLogName::system, &got), 0);
    EXPECT_EQ(got.back().record_number, 101u);  // only the older part is there
    ASSERT_EQ(EventStore(root(), rotate).append(EventLogName::system, &r), 0);
    EXPECT_EQ(r.record_number, 102u);
}

// A log planted as a link, or as a second name of another file, is neither written nor read.
TEST_F(EventStoreTest, ALogPlantedAsALinkIsLeftAlone) {
    EventStore store(root());
    const std::string log = store.path(EventLogName::system), victim = root() + "/victim";
    std::filesystem::create_directories(root() + "/eventlog");
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a second name" : "a link");
        std::filesystem::remove(log);
        std::ofstream(victim, std::ios::trunc) << "private\n";
        ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
        if (hard) {
            std::filesystem::create_hard_link(victim, log);
        } else {
            std::filesystem::create_symlink(victim, log);
        }
        EventRecord r = full_record();
        EXPECT_EQ(store.append(EventLogName::system, &r), -EIO);
        std::vector<EventRecord> got;
        EXPECT_EQ(store.read(EventLogName::system, &got), -EIO);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private\n");
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(EventStoreTest, ConcurrentProcessesGetDistinctConsecutiveNumbers) {
    constexpr int processes = 4, each = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            EventStore store(root());
            for (int i = 0; i < each; ++i) {
                EventRecord r = full_record();
                r.event_id = (uint32_t)(p * 1000 + i);
                if (store.append(EventLogName::system, &r) != 0) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<EventRecord> got;
    ASSERT_EQ(EventStore(root()).read(EventLogName::system, &got), 0);
    ASSERT_EQ(got.size(), (size_t)(processes * each));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].record_number, i + 1);
}

// Root and the machine's owner both run the machine and read its log: whichever of them wrote first,
// and whatever its umask, the other reads and appends; a log root left private to itself before is
// handed over too. Anyone else is refused.
TEST_F(EventStoreTest, RootAndTheMachineOwnerShareTheLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the machine's owner";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t owner = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    auto as_owner = [&](const std::function<bool()>& fn) { return run_as_user(owner, group, fn); };
    auto count_is = [](const std::string& r, size_t want) {
        std::vector<EventRecord> got;
        return EventStore(r).read(EventLogName::system, &got) == 0 && got.size() == want;
    };
    auto append = [](const std::string& r) {
        EventRecord rec = full_record();
        return EventStore(r).append(EventLogName::system, &rec) == 0;
    };
    ASSERT_EQ(::chown(root().c_str(), owner, group), 0);
    const std::string by_root = root() + "/by-root", by_owner = root() + "/by-owner", stale = root() + "/stale";
    for (const std::string& machine : {by_root, by_owner, stale}) {
        ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
        ASSERT_EQ(::chown(machine.c_str(), owner, group), 0);
    }
    const mode_t umask_before = ::umask(077);

    ASSERT_TRUE(append(by_root));
    EXPECT_TRUE(as_owner([&] { return count_is(by_root, 1) && append(by_root) && count_is(by_root, 2); }));
    struct stat st {};
    ASSERT_EQ(::stat(EventStore(by_root).path(EventLogName::system).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_TRUE(as_owner([&] { return append(by_owner); }));
    EXPECT_TRUE(append(by_owner));
    EXPECT_TRUE(as_owner([&] { return count_is(by_owner, 2); }));

    // A log made private to root by an earlier build: the next append hands it over.
    ASSERT_EQ(::mkdir((stale + "/eventlog").c_str(), 0755), 0);
    ASSERT_EQ(::chown((stale + "/eventlog").c_str(), owner, group), 0);
    const std::string stale_log = EventStore(stale).path(EventLogName::system);
    ASSERT_TRUE(append(stale));
    ASSERT_EQ(::chown(stale_log.c_str(), 0, 0), 0);
    EXPECT_FALSE(as_owner([&] { return count_is(stale, 1); }));
    ASSERT_TRUE(append(stale));
    EXPECT_TRUE(as_owner([&] { return count_is(stale, 2); }));
    ::umask(umask_before);

    // Anyone else is told the log is kept from them, not shown an empty one.
    EXPECT_TRUE(run_as_user(owner + 1, group, [&] {
        std::vector<EventRecord> got;
        return EventStore(by_root).read(EventLogName::system, &got) == -EIO;
    }));
}
