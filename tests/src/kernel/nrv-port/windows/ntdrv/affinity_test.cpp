// Interrupt affinity: the NRV_AFFINITY syntax check with its messages, the entry that applies to a
// card, node and group masks, and the default placement over the processors of a node.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/windows/ntdrv/affinity.h"
#include "nrvplat/services.h"

namespace {

// One group of 16 processors: node 0 holds 0-7, node 1 holds 8-15 (of which 14 is inactive).
class AffinityTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        config.groups = {nrvplat::ProcessorGroup{16, 0xBFFF}};
        config.nodes = {nrvplat::NumaNode{0, 0, 0x00FF}, nrvplat::NumaNode{1, 0, 0xFF00}};
    }
    void SetUp() override {
        KernelTest::SetUp();
        knrv_lookup_optional_routines();
        nrv_affinity_reset();
        nrvplat::clear_debug_capture();
    }
    static std::string log() {
        std::string all;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) all += l.text;
        return all;
    }
};

struct SyntaxCase {
    const char* text;
    bool valid;
    unsigned position;     // 1-based character reported
    const char* message;   // the specific complaint
    const char* quoted;    // the text shown up to and including that character
};

TEST_F(AffinityTest, SyntaxCheckAcceptsEntriesAndPointsAtTheFirstBadCharacter) {
    const SyntaxCase cases[] = {
        {"", true, 0, nullptr, nullptr},
        {"3,0", true, 0, nullptr, nullptr},
        {"0:3,N1,0xF", true, 0, nullptr, nullptr},
        {"3,nN1,ff;4,g2", true, 0, nullptr, nullptr},
        {"3,1,FFFFFFFFFFFFFFFF", true, 0, nullptr, nullptr},
        {"3,N1;", false, 6, NRV_MSG_AFFINITY_BAD_DEVICE, "3,N1;"},
        {"3", false, 2, NRV_MSG_AFFINITY_BAD_DEVICE, "3"},
        {"a,1", false, 1, NRV_MSG_AFFINITY_BAD_DEVICE, "a"},
        {"0:1:3,0", false, 4, NRV_MSG_AFFINITY_BAD_DEVICE, "0:1:"},
        {"3,X1", false, 3, NRV_MSG_AFFINITY_BAD_NUMBER, "3,X"},
        {"3,G", false, 4, NRV_MSG_AFFINITY_BAD_NUMBER, "3,G"},
        {"3,1,0x", false, 7, NRV_MSG_AFFINITY_BAD_MASK, "3,1,0x"},
        {"3,1,0xZ", false, 7, NRV_MSG_AFFINITY_BAD_MASK, "3,1,0xZ"},
        {"3,1,1FFFFFFFFFFFFFFFF", false, 21, NRV_MSG_AFFINITY_MASK_TOO_LONG, "3,1,1FFFFFFFFFFFFFFFF"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.text);
        nrvplat::clear_debug_capture();
        EXPECT_EQ(nrv_affinity_check(c.text), c.valid);
        const std::string text = log();
        if (c.valid) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        const std::string where = "Invalid NRV_AFFINITY parameter syntax at character " + std::to_string(c.position) +
                                  ": \"" + c.quoted + "\". Manual affinity settings are disabled!\n";
        EXPECT_NE(text.find(where), std::string::npos) << text;
    }
}

TEST_F(AffinityTest, ParseFindsTheEntryOfTheCardsDomainAndBus) {
    nrv_affinity_entry e{};
    ASSERT_TRUE(nrv_affinity_parse("2,G1;0:3,N1,0xF", 0, 3, &e));
    EXPECT_TRUE(e.node);
    EXPECT_EQ(e.number, 1u);
    EXPECT_EQ(e.mask, 0xFull);
    ASSERT_TRUE(nrv_affinity_parse("1:3,G0;3,2", 0, 3, &e));  // domain 1 is another card
    EXPECT_FALSE(e.node);
    EXPECT_EQ(e.number, 2u);
    EXPECT_EQ(e.mask, ~0ull);
    EXPECT_FALSE(nrv_affinity_parse("2,G1;3,N1", 0, 4, &e));
}

TEST_F(AffinityTest, ManualSettingsGiveNodeOrGroupProcessorsThatAreActive) {
    nrv_affinity a{};
    nrv_affinity_choose("0:3,N1,0xF", 0, 3, nullptr, 0, false, &a);
    EXPECT_EQ(a.mask, 0xF00u);  // the first four processors of node 1
    EXPECT_EQ(a.node, 1);
    EXPECT_EQ(a.group, 0);
    nrv_affinity_choose("3,N1", 0, 3, nullptr, 0, false, &a);
    EXPECT_EQ(a.mask, 0xBF00u);  // processor 14 is not active
    nrv_affinity_choose("3,G0", 0, 3, nullptr, 0, false, &a);
    EXPECT_EQ(a.mask, 0xBFFFu);
    EXPECT_EQ(log().find("no affinity configuration found"), std::string::npos);
}

TEST_F(AffinityTest, DefaultPlacementGivesConsecutiveCardsConsecutiveProcessors) {
    nrv_affinity first{}, second{};
    nrv_affinity_choose("", 0, 3, nullptr, 0, false, &first);
    nrv_affinity_choose("", 0, 4, nullptr, 1, false, &second);
    EXPECT_EQ(first.mask, 0x1u);
    EXPECT_EQ(second.mask, 0x2u);
    EXPECT_NE(log().find("vrc1: no affinity configuration found"), std::string::npos);

    // A bad text switches manual settings off: the default applies.
    nrv_affinity third{};
    nrv_affinity_choose("3,N1;", 0, 3, nullptr, 2, false, &third);
    EXPECT_EQ(third.mask, 0x4u);
    nrv_affinity none{};
    nrv_affinity_choose("", 0, 3, nullptr, 3, true, &none);
    EXPECT_EQ(none.mask, 0u);
}

TEST_F(AffinityTest, RotationSkipsInactiveProcessorsAndWraps) {
    nrv_affinity a{};
    for (int card = 0; card < 7; ++card) nrv_affinity_choose("9,N1", 0, 3, nullptr, card, false, &a);  // no match
    // Node 0 by default (no node known): processors 0..6, then 7, then 0 again.
    nrv_affinity_choose("", 0, 3, nullptr, 7, false, &a);
    EXPECT_EQ(a.mask, 0x80u);
    nrv_affinity_choose("", 0, 3, nullptr, 8, false, &a);
    EXPECT_EQ(a.mask, 0x1u);
}

}  // namespace
