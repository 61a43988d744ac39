// The named-value tree: attach and removal, dotted lookup, the name listing, the two-pass text read,
// SEQFILE iteration and the INFO_PROC request's value rules, with user-copy faults.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_mem.h"
#include "nrv/version.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// The version leaf answers the version text plus this newline. size() counts the newline but no
// terminator, and the reads below expect that same count in h.size.
const std::string kVersionText = std::string(NRV_DRIVER_VERSION_TEXT) + "\n";

// Builds the request that info_ioctl_proc takes. With size left at 0 the request only asks for
// size, type and mode; an empty name asks for the list of names instead of one node.
proc_key_header header(const char* name, uint32_t size = 0, uint32_t type = 0, uint32_t mode = 0,
                       uint64_t value = 0) {
    proc_key_header h;
    // The copy below brings no terminator along, so the zeros set here are what end the name.
    memset(&h, 0, sizeof(h));
    // A longer name is cut, so the field always ends in a zero.
    memcpy(h.name, name, std::min(strlen(name), sizeof(h.name) - 1));
    h.size = size;
    h.type = type;
    h.mode = mode;
    h.value = value;
    return h;
}

// Gives each test a fresh tree holding the root "norvan" and its version leaf, then checks that no
// pool block outlives it. The helpers take the tree lock where the call they wrap leaves that to
// its caller.
class KinfoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Creates the root and the version leaf. The debug capture is emptied afterwards, so
        // debug_has sees no line logged during set-up.
        ASSERT_EQ(kinfo_init(), 0);
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // Frees whatever a test left attached, so tests need not remove their own nodes. It has to
        // run before the live counts are read, and it also runs with no root, as after
        // OutOfMemoryAnswersEnomem.
        kinfo_exit();
        // Cleared here as well as in the tests: the process object is a local of its test, and a
        // pool rule left in place would make the next test's kinfo_init fail.
        nrvplat::set_thread_process(nullptr);
        nrvplat::clear_pool_fail_rules();
        EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, 0u);
        EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, 0u);
        KernelTest::TearDown();
    }

    // Returns null when the directory can't be made; the failure is recorded but the test goes on.
    // No lock is taken around kinfo_mkdir, unlike kinfo_attach.
    kinfo_node* mkdir(kinfo_node* parent, const char* name) {
        kinfo_node* dir = nullptr;
        EXPECT_EQ(kinfo_mkdir(parent, name, &dir), 0);
        return dir;
    }
    // A value leaf attached as other parts make them.
    kinfo_node* value_leaf(kinfo_node* parent, const char* name, uint32_t type, uint64_t size, void* variable,
                           uint32_t mode = KINFO_MODE_READ_ONLY, kinfo_accessor_fn accessor = nullptr) {
        // The fields are filled in before the attach, because from then on a request can find the
        // node. The node keeps only the pointer to variable, so no request may reach the leaf once
        // that variable is gone.
        kinfo_node* node = kinfo_new_node(type, name);
        node->size = size;
        node->mode = mode;
        node->private_data = variable;
        node->accessor = accessor;
        kinfo_lock();
        EXPECT_EQ(kinfo_attach(parent, node), 0);
        kinfo_unlock();
        return node;
    }
    // The node is returned after the lock is dropped, so the pointer holds only while nobody
    // removes the node. The tests use it just for comparison.
    static kinfo_node* lookup(const char* name) {
        kinfo_lock();
        kinfo_node* node = kinfo_lookup(name);
        kinfo_unlock();
        return node;
    }
    // Answers the bytes the whole list needs, terminators included, whether area is null, too
    // small or large enough.
    static int list(char* area, uint64_t size) {
        kinfo_lock();
        const int total = kinfo_list_names(area, size);
        kinfo_unlock();
        return total;
    }
    // Reads a text node with size 0 first, then with the length it answered.
    static std::string read_text(const char* name, int* rc = nullptr) {
        // The first request has size 0 and leaves the measured length in h.size, which the second
        // request then offers as its room. rc receives the result of the last request made, so an
        // error in the first is the one reported.
        proc_key_header h = header(name);
        int r = info_ioctl_proc(&h, nullptr);
        if (rc) *rc = r;
        if (r < 0) return "";
        // One byte more than the text keeps the area non-empty when the answered length is 0. In
        // that case the second request has size 0 again and is just another question for the size.
        std::vector<char> data(h.size + 1, '#');
        r = info_ioctl_proc(&h, data.data());
        if (rc) *rc = r;
        return r < 0 ? "" : std::string(data.data(), h.size);
    }
    static bool debug_has(const std::string& text) {
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) {
            if (l.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Succeeds with an empty text, for leaves where only the name and the place in the tree matter.
int show_nothing(void*, uint32_t, kinfo_buf*) { return 0; }

// Nothing here looks at the refused nodes directly. A node that was not freed would show up in the
// NRVK live count that TearDown checks.
TEST_F(KinfoTest, AttachRefusesDuplicatesAndFreesTheNewNode) {
    kinfo_node* dir = mkdir(kinfo_root(), "channel");
    EXPECT_EQ(kinfo_add_callback_leaf(dir, "stats", show_nothing, nullptr), 0);
    EXPECT_EQ(kinfo_add_callback_leaf(dir, "stats", show_nothing, nullptr), -17);
    kinfo_node* again = nullptr;
    EXPECT_EQ(kinfo_mkdir(kinfo_root(), "channel", &again), -17);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(kinfo_add_callback_leaf(nullptr, "orphan", show_nothing, nullptr), -22);
    uint32_t v = 0;
    // The name alone decides: a u32 leaf clashes with the text leaf already called "stats".
    EXPECT_EQ(kinfo_add_u32_leaf(dir, "stats", &v), -17);

    // A null parent attaches nothing; detaching a node without parent does nothing.
    kinfo_node* loose = kinfo_new_node(KINFO_TEXT, "loose");
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(kinfo_attach(nullptr, loose), 0);
    EXPECT_EQ(loose->parent, nullptr);
    kinfo_detach(loose);
    // A node outside any directory has its ring linked to itself, so unlinking it again is
    // harmless.
    EXPECT_EQ(loose->ring.Flink, &loose->ring);
    knrv_free(loose);

    // Names compare exactly.
    EXPECT_EQ(kinfo_add_callback_leaf(dir, "Stats", show_nothing, nullptr), 0);
    EXPECT_EQ(kinfo_add_callback_leaf(dir, "stat", show_nothing, nullptr), 0);
    // "stat" is a prefix of "stats", so a comparison over the shorter length alone would have
    // refused it as a duplicate.
    EXPECT_NE(kinfo_find_child(dir, "stat"), kinfo_find_child(dir, "stats"));
}

TEST_F(KinfoTest, RemoveTreeTakesTheSubtreeAndClearsThePointer) {
    kinfo_node* dir = mkdir(kinfo_root(), "dev");
    kinfo_node* sub = mkdir(dir, "sub");
    ASSERT_EQ(kinfo_add_callback_leaf(sub, "a", show_nothing, nullptr), 0);
    ASSERT_EQ(kinfo_add_callback_leaf(dir, "b", show_nothing, nullptr), 0);
    // Taken with the whole subtree in place, so the difference after the removal counts just its
    // blocks.
    const uint64_t nodes = nrvplat::pool_stats("NRVK").live_count;
    kinfo_remove_tree(&dir);
    EXPECT_EQ(dir, nullptr);
    // Four blocks go, one per node: dev, sub, a and b.
    EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, nodes - 4);
    EXPECT_EQ(lookup("norvan.dev"), nullptr);
    EXPECT_EQ(kinfo_find_child(kinfo_root(), "dev"), nullptr);
    // Only the version leaf is left to list.
    EXPECT_EQ(list(nullptr, 0), (int)strlen(".norvan.version") + 1);
    // dir is already null here, so this covers a pointer to null, and the next call covers no
    // pointer at all.
    kinfo_remove_tree(&dir);
    kinfo_remove_tree(nullptr);
}

TEST_F(KinfoTest, OutOfMemoryAnswersEnomem) {
    kinfo_node* dir = mkdir(kinfo_root(), "dev");
    // From here until the rule is removed, each NRVK allocation fails. The parent directory had to
    // be made before that.
    const int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NRVK"});
    kinfo_node* out = nullptr;
    EXPECT_EQ(kinfo_mkdir(dir, "sub", &out), -12);
    EXPECT_EQ(kinfo_add_callback_leaf(dir, "leaf", show_nothing, nullptr), -12);
    // The root: logged, and the tree stays without one.
    kinfo_exit();
    // The root made in SetUp is gone by now, so kinfo_init really has to allocate a new one.
    // Clearing the capture ensures that the message found below comes from that attempt.
    nrvplat::clear_debug_capture();
    EXPECT_EQ(kinfo_init(), -12);
    EXPECT_EQ(kinfo_root(), nullptr);
    EXPECT_TRUE(debug_has("failed to create kinfo root (norvan).\n"));
    nrvplat::remove_pool_fail_rule(rule);
}

TEST_F(KinfoTest, LookupSplitsAtDotsAndMatchesExactly) {
    kinfo_node* dev = mkdir(kinfo_root(), "vrc0");
    ASSERT_EQ(kinfo_add_callback_leaf(dev, "bus_id", show_nothing, nullptr), 0);
    kinfo_node* bus_id = kinfo_find_child(dev, "bus_id");
    // Empty components are skipped: "..norvan..vrc0.bus_id" gives norvan, vrc0 and bus_id, just as
    // the plain name does. "..." and "" hold no component at all and find nothing, not even the
    // root.
    struct Case {
        const char* name;
        kinfo_node* expected;
    } const cases[] = {
        {"norvan.vrc0.bus_id", bus_id},
        {"..norvan..vrc0.bus_id", bus_id},
        {".norvan.vrc0.bus_id.", bus_id},
        {"norvan", kinfo_root()},
        {"norvan.vrc0", dev},
        {"norvan.vrc0.bus_id.x", nullptr},  // a leaf has no children
        {"Norvan.vrc0.bus_id", nullptr},
        {"vrc0.bus_id", nullptr},           // the first component is the root
        {"norvan.vrc0.bus_i", nullptr},
        {"norvan.vrc0.bus_idx", nullptr},
        {"norvan.vrc", nullptr},
        {"...", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup(c.name), c.expected) << c.name;
}

TEST_F(KinfoTest, ListingPutsChildrenBeforeTheirDirectoryAndCutsTheLastName) {
    kinfo_node* a = mkdir(kinfo_root(), "a");
    ASSERT_EQ(kinfo_add_callback_leaf(a, "x", show_nothing, nullptr), 0);
    kinfo_node* b = mkdir(a, "b");
    ASSERT_EQ(kinfo_add_callback_leaf(b, "y", show_nothing, nullptr), 0);
    ASSERT_EQ(kinfo_add_callback_leaf(kinfo_root(), "z", show_nothing, nullptr), 0);
    mkdir(kinfo_root(), "empty");  // directories are not listed
    // Names come in the order of attachment, and a directory's leaves stand at its place: version,
    // then x and y from below a, then z. With one NUL each that is 16 + 12 + 14 + 10 = 52 bytes.
    const std::string expected = std::string(".norvan.version") + '\0' + ".norvan.a.x" + '\0' + ".norvan.a.b.y" +
                                 '\0' + ".norvan.z" + '\0';
    EXPECT_EQ(list(nullptr, 0), (int)expected.size());

    std::vector<char> area(expected.size() + 8, '#');
    // An area with size 0 must stay untouched, which the '#' filling shows.
    EXPECT_EQ(list(area.data(), 0), (int)expected.size());
    EXPECT_EQ(area[0], '#');
    EXPECT_EQ(list(area.data(), expected.size()), (int)expected.size());
    EXPECT_EQ(std::string(area.data(), expected.size()), expected);

    // The second name does not fit: its last characters fill the room, with no NUL, and nothing beyond.
    std::fill(area.begin(), area.end(), '#');
    const size_t first = strlen(".norvan.version") + 1;
    // The first name takes 16 of the 21 bytes. The 5 left receive "n.a.x", the end of
    // ".norvan.a.x", and the next byte is still '#'. The answer remains the full 52.
    EXPECT_EQ(list(area.data(), first + 5), (int)expected.size());
    EXPECT_EQ(std::string(area.data(), first + 6), std::string(".norvan.version") + '\0' + "n.a.x#");
}

TEST_F(KinfoTest, InfoProcListsAfterAskingForTheSize) {
    kinfo_node* dev = mkdir(kinfo_root(), "vrc0");
    ASSERT_EQ(kinfo_add_callback_leaf(dev, "bus_id", show_nothing, nullptr), 0);
    const std::string expected = std::string(".norvan.version") + '\0' + ".norvan.vrc0.bus_id" + '\0';

    // The empty name selects the listing. The answer fills in size, type and mode, so the same
    // header can be sent again unchanged to fetch the names.
    proc_key_header h = header("");
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(h.size, expected.size());
    EXPECT_EQ(h.type, (uint32_t)KINFO_STRING);
    EXPECT_EQ(h.mode, KINFO_OP_READ);

    // The 4 spare bytes hold '#', so a copy running past the list would be seen.
    std::vector<char> data(expected.size() + 4, '#');
    ASSERT_EQ(info_ioctl_proc(&h, data.data()), 0);
    EXPECT_EQ(std::string(data.data(), expected.size() + 1), expected + "#");

    // Offering less copies what fits and still answers the whole size.
    std::fill(data.begin(), data.end(), '#');
    // With 10 bytes of room, only the last 10 characters of ".norvan.version" arrive:
    // "an.version".
    h = header("", 10);
    ASSERT_EQ(info_ioctl_proc(&h, data.data()), 0);
    EXPECT_EQ(h.size, expected.size());
    EXPECT_EQ(std::string(data.data(), 11), "an.version#");  // a name cut short keeps its end

    // The limit applies to the size offered, not to the list, which is far shorter. One byte over
    // it is refused with -12 even though the names would fit.
    h = header("", KINFO_MAX_DATA_BYTES + 1);
    EXPECT_EQ(info_ioctl_proc(&h, data.data()), -12);
}

TEST_F(KinfoTest, VersionReadsInTwoPasses) {
    proc_key_header h = header("norvan.version");
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(h.size, kVersionText.size());
    EXPECT_EQ(h.type, (uint32_t)KINFO_TEXT);
    EXPECT_EQ(h.mode, KINFO_MODE_READ_ONLY);
    EXPECT_EQ(read_text("norvan.version"), kVersionText);

    // Less than the text: the first bytes, and the size says how many.
    char data[8];
    memset(data, '#', sizeof(data));
    // A text answers the number of bytes copied, here 5, while the name list answers the whole
    // size even when it was cut.
    h = header("norvan.version", 5);
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(h.size, 5u);
    EXPECT_EQ(std::string(data, 6), kVersionText.substr(0, 5) + "#");
}

// Counts the calls of show_growing, which prints 6 characters on the first pass and a longer text
// on later ones, so measuring and printing disagree.
struct GrowingText {
    int passes = 0;
};
int show_growing(void* p, uint32_t, kinfo_buf* buf) {
    GrowingText* g = static_cast<GrowingText*>(p);
    g->passes++;
    kinfo_printf(buf, "%s", g->passes == 1 ? "short\n" : "a much longer second text\n");
    return 0;
}
// Prints before it fails, so the error must win over text that has already been produced.
int show_failing(void*, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "partial");
    return -7;
}

TEST_F(KinfoTest, TextReadIsBoundedByTheMeasuringPassAndPassesErrorsOn) {
    GrowingText growing;
    ASSERT_EQ(kinfo_add_callback_leaf(kinfo_root(), "growing", show_growing, &growing), 0);
    ASSERT_EQ(kinfo_add_callback_leaf(kinfo_root(), "failing", show_failing, nullptr), 0);
    // A text node with no show callback set; reading it answers -5.
    kinfo_node* bare = kinfo_new_node(KINFO_TEXT, "bare");
    kinfo_lock();
    ASSERT_EQ(kinfo_attach(kinfo_root(), bare), 0);
    kinfo_unlock();

    // The second pass prints more than measured: the copy stops at what was measured.
    char data[64];
    // Sent directly instead of through read_text, whose size question would already have used up
    // the short first pass. A request with room runs the callback twice, to measure and to print.
    // "short\n" measures 6, so only "a much" is copied.
    proc_key_header h = header("norvan.growing", sizeof(data));
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(growing.passes, 2);
    EXPECT_EQ(std::string(data, h.size), "a much");

    int rc = 0;
    read_text("norvan.failing", &rc);
    EXPECT_EQ(rc, -7);
    read_text("norvan.bare", &rc);
    EXPECT_EQ(rc, -5);
}

TEST_F(KinfoTest, PrintfMeasuresWithoutBufferAndFillsOnlyTheFreePart) {
    // With no buffer set, kinfo_printf only adds to total and leaves used at 0. "42-abc" counts 6,
    // and the empty string adds nothing.
    kinfo_buf measure = {};
    EXPECT_EQ(kinfo_printf(&measure, "%d-%s", 42, "abc"), 6);
    EXPECT_EQ(kinfo_printf(&measure, "%s", ""), 0);
    EXPECT_EQ(measure.total, 6u);
    EXPECT_EQ(measure.used, 0u);

    char text[8];
    kinfo_buf buf = {};
    buf.buffer = text;
    buf.buffer_size = sizeof(text);
    EXPECT_EQ(kinfo_printf(&buf, "abcd"), 4);
    // After "abcd", 4 of the 8 bytes are free and one is kept for the terminator, so "efg" is
    // stored. The result is the count stored, not the 6 characters asked for, and total follows it
    // to 7.
    EXPECT_EQ(kinfo_printf(&buf, "efghij"), 3);  // room for the terminator is kept
    EXPECT_EQ(kinfo_printf(&buf, "k"), 0);
    EXPECT_EQ(buf.used, 7u);
    EXPECT_EQ(buf.total, 7u);
    EXPECT_STREQ(text, "abcdefg");
}

// A SEQFILE iterator over a few items; tokens are 1000 + index, as the driver's iterators make them.
struct Items {
    int count = 3;
    int fail_at = -1;
    int starts = 0;
    std::vector<uintptr_t> stops;
};
void* items_start(void* p, int64_t* position, kinfo_buf*) {
    Items* items = static_cast<Items*>(p);
    items->starts++;
    // The offset of 1000 keeps the token of item 0 from being null, since a null token ends the
    // walk.
    return *position < items->count ? reinterpret_cast<void*>(1000 + *position) : nullptr;
}
void* items_next(void* p, void*, int64_t* position) {
    ++*position;
    return *position < static_cast<Items*>(p)->count ? reinterpret_cast<void*>(1000 + *position) : nullptr;
}
void items_stop(void* p, void* token) { static_cast<Items*>(p)->stops.push_back(reinterpret_cast<uintptr_t>(token)); }
int items_show(void* p, void* token, kinfo_buf* buf) {
    const int index = (int)(reinterpret_cast<uintptr_t>(token) - 1000);
    if (index == static_cast<Items*>(p)->fail_at) return -5;
    kinfo_printf(buf, "item %d\n", index);
    return 0;
}
const kinfo_seq_ops items_ops = {items_start, items_next, items_stop, items_show};

// An iterator whose token is a pool block: next frees it at the end, the stock stop when a show fails.
void* pooled_start(void*, int64_t*, kinfo_buf*) {
    // Each pass over the leaf starts anew and so allocates its own token, which either pooled_next
    // or the stop must free.
    int* token = static_cast<int*>(knrv_malloc(sizeof(int), KNRV_TAG_SMALL));
    *token = 0;
    return token;
}
void* pooled_next(void*, void* token, int64_t*) {
    // The token counts 0, then 1, and is freed on reaching 2. Returning null after the free
    // matters: stop then receives no token and can't free the block a second time.
    if (++*static_cast<int*>(token) < 2) return token;
    knrv_free(token);
    return nullptr;
}
// fail is the leaf's private pointer, and being non-null is enough to make it fail; the value
// behind it is not read.
int pooled_show(void* fail, void* token, kinfo_buf* buf) {
    if (fail) return -5;
    kinfo_printf(buf, "%d\n", *static_cast<int*>(token));
    return 0;
}
const kinfo_seq_ops pooled_ops = {pooled_start, pooled_next, kinfo_iter_stop_free, pooled_show};

TEST_F(KinfoTest, SeqfileLeafPrintsEachItemAndStopsOnce) {
    Items items, failing, empty;
    failing.fail_at = 1;
    empty.count = 0;
    ASSERT_EQ(kinfo_add_seq_leaf(kinfo_root(), "items", &items_ops, &items), 0);
    ASSERT_EQ(kinfo_add_seq_leaf(kinfo_root(), "failing", &items_ops, &failing), 0);
    ASSERT_EQ(kinfo_add_seq_leaf(kinfo_root(), "empty", &items_ops, &empty), 0);
    ASSERT_EQ(kinfo_add_seq_leaf(kinfo_root(), "pooled", &pooled_ops, nullptr), 0);
    int fail = 1;
    ASSERT_EQ(kinfo_add_seq_leaf(kinfo_root(), "pooled-failing", &pooled_ops, &fail), 0);

    EXPECT_EQ(read_text("norvan.items"), "item 0\nitem 1\nitem 2\n");
    EXPECT_EQ(items.starts, 3);  // the stat's pass, then measuring and printing
    // A walk that runs to its end still gets one stop, with a null token. Three passes make three
    // entries of 0.
    EXPECT_EQ(items.stops, (std::vector<uintptr_t>{0, 0, 0}));

    int rc = 0;
    read_text("norvan.failing", &rc);
    EXPECT_EQ(rc, -5);
    // Only one entry: the size question already failed at index 1, token 1001, so read_text sent
    // no second request.
    EXPECT_EQ(failing.stops, (std::vector<uintptr_t>{1001}));  // stopped at the item that failed

    // An empty text is a success, so rc tells it apart from a failed read, which also returns "".
    EXPECT_EQ(read_text("norvan.empty", &rc), "");
    EXPECT_EQ(rc, 0);
    // The fixture checks that every token was freed.
    EXPECT_EQ(read_text("norvan.pooled"), "0\n1\n");
    read_text("norvan.pooled-failing", &rc);
    EXPECT_EQ(rc, -5);
}

// Subtrees come and go while another thread lists and reads: every walk sees a whole tree.
TEST_F(KinfoTest, ChangesAndReadsOnTwoThreadsAreSerialised) {
    // The main thread reads while this one builds and removes the same subtree. Each removal has
    // to finish before the next round, or the mkdir of "dev" would answer -17.
    std::thread changer = kernel_thread([] {
        for (int i = 0; i < 200; i++) {
            kinfo_node* dir = nullptr;
            ASSERT_EQ(kinfo_mkdir(kinfo_root(), "dev", &dir), 0);
            kinfo_node* sub = nullptr;
            ASSERT_EQ(kinfo_mkdir(dir, "sub", &sub), 0);
            ASSERT_EQ(kinfo_add_callback_leaf(sub, "leaf", show_nothing, nullptr), 0);
            kinfo_remove_tree(&dir);
        }
    });
    const int alone = (int)strlen(".norvan.version") + 1;
    // Just two sizes are possible, 16 or 16 + 21 = 37. Directories are not listed, so a tree
    // caught with only dev, or dev and sub, counts as 16; any other size would mean a walk saw a
    // half-changed tree.
    const int with_leaf = alone + (int)strlen(".norvan.dev.sub.leaf") + 1;
    for (int i = 0; i < 200; i++) {
        proc_key_header h = header("");
        ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
        EXPECT_TRUE((int)h.size == alone || (int)h.size == with_leaf) << h.size;
        EXPECT_EQ(read_text("norvan.version"), kVersionText);
    }
    // The changer must be done before the test ends, since TearDown frees the tree it works on.
    changer.join();
}

// Adds value leaves backed by the fixture's own members, so a test can compare what a request
// answers with the variable itself. The members outlive the nodes, which TearDown frees.
class KinfoValueTest : public KinfoTest {
protected:
    void SetUp() override {
        KinfoTest::SetUp();
        dir = mkdir(kinfo_root(), "v");
        value_leaf(dir, "i32", KINFO_INT32, 4, &i32, KINFO_MODE_READ_WRITE);
        value_leaf(dir, "u32", KINFO_UINT32, 4, &u32);
        value_leaf(dir, "u64", KINFO_UINT64, 8, &u64);
        value_leaf(dir, "str", KINFO_STRING, sizeof(str), str, KINFO_MODE_READ_WRITE);
        // Shares its storage with "str" but is read-only, so what is written through one name can
        // be read through the other.
        value_leaf(dir, "rostr", KINFO_STRING, sizeof(str), str);
    }
    kinfo_node* dir = nullptr;
    int32_t i32 = -5;
    // Each byte differs, here and in u64, so a copy that is short or out of order can't pass for
    // the right one.
    uint32_t u32 = 0x11223344u;
    uint64_t u64 = 0x0102030405060708ull;
    // 15 characters and the terminator fill the array exactly, which makes the leaf's size 16.
    char str[16] = "sixteen bytes..";
};

TEST_F(KinfoValueTest, StatAnswersSizeTypeAndMode) {
    struct Case {
        const char* name;
        uint32_t size, type, mode;
    } const cases[] = {
        {"norvan.v.i32", 4, KINFO_INT32, KINFO_MODE_READ_WRITE},
        {"norvan.v.u32", 4, KINFO_UINT32, KINFO_MODE_READ_ONLY},
        {"norvan.v.u64", 8, KINFO_UINT64, KINFO_MODE_READ_ONLY},
        {"norvan.v.str", 16, KINFO_STRING, KINFO_MODE_READ_WRITE},
        {"norvan.v", 0, KINFO_DIR, KINFO_MODE_READ_ONLY},
    };
    for (const Case& c : cases) {
        // The 99s show that a size-0 request does not check the type and mode it is given, but
        // overwrites both with the node's own.
        proc_key_header h = header(c.name, 0, 99, 99);
        ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0) << c.name;
        EXPECT_EQ(h.size, c.size) << c.name;
        EXPECT_EQ(h.type, c.type) << c.name;
        EXPECT_EQ(h.mode, c.mode) << c.name;
    }
}

