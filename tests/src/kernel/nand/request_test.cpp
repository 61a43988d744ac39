// Request records: filling and emptying the pools, pairing and defaults, the per-processor cache rules
// and ageing, waiting allocation, a failed channel, chains, names.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nand/request.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_time.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// The expected log texts spell this number out, so changing it means changing them too.
constexpr int kPairs = 1024;

// Matches a part of a line, so a caller may leave out whatever surrounds the text it looks for.
bool logged(const std::string& text) {
    for (const auto& line : nrvplat::debug_capture())
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

// The fixture makes the record caches but leaves filling the pools to the tests, since some must
// change the page size or add a failure rule before that.
class RequestTest : public KernelTest {
protected:
    std::unique_ptr<tessela_channel> ch{new tessela_channel{}};

    // One processor, so the test thread's per-processor list is always the same one.
    void configure(nrvplat::KernelConfig& config) override {
        config.groups = {nrvplat::ProcessorGroup{1, 0x1}};
        config.nodes = {nrvplat::NumaNode{0, 0, 0x1}};
    }
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
        // The pool size is a global that the allocator reads when it fills; TearDown puts the
        // default back for the tests that follow.
        tessela_num_request_structures = kPairs;
        ch->geometry.page_size = 16384;
        // Allocation is refused on a failed channel, so the state must be set before a test takes
        // anything.
        knrv_state_init(&ch->state, TESSELA_CHANNEL_RUNNING);
        ASSERT_EQ(tessela_create_request_caches(), 0);
    }
    void TearDown() override {
        // The pooled records come from the two caches, so they go back before the caches are
        // destroyed. Some tests have already emptied the channel themselves or never filled it,
        // and this call must then do nothing.
        tessela_free_request_allocator(ch.get());
        tessela_destroy_request_cache(&tessela_request_cache);
        tessela_destroy_request_cache(&norvan_ioctx_cache);
        // A test that stops at a failed assertion may leave its rule in place, which would make
        // allocations of later tests fail.
        nrvplat::clear_pool_fail_rules();
        tessela_num_request_structures = TESSELA_NUM_REQUESTS_DEFAULT;
        KernelTest::TearDown();
    }
    // Index 0 is right because the configuration has a single processor. It must not be used when
    // the array could not be allocated.
    tessela_percpu_free& mine() { return ch->percpu_free[0]; }
    // Does not wait, and stops at the first refusal, so the result may be shorter than n; callers
    // check its size where that matters.
    std::vector<norvan_ioctx*> take(int n) {
        std::vector<norvan_ioctx*> out;
        for (int i = 0; i < n; i++) {
            norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
            if (c == nullptr) break;
            out.push_back(c);
        }
        return out;
    }
};

TEST_F(RequestTest, FillsThePoolsAndAccountsTheirMemory) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs);
    EXPECT_EQ(ch->free_ioctx_count, (uint32_t)kPairs);
    // A 16384-byte page needs 4 entries of 4096 bytes plus 2, which is 6 and lies below the
    // minimum of 257.
    EXPECT_EQ(ch->sg_capacity, 257u);
    ASSERT_NE(ch->percpu_free, nullptr);
    EXPECT_EQ(ch->percpu_count, 1u);
    // The account covers the request and context records alone; the map records, SG lists and the
    // per-processor array are not in it and are checked through the pool statistics below.
    uint64_t bytes = (uint64_t)kPairs * (sizeof(tessela_request) + sizeof(norvan_ioctx));
    EXPECT_EQ(ch->alloc_memory, bytes);
    tessela_free_request_allocator(ch.get());
    // Freeing brings the current figure to zero but leaves the peak, which is why both are checked
    // after the call.
    EXPECT_EQ(ch->alloc_memory, 0u);
    EXPECT_EQ(ch->alloc_memory_peak, bytes);
    EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, 0u);
    EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, 0u);
}

TEST_F(RequestTest, SgCapacityFollowsLargePages) {
    ch->geometry.page_size = 2u << 20;
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    // 2 MiB hold 512 pieces of 4096 bytes; with the 2 extra entries that is 514, above the minimum
    // of 257.
    EXPECT_EQ(ch->sg_capacity, 512u + 2);
}

