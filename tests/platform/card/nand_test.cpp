// The NAND array's lasting state: contents and program history surviving a reboot through the flash
// folder, and a damaged flash file refused with its reason.
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "bounded_memory.h"
#include "media_rig.h"

using namespace mediatest;

namespace {

class NandTest : public MediaTest {
protected:
    std::string folder() { return root() + "/flash"; }
    std::string file() { return folder() + "/nand.img"; }
    std::vector<uint8_t> file_bytes() {
        std::ifstream f(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void put_file(const std::vector<uint8_t>& bytes) {
        std::ofstream f(file(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A new card on the same folder.
    bool reboot() {
        build();
        return nand->load(folder(), rig.clock);
    }
};

}  // namespace

TEST_F(NandTest, ContentsAndProgramHistorySurviveAReboot) {
    const auto data = pattern(1400, 11);
    program(0, row(7, 0), data);
    program(3, row(7, 0), data);
    program(3, row(7, 1), data);
    run();
    erase(3, 7, 0x0F);   // pads 0-3 only: a partly erased page set must persist as such
    run();
    const uint64_t seq = page(0, row(7, 0))->program_sequence;
    ASSERT_TRUE(nand->save(folder(), rig.clock)) << nand->error();

    ASSERT_TRUE(reboot()) << nand->error();
    read(0, row(7, 0), 0, 1400);
    EXPECT_EQ(take_read(), data);
    const auto* pg = page(3, row(7, 1));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pads_programmed, 0xF0u);
    EXPECT_TRUE(pg->pads[0].empty());
    EXPECT_EQ(pg->data_pad_mask, kDataPads);
    EXPECT_EQ(pg->parity_pad, kParityPad);
    expect_clean();

    // The program rules still know what was programmed before the reboot, and sequences keep rising.
    program(0, row(7, 0), data);
    run();
    EXPECT_TRUE(rig.has("program.not_erased"));
    program(0, row(8, 0), data);
    run();
    EXPECT_GT(page(0, row(8, 0))->program_sequence, seq);
}

// Erase counts, program ages and read counts carry over a save and a load on the next boot's clock,
// which starts at 0 again; a file of the first version loads its pages with no wear at all.
TEST_F(NandTest, WearSurvivesASaveAndLoad) {
    constexpr uint64_t kDay = 864000000000ull;   // 100 ns units
    erase(2, 5);
    erase(2, 5);
    run();
    rig.clock = 3 * kDay;
    program(2, row(5, 0), pattern(560, 3));
    run();
    for (int i = 0; i < 3; ++i) {
        read(2, row(5, 0), 0, 560);
        take_read();
    }
    rig.clock = 5 * kDay;
    ASSERT_TRUE(nand->save(folder(), rig.clock)) << nand->error();
    const auto v2 = file_bytes();

    rig.clock = kDay;   // the next boot, a day in
    ASSERT_TRUE(reboot()) << nand->error();
    EXPECT_FALSE(nand->loaded_without_wear());
    EXPECT_EQ(nand->erase_count(2, 5), 2u);
    EXPECT_EQ(nand->read_count(2, row(5, 0)), 3u);
    EXPECT_EQ(page(2, row(5, 0))->programmed_at, -int64_t(kDay)) << "two days old at the save";

    // The same page in a version-1 file: the header's version 1 and records without the age field.
    std::vector<uint8_t> v1(v2.begin(), v2.begin() + 32);
    v1[8] = 1;
    const size_t record = 32 + 8 + 8 * 2112;   // fixed part, the age, eight stored pads
    std::vector<uint8_t> body(v2.begin() + 32, v2.begin() + 32 + 32);
    body.insert(body.end(), v2.begin() + 32 + 40, v2.begin() + 32 + record);
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : body) h = (h ^ b) * 0x100000001B3ull;
    v1.insert(v1.end(), body.begin(), body.end());
    for (int i = 0; i < 8; ++i) v1.push_back(static_cast<uint8_t>(h >> (8 * i)));
    put_file(v1);
    ASSERT_TRUE(reboot()) << nand->error();
    EXPECT_TRUE(nand->loaded_without_wear());
    EXPECT_EQ(nand->erase_count(2, 5), 0u);
    EXPECT_EQ(nand->read_count(2, row(5, 0)), 0u);
    EXPECT_EQ(page(2, row(5, 0))->programmed_at, int64_t(kDay));
    read(2, row(5, 0), 0, 560);
    EXPECT_EQ(take_read(), pattern(560, 3));
}

TEST_F(NandTest, MissingFlashFileIsAnErasedCard) {
    EXPECT_TRUE(reboot()) << nand->error();
    EXPECT_EQ(page(0, row(0, 0)), nullptr);
}

TEST_F(NandTest, DamagedFlashFileIsRefusedWithItsReason) {
    program(1, row(2, 0), pattern(560, 1));
    run();
    ASSERT_TRUE(nand->save(folder(), rig.clock));
    const auto good = file_bytes();
    ASSERT_GT(good.size(), 100u);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"shorter than the header", [](auto& b) { b.resize(20); }, "shorter than its header"},
        {"bad magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
        {"unknown version", [](auto& b) { b[8] = 9; }, "unknown version"},
        {"other geometry", [](auto& b) { b[12] = 16; }, "geometry differs"},
        {"truncated record", [](auto& b) { b.resize(b.size() - 9); }, "truncated"},
        {"flipped data byte", [](auto& b) { b[200] ^= 0x10; }, "checksum mismatch"},
        {"more records than present", [](auto& b) { b[24] = 2; }, "truncated"},
        {"trailing bytes", [](auto& b) { b.push_back(0); }, "trailing bytes"},
        {"stored pads beyond the card's", [](auto& b) { b[32 + 20 + 3] = 0x80; }, "beyond the card's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.damage(bytes);
        put_file(bytes);
        build();
        // The new card keeps its own (erased) contents rather than half of a damaged image.
        EXPECT_FALSE(nand->load(folder(), rig.clock));
        EXPECT_NE(nand->error().find(c.reason), std::string::npos) << nand->error();
        EXPECT_NE(nand->error().find("nand.img"), std::string::npos);
        EXPECT_EQ(page(1, row(2, 0)), nullptr);
    }
    put_file(good);
    EXPECT_TRUE(reboot()) << nand->error();
    EXPECT_NE(page(1, row(2, 0)), nullptr);
}

// A file far larger than the records it announces (a sparse one costs no disk) is refused from its header
// and size, or at its first record, without being read whole.
TEST_F(NandTest, AHugeFlashFileIsRefusedWithoutBeingReadWhole) {
    ASSERT_TRUE(nand->save(folder(), rig.clock));
    const auto header = file_bytes();  // an erased card: the header, no records, empty wear sections
    ASSERT_GE(header.size(), 32u);
    constexpr off_t kHuge = off_t(64) << 30;
    // A load maps a scratch array beside this one: address space, not memory.
    const size_t mapped = static_cast<size_t>(nand->mapped_bytes());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> head;
        off_t size;
        const char* reason;
    };
    const Case cases[] = {
        {"zeros", [](auto& b) { b.assign(32, 0); }, kHuge, "bad magic"},
        {"a good header and one record of zeros", [](auto& b) { b[24] = 1; }, kHuge, "record 0 checksum mismatch"},
        {"more records than the file can hold", [](auto& b) { b[24] = b[25] = b[26] = b[27] = 0xFF; }, 4096,
         "truncated"},
        // No records, then an erase-count section announcing all the entries a count can say.
        {"an erase-count section of zeros", [](auto& b) { b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF}); }, kHuge,
         "erase counts repeat an entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> head(header.begin(), header.begin() + 32);
        c.head(head);
        put_file(head);
        std::filesystem::resize_file(file(), static_cast<uintmax_t>(c.size));
        build();
        EXPECT_TRUE(within_bounded_memory([&] {
            return !nand->load(folder(), rig.clock) && nand->error().find(c.reason) != std::string::npos;
        }, mapped));
    }
}

TEST_F(NandTest, SaveThatCannotBeWrittenOutFails) {
    // The small image sits in the stream's buffer until close, where the full device refuses it.
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink("/dev/full", file() + ".tmp");
    EXPECT_FALSE(nand->save(folder(), rig.clock));
    EXPECT_NE(nand->error().find("cannot write"), std::string::npos) << nand->error();
    EXPECT_FALSE(std::filesystem::exists(file()));

    std::filesystem::create_directories(file());
    EXPECT_FALSE(nand->load(folder(), rig.clock));
    EXPECT_NE(nand->error().find("not a regular file"), std::string::npos) << nand->error();
}

TEST_F(NandTest, PadCountsBeyondTheMaskWidthStayInsideIt) {
    // 33 pads (a card the driver must refuse): erase must not shift past a 32-bit pad mask.
    nrvcard::NandArray wide(33, 2112, 64);
    wide.page_for_program(0, 1).programmed = true;
    wide.page(0, 1)->pads_programmed = 1;
    wide.erase(0, 0, 0xFFFFFFFF);
    EXPECT_EQ(wide.page(0, 1), nullptr);
}
