// The NBD server against a memory disk: the handshake, the answers to bad requests, structured replies,
// requests in flight together, replies larger than the socket takes, clients that leave mid-request, and
// many clients at once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "memory_disk.h"
#include "nbd_wire.h"
#include "nrvstorage/nbd.h"

namespace {

using nrvstorage::BlockRequest;
using nbdtest::MemoryDisk;

constexpr uint64_t kSize = 1 << 20;

class NbdServerTest : public ::testing::Test {
protected:
    NbdServerTest() : disk(kSize, 512), server(&disk, nrvstorage::NbdOptions{"disk0"}) {}
    std::unique_ptr<nbdwire::Client> connect() {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        server.serve_fd(sv[0]);
        return std::make_unique<nbdwire::Client>(sv[1]);
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7);
        return v;
    }
    MemoryDisk disk;
    nrvstorage::NbdServer server;
};

TEST_F(NbdServerTest, GoAnswersTheExportAndItsBlockSizes) {
    auto c = connect();
    ASSERT_TRUE(c->go());
    EXPECT_EQ(3, c->server_flags);  // fixed newstyle, no zeroes
    EXPECT_EQ(kSize, c->size);
    EXPECT_EQ(1 | 4 | 8 | 32 | 64 | 256, c->flags);  // flags, flush, FUA, trim, write zeroes, multi-connection
    EXPECT_EQ(512u, c->min_block);
    EXPECT_EQ(4096u, c->preferred_block);
    EXPECT_EQ(32u << 20, c->max_block);
}

TEST_F(NbdServerTest, OptionsBeforeTransmission) {
    auto c = connect();
    ASSERT_TRUE(c->greet());
    ASSERT_TRUE(c->option(3, {}));  // LIST
    auto r = c->opt_reply();
    ASSERT_EQ(2u, r.type);
    EXPECT_EQ("disk0", std::string(r.data.begin() + 4, r.data.end()));
    EXPECT_EQ(1u, c->opt_reply().type);
    ASSERT_TRUE(c->option(10, {1, 2, 3}));  // SET_META_CONTEXT: not offered
    EXPECT_EQ(0x80000001u, c->opt_reply().type);
    ASSERT_TRUE(c->option(7, {0, 0, 0, 9, 'x'}));  // GO whose name runs past its data
    EXPECT_EQ(0x80000003u, c->opt_reply().type);
    ASSERT_TRUE(c->option(8, {1}));  // STRUCTURED_REPLY with data
    EXPECT_EQ(0x80000003u, c->opt_reply().type);
    // EXPORT_NAME without the zeroes: size and flags only, then transmission.
    ASSERT_TRUE(c->option(1, {}));
    auto h = c->recv(10);
    ASSERT_EQ(10u, h.size());
    EXPECT_EQ(kSize, nbdwire::get(h.data(), 8));
    ASSERT_TRUE(c->request(3, 77, 0, 0));
    auto f = c->reply();
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(77u, f.handle);
    EXPECT_EQ(0u, f.error);
}

TEST_F(NbdServerTest, OversizedOptionIsRefusedAndTheLineClosed) {
    auto c = connect();
    ASSERT_TRUE(c->greet());
    ASSERT_TRUE(c->option(7, std::vector<uint8_t>(70000)));
    EXPECT_EQ(0x80000009u, c->opt_reply().type);
    EXPECT_TRUE(c->closed_by_server());
}

TEST_F(NbdServerTest, BadRequestsAreAnsweredAndNeverReachTheDisk) {
    struct Case {
        const char* what;
        uint16_t type, flags;
        uint64_t offset;
        uint32_t length;
        uint32_t error;
    };
    const Case cases[] = {
        {"misaligned read offset", 0, 0, 100, 512, 22},
        {"misaligned write length", 1, 0, 0, 700, 22},
        {"read past the end", 0, 0, kSize - 512, 1024, 22},
        {"write past the end", 1, 0, kSize, 512, 28},
        {"trim past the end", 4, 0, ~0ull - 511, 1024, 28},
        {"read longer than the largest block", 0, 0, 0, (32u << 20) + 512, 22},
        {"read of almost 4 GiB, answered without its buffer", 0, 0, 0, 0xFFFFFE00u, 22},
        {"unknown command", 9, 0, 0, 0, 22},
        {"FUA on a read", 0, 1, 0, 512, 22},
        {"unknown flag", 1, 0x40, 0, 512, 22},
        {"flush with a range", 3, 0, 512, 0, 22},
        {"zero-length read", 0, 0, 0, 0, 0},
        {"zero-length write", 1, 0, 4096, 0, 0},
    };
    for (bool structured : {false, true}) {
        auto c = connect();
        ASSERT_TRUE(c->go(structured));
        uint64_t handle = 1;
        for (const Case& k : cases) {
            std::vector<uint8_t> payload;
            if (k.type == 1 && k.length <= kSize) payload.resize(k.length);
            ASSERT_TRUE(c->request(k.type, handle, k.offset, k.length, k.flags, payload)) << k.what;
            auto r = c->reply();
            ASSERT_TRUE(r.ok) << k.what;
            EXPECT_EQ(handle, r.handle) << k.what;
            EXPECT_EQ(k.error, r.error) << k.what;
            if (structured && k.error) {
                EXPECT_FALSE(r.message.empty()) << k.what;
            }
            ++handle;
        }
        // The line is still in step: a good write and read go through.
        auto data = pattern(4096, 3);
        ASSERT_TRUE(c->request(1, 100, 8192, 4096, 0, data));
        EXPECT_EQ(0u, c->reply().error);
        ASSERT_TRUE(c->request(0, 101, 8192, 4096));
        auto r = c->reply(4096);
        EXPECT_EQ(0u, r.error);
        EXPECT_EQ(data, r.data);
    }
    // Only the good write and read of each pass reached the disk.
    EXPECT_EQ(4u, disk.seen().size());
}