TEST_F(RequestTest, FillingFailuresAreLoggedAndGiveEverythingBack) {
    struct Case {
        const char* tag;
        uint64_t nth;
        const char* message;
    } cases[] = {
        {"NrvC", 11, "norvan: vrc??: unable to allocate 1024 requests."},      // the 6th request record
        {"NrvC", 12, "norvan: vrc??: unable to allocate 1024 IO contexts."},   // the 6th context
        {"NRVK", 3, "norvan: vrc??: unable to allocate 1024 requests."},       // a whole-list map record
        {"NRVV", 4, "norvan: vrc??: unable to allocate 1024 IO contexts."},    // an SG list (after the array)
    };
    // Request and context records are taken in turn, so the 11th allocation is the 6th request and
    // the 12th the 6th context. In the last case the array comes first and three SG lists follow,
    // so the 4th allocation belongs to the third context. A failed fill must leave the channel
    // empty, as the next case fills the same one again.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.nth));
        nrvplat::clear_debug_capture();
        int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, c.tag, c.nth});
        EXPECT_EQ(tessela_initialize_request_allocator(ch.get()), -12);
        // The rule goes before the checks so that it cannot touch the next round.
        nrvplat::remove_pool_fail_rule(rule);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(ch->free_request_count, 0u);
        EXPECT_EQ(ch->free_ioctx_count, 0u);
        EXPECT_EQ(ch->alloc_memory, 0u);
        EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, 0u);
        EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, 0u);
    }
}

TEST_F(RequestTest, RunsWithoutPerProcessorListsWhenTheArrayCannotBeHad) {
    // The first allocation with this tag is the per-processor array. It merely speeds things up,
    // so the fill still succeeds without it.
    int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "NRVV", 1});
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    nrvplat::remove_pool_fail_rule(rule);
    EXPECT_EQ(ch->percpu_free, nullptr);
    norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
    ASSERT_NE(c, nullptr);
    tessela_request_free(c->request);
    // Ageing has to accept a channel without the array, just as allocating and freeing do above.
    tessela_request_age_percpu(ch.get());
    // With nowhere else to go, the freed request went straight back to the channel's list, which
    // is full again.
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs);
}

TEST_F(RequestTest, AllocationPairsARequestWithItsContextAtDefaults) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
    ASSERT_NE(c, nullptr);
    tessela_request* r = c->request;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ioctx, c);
    EXPECT_EQ(c->channel, ch.get());
    EXPECT_EQ(r->channel, ch.get());
    EXPECT_EQ(r->sgl, c->sgl);
    EXPECT_EQ(c->sgl->max_entries, 257u);
    EXPECT_EQ(c->sgl->num_entries, 0u);
    EXPECT_EQ(c->state, 0u);
    EXPECT_EQ(r->type, TESSELA_REQ_UNSET);
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->priority, 1u);
    EXPECT_EQ(r->leb, TESSELA_LEB_NONE);
    // The count includes the request itself, so a request without members starts at 1 and not at
    // 0.
    EXPECT_EQ(r->pending, 1);
    // A list entry that points to itself is an empty chain.
    EXPECT_EQ(r->chain_link.Flink, &r->chain_link);
    EXPECT_NE(r->whole_map, nullptr);
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs - 1);

    // A dirtied request is reset by the next allocation.
    r->type = TESSELA_REQ_READ;
    // The values differ from the defaults, so that a reset that skipped one of these fields would
    // show.
    r->error = -5;
    r->priority = 2;
    r->failure_mask[3] = 0xFF;
    tessela_request_free(r);
    // Freeing cuts the pair in both directions. The records stay in the pools, so they can still
    // be looked at here.
    EXPECT_EQ(c->request, nullptr);
    EXPECT_EQ(r->ioctx, nullptr);
    // The free put the pair at the head of this processor's list and allocation takes from there,
    // so the dirtied record itself comes back.
    c = tessela_request_alloc(ch.get(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->request->type, TESSELA_REQ_UNSET);
    EXPECT_EQ(c->request->error, 0);
    EXPECT_EQ(c->request->priority, 1u);
    EXPECT_EQ(c->request->failure_mask[3], 0u);
    tessela_request_free(c->request);
}