TEST_F(KinfoValueTest, RefusedRequestsAnswerTheirErrorAndChangeNothing) {
    // Each row breaks one rule: -2 for no such node, -22 for a wrong or zero type or a zero mode,
    // -13 for a write the mode forbids, -12 for a size that does not fit, -5 for a directory. A
    // string read into 15 bytes is refused, not cut as a text would be.
    struct Case {
        const char* what;
        const char* name;
        uint32_t size, type, mode;
        int rc;
    } const cases[] = {
        {"missing", "norvan.v.nope", 4, KINFO_UINT32, KINFO_OP_READ, -2},
        {"zero type", "norvan.v.u32", 4, 0, KINFO_OP_READ, -22},
        {"wrong type", "norvan.v.u32", 4, KINFO_INT32, KINFO_OP_READ, -22},
        {"zero mode", "norvan.v.u32", 4, KINFO_UINT32, 0, -22},
        {"write to 0444", "norvan.v.u32", 4, KINFO_UINT32, KINFO_OP_WRITE, -13},
        {"read and write to 0444", "norvan.v.u32", 4, KINFO_UINT32, KINFO_OP_READ | KINFO_OP_WRITE, -13},
        {"read into 2 bytes", "norvan.v.u32", 2, KINFO_UINT32, KINFO_OP_READ, -12},
        {"read u64 into 4", "norvan.v.u64", 4, KINFO_UINT64, KINFO_OP_READ, -12},
        {"write 8 into i32", "norvan.v.i32", 8, KINFO_INT32, KINFO_OP_WRITE, -12},
        {"write past the string", "norvan.v.str", 17, KINFO_STRING, KINFO_OP_WRITE, -12},
        {"read string into less", "norvan.v.str", 15, KINFO_STRING, KINFO_OP_READ, -12},
        {"string read too large", "norvan.v.str", KINFO_MAX_DATA_BYTES + 1, KINFO_STRING, KINFO_OP_READ, -12},
        {"directory", "norvan.v", 4, KINFO_DIR, KINFO_OP_READ, -5},
    };
    char data[32] = "should not be written";
    for (const Case& c : cases) {
        // The value is preset so that a refused read which still stored its number would be
        // noticed. Some rows claim more room than data has, which works only because they are
        // refused before any copy.
        proc_key_header h = header(c.name, c.size, c.type, c.mode, 0xFEEDull);
        EXPECT_EQ(info_ioctl_proc(&h, data), c.rc) << c.what;
        EXPECT_EQ(h.value, 0xFEEDull) << c.what;
    }
    EXPECT_EQ(u32, 0x11223344u);
    EXPECT_EQ(i32, -5);
    EXPECT_STREQ(data, "should not be written");
    EXPECT_STREQ(str, "sixteen bytes..");
    EXPECT_TRUE(debug_has("Cannot find node norvan.v.nope.\n"));
}