TEST_F(NbdServerTest, AMalformedFrameOrOversizedWriteIsAnsweredThenTheLineClosed) {
    {
        auto c = connect();
        ASSERT_TRUE(c->go());
        ASSERT_TRUE(c->request(0, 5, 0, 512, 0, {}, 0x12345678u));
        auto r = c->reply();
        EXPECT_EQ(22u, r.error);
        EXPECT_EQ(5u, r.handle);
        EXPECT_TRUE(c->closed_by_server());
    }
    {
        auto c = connect();
        ASSERT_TRUE(c->go(true));
        ASSERT_TRUE(c->request(1, 6, 0, 64u << 20));
        auto r = c->reply();
        EXPECT_EQ(22u, r.error);
        EXPECT_EQ(6u, r.handle);
        EXPECT_TRUE(c->closed_by_server());
    }
    EXPECT_TRUE(disk.seen().empty());
}

TEST_F(NbdServerTest, StructuredReadsTrimsFuaAndDiskErrors) {
    auto c = connect();
    ASSERT_TRUE(c->go(true));
    auto data = pattern(8192, 9);
    ASSERT_TRUE(c->request(1, 1, 0, 8192, 1, data));  // FUA
    EXPECT_EQ(0u, c->reply().error);
    ASSERT_TRUE(c->request(4, 2, 4096, 4096));
    EXPECT_EQ(0u, c->reply().error);
    ASSERT_TRUE(c->request(0, 3, 0, 8192));
    auto r = c->reply();
    ASSERT_EQ(8192u, r.data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4096, r.data.begin()));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(r.data.begin() + 4096, r.data.end()));
    auto seen = disk.seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_TRUE(seen[0].fua);
    EXPECT_EQ(BlockRequest::Op::trim, seen[1].op);
    disk.fail_with = EIO;
    ASSERT_TRUE(c->request(0, 4, 0, 512));
    auto e = c->reply();
    EXPECT_EQ(5u, e.error);
    EXPECT_EQ(4u, e.handle);
    disk.fail_with = EINVAL;
    ASSERT_TRUE(c->request(1, 5, 0, 512, 0, std::vector<uint8_t>(512)));
    EXPECT_EQ(22u, c->reply().error);
}