TEST_F(RequestTest, FreedObjectsAreCachedPerProcessorOnlyWithinTheLimits) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    // Channel list well stocked: the first 128 frees stay on the processor, the next goes back.
    auto held = take(200);
    // The channel's list now holds 824 pairs, far above the 128 below which frees would bypass the
    // processor's list.
    ASSERT_EQ(held.size(), 200u);
    for (int i = 0; i < 129; i++) tessela_request_free(held[i]->request);
    EXPECT_EQ(mine().request_count, 128u);
    EXPECT_EQ(mine().ioctx_count, 128u);
    // 128 of the 129 frees stay on the processor and one reaches the channel: 824 + 1 = 825.
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs - 200 + 1);
    // Allocation takes from the processor's list first.
    norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(mine().request_count, 127u);
    // Index 128 overflowed to the channel, so index 127 was the last one put on the processor's
    // list.
    EXPECT_EQ(c, held[128 - 1]);  // the head: last put
    held[127] = c;
    // Entries 0 to 128 are free already, except the one taken again as c, which is freed on its
    // own below. Freeing any of them twice would corrupt the lists.
    for (int i = 129; i < 200; i++) tessela_request_free(held[i]->request);
    tessela_request_free(c->request);

    // Channel list short of 128: frees go to the channel even with room on the processor.
    tessela_free_request_allocator(ch.get());
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    // This leaves 100 pairs on the channel's list, fewer than 128, so the next free goes there and
    // makes it 101.
    held = take(kPairs - 100);
    EXPECT_EQ(mine().request_count, 0u);
    tessela_request_free(held[0]->request);
    EXPECT_EQ(mine().request_count, 0u);
    EXPECT_EQ(ch->free_request_count, 101u);
    for (size_t i = 1; i < held.size(); i++) tessela_request_free(held[i]->request);
}

TEST_F(RequestTest, AgeingReturnsObjectsIdleFiveSeconds) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    auto held = take(20);
    for (int i = 0; i < 10; i++) tessela_request_free(held[i]->request);
    // The two groups are freed 3 s apart so that one ageing call can find the first group old and
    // the second still fresh.
    nrvplat::clock_advance(3 * KNRV_100NS_PER_SECOND);
    for (int i = 10; i < 20; i++) tessela_request_free(held[i]->request);
    ASSERT_EQ(mine().request_count, 20u);
    nrvplat::clock_advance(1 * KNRV_100NS_PER_SECOND);
    tessela_request_age_percpu(ch.get());
    EXPECT_EQ(mine().request_count, 20u);  // nothing 5 s old yet
    // The extra 200000 units are 20 ms, which puts the first ten safely past 5 s, at 5.02 s, while
    // the second ten are 2.02 s old.
    nrvplat::clock_advance(1 * KNRV_100NS_PER_SECOND + 200000);
    tessela_request_age_percpu(ch.get());
    EXPECT_EQ(mine().request_count, 10u);
    EXPECT_EQ(mine().ioctx_count, 10u);
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs - 10);
    // Now the second ten are 5.02 s old as well, and the processor's list runs empty.
    nrvplat::clock_advance(3 * KNRV_100NS_PER_SECOND);
    tessela_request_age_percpu(ch.get());
    EXPECT_EQ(mine().request_count, 0u);
    EXPECT_EQ(ch->free_ioctx_count, (uint32_t)kPairs);
}

TEST_F(RequestTest, ExhaustedPoolAnswersNoneOrWaitsForAFree) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    // One more than the pool holds is asked for, so that the refusal itself ends the loop.
    auto held = take(kPairs + 1);
    ASSERT_EQ(held.size(), (size_t)kPairs);
    EXPECT_EQ(tessela_request_alloc(ch.get(), 0), nullptr);
    tessela_request* head = nullptr;
    EXPECT_EQ(tessela_request_alloc_chained(ch.get(), 0, &head), nullptr);

    std::atomic<norvan_ioctx*> got{nullptr};
    std::thread waiter = kernel_thread([&] { got = tessela_request_alloc(ch.get(), TESSELA_ALLOC_WAIT); });
    // The free must come after the waiter has announced itself, or the test would not show that a
    // free wakes a sleeping allocator. The flag is read atomically because the other thread sets
    // it.
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&ch->flags, __ATOMIC_RELAXED) & TESSELA_CHF_ALLOC_WAITERS) != 0; }));
    EXPECT_EQ(got.load(), nullptr);
    // The channel's list is empty and so below 128; the pair therefore goes there, where the
    // waiter can take it, and not onto the processor's list.
    tessela_request_free(held.back()->request);
    held.pop_back();
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(ch->flags & TESSELA_CHF_ALLOC_WAITERS, 0);
    held.push_back(got.load());
    for (auto* c : held) tessela_request_free(c->request);
    // The frees are split between the channel's list and the processor's, so their sum is what
    // must match.
    EXPECT_EQ(ch->free_request_count + mine().request_count, (uint32_t)kPairs);
}