TEST_F(KinfoValueTest, NumbersTravelInTheValueField) {
    // Room beyond the variable's 4 bytes is fine for a read, whereas a write of 8 bytes into a
    // 4-byte leaf is refused. The preset ones may remain in the upper half, so only the lower 32
    // bits are compared.
    for (uint32_t size : {4u, 8u}) {
        proc_key_header h = header("norvan.v.u32", size, KINFO_UINT32, KINFO_OP_READ, ~0ull);
        ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0) << size;
        EXPECT_EQ((uint32_t)h.value, 0x11223344u) << size;  // the first 4 bytes
    }
    proc_key_header h = header("norvan.v.u64", 8, KINFO_UINT64, KINFO_OP_READ);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(h.value, 0x0102030405060708ull);

    // The cast keeps the upper half of the value zero; the lower 4 bytes carry the bit pattern of
    // -1234 into the variable.
    h = header("norvan.v.i32", 4, KINFO_INT32, KINFO_OP_WRITE, (uint32_t)-1234);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(i32, -1234);
    // Both bits: the write lands first, the read answers it.
    h = header("norvan.v.i32", 4, KINFO_INT32, KINFO_OP_WRITE | KINFO_OP_READ, 77);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(i32, 77);
    EXPECT_EQ((uint32_t)h.value, 77u);
}