TEST_F(NbdServerTest, OneClientsRequestsAreInFlightTogetherAndAnsweredOutOfOrder) {
    auto c = connect();
    ASSERT_TRUE(c->go());
    disk.hold(true);
    for (uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(c->request(0, 1000 + i, i * 4096, 4096));
    ASSERT_TRUE(disk.wait_held(32));
    disk.release_reversed();
    std::vector<uint64_t> order;
    for (int i = 0; i < 32; ++i) {
        auto r = c->reply(4096);
        ASSERT_TRUE(r.ok);
        order.push_back(r.handle);
    }
    EXPECT_EQ(1031u, order.front());
    std::sort(order.begin(), order.end());
    for (uint64_t i = 0; i < 32; ++i) EXPECT_EQ(1000 + i, order[i]);
}

// Replies sent from the completing thread meet a client that reads nothing yet: what the socket does not
// take is finished by the writer, and every reply arrives whole, none cut into another.
TEST_F(NbdServerTest, RepliesLargerThanTheSocketTakesArriveWhole) {
    constexpr uint32_t kPiece = 256 << 10;
    auto c = connect();
    ASSERT_TRUE(c->go());
    for (uint64_t i = 0; i < kSize / kPiece; ++i) {
        ASSERT_TRUE(c->request(1, 100 + i, i * kPiece, kPiece, 0, pattern(kPiece, (uint8_t)(i + 1))));
        ASSERT_EQ(0u, c->reply().error);
    }
    constexpr uint64_t kReads = 12;
    disk.hold(true);
    for (uint64_t i = 0; i < kReads; ++i) ASSERT_TRUE(c->request(0, i, i % 4 * kPiece, kPiece));
    ASSERT_TRUE(disk.wait_held(kReads));
    disk.release_reversed();
    std::vector<bool> seen(kReads);
    for (uint64_t i = 0; i < kReads; ++i) {
        auto r = c->reply(kPiece);
        ASSERT_TRUE(r.ok);
        ASSERT_LT(r.handle, kReads);
        EXPECT_FALSE(seen[r.handle]);
        seen[r.handle] = true;
        EXPECT_EQ(pattern(kPiece, (uint8_t)(r.handle % 4 + 1)), r.data) << r.handle;
    }
}

TEST_F(NbdServerTest, AClientThatLeavesMidRequestLosesNothingAcknowledged) {
    auto c = connect();
    ASSERT_TRUE(c->go());
    auto data = pattern(4096, 1);
    ASSERT_TRUE(c->request(1, 1, 0, 4096, 0, data));
    EXPECT_EQ(0u, c->reply().error);
    disk.hold(true);
    auto second = pattern(4096, 2);
    ASSERT_TRUE(c->request(1, 2, 4096, 4096, 0, second));
    ASSERT_TRUE(disk.wait_held(1));
    // Half of a third write, then the client is gone.
    std::vector<uint8_t> half(2048, 0xEE);
    ASSERT_TRUE(c->request(1, 3, 8192, 4096, 0, half));
    c->close();
    disk.release_reversed();
    server.drain();
    EXPECT_EQ(data, disk.bytes(0, 4096));
    EXPECT_EQ(second, disk.bytes(4096, 4096));  // submitted before the client left: it ran
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), disk.bytes(8192, 4096));
    EXPECT_EQ(2u, disk.seen().size());
}

TEST_F(NbdServerTest, ManyClientsAtOnce) {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<nbdwire::Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connect());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto& c = *clients[i];
            if (!c.go(i % 2)) return;
            auto data = pattern(16384, (uint8_t)i);
            for (int round = 0; round < 20; ++round) {
                const uint64_t at = (uint64_t)i * 65536 + (round % 4) * 16384;
                if (!c.request(1, round, at, 16384, 0, data) || c.reply().error) return;
                if (!c.request(0, round, at, 16384)) return;
                auto r = c.reply(16384);
                if (r.error || r.data != data) return;
            }
            good++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(kClients, good.load());
}

TEST_F(NbdServerTest, AfterStopAcceptingNewRequestsAnswerEnxio) {
    auto c = connect();
    ASSERT_TRUE(c->go());
    server.stop_accepting();
    ASSERT_TRUE(c->request(0, 9, 0, 512));
    auto r = c->reply();
    EXPECT_EQ(6u, r.error);
    EXPECT_TRUE(disk.seen().empty());
}

}  // namespace

namespace {

// A server of its own over a fresh memory disk, with the limits a case sets.
struct OwnServer {
    explicit OwnServer(nrvstorage::NbdOptions o) : disk(kSize, 512), server(&disk, std::move(o)) {}
    std::unique_ptr<nbdwire::Client> connect() {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        server.serve_fd(sv[0]);
        return std::make_unique<nbdwire::Client>(sv[1]);
    }
    MemoryDisk disk;
    nrvstorage::NbdServer server;
};

}  // namespace

// WRITE_ZEROES is advertised and served as writes of zeros, with or without leave to punch holes, in
// pieces of the largest block; a FUA comes with the last piece, whose flush covers the others.
TEST_F(NbdServerTest, WriteZeroesWritesZerosInPiecesOfTheLargestBlock) {
    nrvstorage::NbdOptions o{"disk0"};
    o.max_block = 64 * 1024;
    OwnServer own(o);
    auto c = own.connect();
    ASSERT_TRUE(c->go());
    EXPECT_TRUE(c->flags & 64) << "WRITE_ZEROES is advertised";
    const std::vector<uint8_t> ones(64 * 1024, 0xA5);
    for (uint64_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(c->request(1, 1 + i, i * ones.size(), (uint32_t)ones.size(), 0, ones));
        ASSERT_EQ(c->reply(0).error, 0u);
    }
    struct Case {
        uint16_t flags;
        uint64_t offset;
        uint32_t length;
    } cases[] = {{0, 0, 4096}, {2, 8192, 4096}, {1, 65536, 3 * 65536 + 512}};
    uint64_t handle = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        const size_t before = own.disk.seen().size();
        ASSERT_TRUE(c->request(6, ++handle, k.offset, k.length, k.flags));
        auto r = c->reply(0);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.handle, handle);
        EXPECT_EQ(r.error, 0u);
        const std::vector<uint8_t> got = own.disk.bytes(k.offset, k.length);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(own.disk.bytes(k.offset + k.length, 512), std::vector<uint8_t>(512, 0xA5)) << "nothing past the range";
        const auto seen = own.disk.seen();
        uint64_t at = k.offset;
        for (size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].op, BlockRequest::Op::write);
            EXPECT_EQ(seen[i].offset, at);
            EXPECT_LE(seen[i].length, o.max_block);
            EXPECT_EQ(seen[i].fua, (k.flags & 1) && i + 1 == seen.size());
            at += seen[i].length;
        }
        EXPECT_EQ(at, k.offset + k.length);
    }
    // Past the end, and a flag WRITE_ZEROES does not take.
    ASSERT_TRUE(c->request(6, 50, kSize - 512, 4096));
    EXPECT_EQ(c->reply(0).error, 28u);
    ASSERT_TRUE(c->request(6, 51, 0, 4096, 4));
    EXPECT_EQ(c->reply(0).error, 22u);
}