TEST_F(RequestTest, FailedChannelAllocatesNothing) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    knrv_state_set(&ch->state, TESSELA_CHANNEL_FAILED, 0);
    // Waiting would never end on a failed channel, so even a caller that asks to wait gets null,
    // and nothing leaves the pools.
    EXPECT_EQ(tessela_request_alloc(ch.get(), TESSELA_ALLOC_WAIT), nullptr);
    EXPECT_EQ(ch->free_request_count, (uint32_t)kPairs);
    EXPECT_EQ(ch->free_ioctx_count, (uint32_t)kPairs);
}

TEST_F(RequestTest, ChainsCountTheirMembersAndFreeTogether) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
    tessela_request* head = c->request;
    std::vector<tessela_request*> members;
    for (int i = 0; i < 3; i++) {
        tessela_request* m = tessela_request_alloc_chained(ch.get(), 0, &head);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ioctx, nullptr);
        EXPECT_EQ(head, c->request);
        // The head counts itself and its members: 2 after the first, 4 after the third.
        EXPECT_EQ(head->pending, i + 2);
        members.push_back(m);
    }
    // Members hang in allocation order on the head's chain list.
    LIST_ENTRY* link = head->chain_link.Flink;
    for (tessela_request* m : members) {
        EXPECT_EQ(link, &m->chain_link);
        link = link->Flink;
    }
    EXPECT_EQ(link, &head->chain_link);

    // Frees may land on either list, so the sum of both is compared.
    uint32_t before = ch->free_request_count + mine().request_count;
    // This frees the three members and leaves the head, with an empty chain, to its owner.
    // Together with the head freed next, four requests come back.
    tessela_request_free_chain(&head->chain_link);
    EXPECT_EQ(head->chain_link.Flink, &head->chain_link);
    tessela_request_free(head);
    EXPECT_EQ(ch->free_request_count + mine().request_count, before + 4);

    // An empty head designator makes the new request the head.
    tessela_request* fresh = nullptr;
    tessela_request* m = tessela_request_alloc_chained(ch.get(), 0, &fresh);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(fresh, m);
    EXPECT_EQ(m->pending, 1);
    tessela_request_free(m);
}

TEST_F(RequestTest, ContextsFreedApartFromTheirRequests) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    auto held = take(2);
    std::vector<tessela_request*> requests;
    // Both pointers are cleared, or freeing the request would take its context along and the
    // context would be put back twice.
    for (norvan_ioctx* c : held) {
        requests.push_back(c->request);
        c->request->ioctx = nullptr;
        c->request = nullptr;
    }
    EXPECT_TRUE(tessela_ioctx_put_percpu(ch.get(), held[0]));
    EXPECT_EQ(mine().ioctx_count, 1u);
    // A full processor list refuses; the channel list takes it.
    mine().ioctx_count = TESSELA_PERCPU_LIMIT;
    EXPECT_FALSE(tessela_ioctx_put_percpu(ch.get(), held[1]));
    // The count was raised by hand to fake a full list. It must be one again before anything else
    // uses the list, as one context is really linked there.
    mine().ioctx_count = 1;
    tessela_ioctx_put(ch.get(), held[1]);
    // Two contexts were taken; one is back on the channel's list and the other stays on the
    // processor's, hence one short of the full number.
    EXPECT_EQ(ch->free_ioctx_count, (uint32_t)kPairs - 1);
    // A request without a context is freed just the same.
    for (tessela_request* r : requests) tessela_request_free(r);
    EXPECT_EQ(ch->free_request_count + mine().request_count, (uint32_t)kPairs);
}

TEST_F(RequestTest, MapSglCoversTheWholeList) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    norvan_ioctx* c = tessela_request_alloc(ch.get(), 0);
    tessela_request* r = c->request;
    c->sgl->entries[0] = {4096, 0x100000};
    c->sgl->entries[1] = {4096, 0x200000};
    c->sgl->entries[2] = {100, 0x300000};
    c->sgl->num_entries = 3;
    // The entries are written directly, so their number and total must be set by hand: 4096 + 4096
    // + 100 = 8292.
    c->sgl->total = 8292;
    ASSERT_EQ(tessela_request_map_sgl(r), 0);
    // Covering the whole list needs no new record: the request's own map is filled in and made the
    // active one.
    ASSERT_EQ(r->active_map, r->whole_map);
    EXPECT_EQ(r->whole_map->offset, 0u);
    EXPECT_EQ(r->whole_map->size, 8292u);
    EXPECT_EQ(r->whole_map->count, 3u);
    EXPECT_EQ(r->whole_map->first, &c->sgl->entries[0]);
    EXPECT_EQ(r->whole_map->last, &c->sgl->entries[2]);
    EXPECT_EQ(r->whole_map->first_skip + r->whole_map->last_trunc, 0u);
    tessela_request_free(r);
}