TEST_F(KinfoValueTest, StringsTravelAfterTheHeader) {
    char data[24];
    memset(data, '#', sizeof(data));
    // Six bytes take the terminator along, and the request's size of 6 sends it too.
    memcpy(data, "hello", 6);
    proc_key_header h = header("norvan.v.str", 6, KINFO_STRING, KINFO_OP_WRITE);
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(std::string(str, 6), std::string("hello\0", 6));
    EXPECT_EQ(std::string(str + 6), "n bytes..");  // only the bytes sent are written

    // A larger area gets the string's 16 bytes and nothing behind them.
    memset(data, '#', sizeof(data));
    // Reads the storage just changed through "str", so the 16 bytes contain "hello", its NUL and
    // the old tail. The remaining 8 of the 24 bytes keep their '#'.
    h = header("norvan.v.rostr", sizeof(data), KINFO_STRING, KINFO_OP_READ);
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(std::string(data, sizeof(data)), std::string(str, sizeof(str)) + "########");
}

// Accessor: counts calls, answers a fixed value, keeps what was written.
struct Probe {
    uint32_t last_op = 0;
    uint64_t read_length = 0;
    uint64_t written_length = 0;
    char written[16] = {};
    int fail = 0;
};
// Either side can be null when the request does not ask for it, so each is tested before use. A
// write is stored cut to 16 bytes, but its full length is kept for the test to check.
int probe_access(void* p, uint32_t op, kinfo_access* read, kinfo_access* write) {
    Probe* probe = static_cast<Probe*>(p);
    probe->last_op = op;
    if (probe->fail) return probe->fail;
    if (write) {
        probe->written_length = write->length;
        memcpy(probe->written, write->data, write->length < 16 ? write->length : 16);
    }
    if (read) probe->read_length = read->length;
    if (read && read->type == KINFO_STRING) {
        memcpy(read->data, "abc", 3);
        // Lowering the length tells the caller how many bytes were really filled; only these are
        // copied back.
        read->length = 3;
    } else if (read) {
        const uint32_t v = 0xC0FFEEu;
        memcpy(read->data, &v, sizeof(v));
    }
    return 0;
}