// A client that never finishes its handshake is closed in time, so that idle sockets cannot lock the
// others out; a client that does is served at once.
TEST_F(NbdServerTest, AHandshakeNotFinishedInTimeIsClosed) {
    nrvstorage::NbdOptions o{"disk0"};
    o.handshake_seconds = 1;
    o.max_connections = 2;
    OwnServer own(o);
    auto idle1 = own.connect();
    auto idle2 = own.connect();
    for (auto* idle : {idle1.get(), idle2.get()}) {
        ASSERT_EQ(idle->recv(18).size(), 18u) << "the greeting comes first";
        EXPECT_TRUE(idle->closed_by_server()) << "an idle handshake is closed";
    }
    // Both slots are free again.
    std::unique_ptr<nbdwire::Client> c;
    for (int i = 0; i < 1000; ++i) {
        c = own.connect();
        if (c->go()) break;
        c.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c) << "no client was served after the idle ones";
    ASSERT_TRUE(c->request(0, 1, 0, 4096));
    EXPECT_EQ(c->reply(4096).error, 0u);
}

// Requests beyond the in-flight limit wait with their payload unread: the server holds no more than the
// limit, however far ahead the client sends.
TEST_F(NbdServerTest, APayloadIsNotReadBeforeTheInFlightLimitAdmitsIt) {
    nrvstorage::NbdOptions o{"disk0"};
    o.max_in_flight_bytes = 128 * 1024;
    OwnServer own(o);
    auto c = own.connect();
    ASSERT_TRUE(c->go());
    own.disk.hold(true);
    const std::vector<uint8_t> data(96 * 1024, 0x3C);
    ASSERT_TRUE(c->request(1, 1, 0, (uint32_t)data.size(), 0, data));
    ASSERT_TRUE(own.disk.wait_held(1));
    // The second does not fit beside the first: it waits, unread, until the first is done.
    std::thread second([&] { c->request(1, 2, 128 * 1024, (uint32_t)data.size(), 0, data); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(own.disk.seen().size(), 1u) << "the second write was admitted beyond the limit";
    // Hold no more before the first ends: the second, admitted then, would be held with nobody to end it.
    own.disk.hold(false);
    own.disk.release_reversed();
    second.join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c->reply(0).error, 0u);
    EXPECT_EQ(own.disk.bytes(128 * 1024, data.size()), data);
}

// A client that floods the handshake with options and never reads the answers leaves the server stuck in
// a send: the handshake's time bound covers the sends too, so the slot frees for the next client.
TEST_F(NbdServerTest, AHandshakeWhoseAnswersAreNeverReadIsClosedInTime) {
    nrvstorage::NbdOptions o{"disk0"};
    o.handshake_seconds = 1;
    o.max_connections = 1;
    OwnServer own(o);
    auto flood = own.connect();
    ASSERT_TRUE(flood->greet());
    uint8_t list[16] = {0x49, 0x48, 0x41, 0x56, 0x45, 0x4F, 0x50, 0x54, 0, 0, 0, 3, 0, 0, 0, 0};   // NBD_OPT_LIST
    // Until neither side's buffer takes more: the server has stopped reading, blocked in its answers.
    for (int blocked = 0; blocked < 25;) {
        if (::send(flood->fd(), list, sizeof list, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)sizeof list) {
            blocked = 0;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;   // closed already
        ++blocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_ptr<nbdwire::Client> c;
    for (int i = 0; i < 2000; ++i) {
        c = own.connect();
        if (c->go()) break;
        c.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c) << "the flooding client kept the only slot";
    ASSERT_TRUE(c->request(0, 1, 0, 4096));
    EXPECT_EQ(c->reply(4096).error, 0u);
}
