// The NAND array's lasting state: contents and program history surviving a reboot through the flash
// folder, and a damaged flash file refused with its reason.
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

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
        return nand->load(folder());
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
    ASSERT_TRUE(nand->save(folder())) << nand->error();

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

TEST_F(NandTest, MissingFlashFileIsAnErasedCard) {
    EXPECT_TRUE(reboot()) << nand->error();
    EXPECT_EQ(page(0, row(0, 0)), nullptr);
}

TEST_F(NandTest, DamagedFlashFileIsRefusedWithItsReason) {
    program(1, row(2, 0), pattern(560, 1));
    run();
    ASSERT_TRUE(nand->save(folder()));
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
        EXPECT_FALSE(nand->load(folder()));
        EXPECT_NE(nand->error().find(c.reason), std::string::npos) << nand->error();
        EXPECT_NE(nand->error().find("nand.img"), std::string::npos);
        EXPECT_EQ(page(1, row(2, 0)), nullptr);
    }
    put_file(good);
    EXPECT_TRUE(reboot()) << nand->error();
    EXPECT_NE(page(1, row(2, 0)), nullptr);
}

TEST_F(NandTest, SaveThatCannotBeWrittenOutFails) {
    // The small image sits in the stream's buffer until close, where the full device refuses it.
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink("/dev/full", file() + ".tmp");
    EXPECT_FALSE(nand->save(folder()));
    EXPECT_NE(nand->error().find("cannot write"), std::string::npos) << nand->error();
    EXPECT_FALSE(std::filesystem::exists(file()));

    std::filesystem::create_directories(file());
    EXPECT_FALSE(nand->load(folder()));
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