TEST_F(KinfoValueTest, AccessorLeavesAnswerForTheirValue) {
    Probe num, text;
    value_leaf(dir, "anum", KINFO_UINT32, 4, &num, KINFO_MODE_READ_WRITE, probe_access);
    value_leaf(dir, "atext", KINFO_STRING, 16, &text, KINFO_MODE_READ_WRITE, probe_access);

    proc_key_header h = header("norvan.v.anum", 4, KINFO_UINT32, KINFO_OP_READ);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(num.last_op, KINFO_OP_READ);
    // The whole 64-bit field can be compared, because the header started with value 0 and the
    // accessor fills only its lower 4 bytes.
    EXPECT_EQ(h.value, 0xC0FFEEu);
    h = header("norvan.v.anum", 4, KINFO_UINT32, KINFO_OP_WRITE, 9);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(num.last_op, KINFO_OP_WRITE);
    EXPECT_EQ(num.written_length, 4u);
    EXPECT_EQ(num.written[0], 9);
    // An area larger than the value field still gives the accessor only the field's 8 bytes to fill.
    h = header("norvan.v.anum", 64, KINFO_UINT32, KINFO_OP_READ);
    ASSERT_EQ(info_ioctl_proc(&h, nullptr), 0);
    EXPECT_EQ(num.read_length, sizeof(h.value));

    // The accessor's length bounds what goes back.
    char data[20];
    memset(data, '#', sizeof(data));
    // Area 20, leaf size 16, accessor length 3: the smallest one counts, so the fourth byte is
    // still '#'.
    h = header("norvan.v.atext", sizeof(data), KINFO_STRING, KINFO_OP_READ);
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(std::string(data, 4), "abc#");
    memcpy(data, "xyz", 4);
    h = header("norvan.v.atext", 4, KINFO_STRING, KINFO_OP_WRITE);
    ASSERT_EQ(info_ioctl_proc(&h, data), 0);
    EXPECT_EQ(text.written_length, 4u);
    EXPECT_STREQ(text.written, "xyz");

    // The accessor's error is passed on as it is, and the value sent in, 5, stays in the header.
    num.fail = -16;
    h = header("norvan.v.anum", 4, KINFO_UINT32, KINFO_OP_READ, 5);
    EXPECT_EQ(info_ioctl_proc(&h, nullptr), -16);
    EXPECT_EQ(h.value, 5u);
}