// Four processors allocating, chaining, freeing and ageing at once: every pair is back on some free list
// afterwards, each exactly once.
class RequestRaceTest : public RequestTest {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        config.groups = {nrvplat::ProcessorGroup{4, 0xF}};
        config.nodes = {nrvplat::NumaNode{0, 0, 0xF}};
    }
};

TEST_F(RequestRaceTest, ProcessorsShareThePoolsWithoutLosingObjects) {
    ASSERT_EQ(tessela_initialize_request_allocator(ch.get()), 0);
    ASSERT_EQ(ch->percpu_count, 4u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.push_back(kernel_thread([&, t] {
            std::vector<norvan_ioctx*> held;
            // A thread holds at most 60 heads with one member each, so four threads hold up to 480
            // requests. The processors' lists can keep another 4 x 128 = 512. That makes 992 of
            // 1024, so waiting allocations always find more to come.
            for (int i = 0; i < 3000; i++) {
                if (held.size() < 60 && (i + t) % 3 != 0) {
                    norvan_ioctx* c = tessela_request_alloc(ch.get(), TESSELA_ALLOC_WAIT);
                    tessela_request* head = c->request;
                    // The result need not be kept, as the member hangs on the head's chain and is
                    // found again through it.
                    if (i % 5 == 0) tessela_request_alloc_chained(ch.get(), TESSELA_ALLOC_WAIT, &head);
                    held.push_back(c);
                } else if (!held.empty()) {
                    tessela_request* r = held.back()->request;
                    held.pop_back();
                    // The members are reached through the head, so they must be freed before it.
                    tessela_request_free_chain(&r->chain_link);
                    tessela_request_free(r);
                }
                if (i % 97 == 0) tessela_request_age_percpu(ch.get());
            }
            for (norvan_ioctx* c : held) {
                tessela_request* r = c->request;
                tessela_request_free_chain(&r->chain_link);
                tessela_request_free(r);
            }
        }));
    }
    for (auto& th : threads) th.join();
    // All threads have been joined, so the counts can be read without a lock.
    uint32_t requests = ch->free_request_count, ioctxs = ch->free_ioctx_count;
    for (uint32_t i = 0; i < ch->percpu_count; i++) {
        requests += ch->percpu_free[i].request_count;
        ioctxs += ch->percpu_free[i].ioctx_count;
    }
    EXPECT_EQ(requests, (uint32_t)kPairs);
    EXPECT_EQ(ioctxs, (uint32_t)kPairs);
    // Walk the lists: the counts must match what is linked.
    auto length = [](LIST_ENTRY* head) {
        uint32_t n = 0;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) n++;
        return n;
    };
    EXPECT_EQ(length(&ch->free_requests), ch->free_request_count);
    for (uint32_t i = 0; i < ch->percpu_count; i++)
        EXPECT_EQ(length(&ch->percpu_free[i].requests), ch->percpu_free[i].request_count);
}

TEST(RequestNames, TypesAndDataOps) {
    EXPECT_STREQ(tessela_request_type_name(-1), "uninitialized");
    EXPECT_STREQ(tessela_request_type_name(0), "erase");
    EXPECT_STREQ(tessela_request_type_name(3), "set append point");
    EXPECT_STREQ(tessela_request_type_name(8), "close append_point");
    EXPECT_STREQ(tessela_request_type_name(9), "masked_page read");
    // 10 and -2 lie just outside the known range of -1 to 9, so both ends of the lookup are tried;
    // 7 does the same for the data operations below.
    EXPECT_STREQ(tessela_request_type_name(10), "invalid_request_type");
    EXPECT_STREQ(tessela_request_type_name(-2), "invalid_request_type");
    EXPECT_STREQ(tessela_data_op_name(0), "uninitialized");
    EXPECT_STREQ(tessela_data_op_name(4), "raw-packets");
    EXPECT_STREQ(tessela_data_op_name(6), "check-read");
    EXPECT_STREQ(tessela_data_op_name(7), "invalid-op");
}

}  // namespace