TEST_F(KinfoValueTest, FaultsOnTheCallersAreaAnswerEfaultAndEnomemForTheList) {
    nrvplat::InProcessUser user;  // no memory of its own: every address faults
    nrvplat::set_thread_process(&user);
    char data[32] = {};
    // The room of 64 is needed to reach the copy; a size of 0 would answer without touching the
    // area.
    proc_key_header h = header("norvan.version", 64);
    EXPECT_EQ(info_ioctl_proc(&h, data), -14);
    h = header("norvan.v.str", 16, KINFO_STRING, KINFO_OP_READ);
    EXPECT_EQ(info_ioctl_proc(&h, data), -14);
    h = header("norvan.v.str", 6, KINFO_STRING, KINFO_OP_WRITE);
    EXPECT_EQ(info_ioctl_proc(&h, data), -14);
    // The faulting write must leave the variable as it was.
    EXPECT_STREQ(str, "sixteen bytes..");
    // The name listing reports the same kind of fault as -12, not -14.
    h = header("", 16);
    EXPECT_EQ(info_ioctl_proc(&h, data), -12);
    // Numbers do not touch the area.
    h = header("norvan.v.u32", 4, KINFO_UINT32, KINFO_OP_READ);
    EXPECT_EQ(info_ioctl_proc(&h, data), 0);
    // user goes out of scope here, so the thread must not keep pointing at it.
    nrvplat::set_thread_process(nullptr);
}

// A program that never answers a copy of its data area (a debugger holds it, or it is hostile).
class StalledProgram : public nrvplat::InProcessUser {
public:
    bool read(uint64_t address, void* out, size_t length) override {
        stall();
        return nrvplat::InProcessUser::read(address, out, length);
    }
    bool write(uint64_t address, const void* in, size_t length) override {
        stall();
        return nrvplat::InProcessUser::write(address, in, length);
    }
    bool stalled() {
        std::lock_guard<std::mutex> l(mu_);
        return stalled_;
    }
    // released_ stays set, so copies that come later pass without waiting.
    void release() {
        std::lock_guard<std::mutex> l(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void stall() {
        std::unique_lock<std::mutex> l(mu_);
        // Set before the wait, so once stalled() is true the request is known to be in the middle
        // of its copy. The wait's condition also covers a release that came first.
        stalled_ = true;
        cv_.wait(l, [&] { return released_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false, released_ = false;
};

// Whichever way a request's data crosses to its program, a program that does not answer holds only its
// own request: another program's request of the tree goes on meanwhile.
TEST_F(KinfoValueTest, AProgramThatNeverAnswersACopyHoldsNoOtherRequest) {
    // Covers text copied out, a string copied out and a string copied in.
    struct Case {
        const char* what;
        proc_key_header request;
    } const cases[] = {
        {"text read", header("norvan.version", 64)},
        {"string read", header("norvan.v.str", 16, KINFO_STRING, KINFO_OP_READ)},
        {"string write", header("norvan.v.str", 6, KINFO_STRING, KINFO_OP_WRITE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StalledProgram program;
        char area[64] = "hello";
        // Makes the area reachable for the program, so after the release the copy works and the
        // request ends with 0. Without a range each address would fault.
        program.add_range(area, sizeof(area));
        // Neither success nor an error code, so the final check can't pass unless the request has
        // really returned.
        int stalled_rc = 1;
        std::thread stalled = kernel_thread([&] {
            // The process is set per thread: only this thread's copies stall, while the other one
            // reads into its own memory.
            nrvplat::set_thread_process(&program);
            proc_key_header h = c.request;
            stalled_rc = info_ioctl_proc(&h, area);
            nrvplat::set_thread_process(nullptr);
        });
        ASSERT_TRUE(eventually([&] { return program.stalled(); }));
        std::atomic<bool> other_done{false};
        std::string other_text;
        std::thread other = kernel_thread([&] {
            other_text = read_text("norvan.version");
            other_done = true;
        });
        // The outcome is kept and judged only after the release and both joins, because a blocked
        // second request can finish only once the first one lets go.
        const bool went_on = eventually([&] { return other_done.load(); });
        program.release();
        stalled.join();
        other.join();
        EXPECT_TRUE(went_on) << "the other program waited for the stalled one";
        EXPECT_EQ(other_text, kVersionText);
        EXPECT_EQ(stalled_rc, 0);
    }
    // The string write was held up the longest way round, yet after its release the 6 bytes
    // arrived in the variable.
    EXPECT_EQ(std::string(str, 6), std::string("hello\0", 6));
}

TEST_F(KinfoTest, NameOfTheHeaderEndsInsideTheRecord) {
    // The record alone, as the control's kernel copy holds it; no byte after the name is zero, so a name
    // read to its first NUL would run past the record (and name a node "xxxx..." below the version leaf).
    std::vector<char> record(sizeof(proc_key_header));
    memset(record.data(), 'x', record.size());
    // The name is padded with dots up to the end of its field. Lookup skips empty components, so
    // the name still finds the version leaf once its last byte has become zero.
    memset(record.data(), '.', KINFO_KEY_NAME_SIZE);
    memcpy(record.data(), "norvan.version", 14);
    proc_key_header* h = reinterpret_cast<proc_key_header*>(record.data());
    std::vector<char> data(kVersionText.size() + 8, '#');
    // The size field holds 'x' bytes too and reads as 0x78787878, far more than data has. The copy
    // still stops at the measured text, so room for the version is enough.
    ASSERT_EQ(info_ioctl_proc(h, data.data()), 0);
    // The terminator is written into the caller's own record, at the cost of the field's last
    // character.
    EXPECT_EQ(h->name[KINFO_KEY_NAME_SIZE - 1], '\0');
    EXPECT_EQ(std::string(data.data(), h->size), kVersionText);
}

}  // namespace
