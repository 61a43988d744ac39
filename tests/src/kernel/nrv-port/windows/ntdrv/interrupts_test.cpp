// Which pipeline an interrupt is claimed for: message-signalled interrupts name their own, a shared
// line is claimed for the first started pipeline whose ring holds a new word, and nothing is claimed
// before the card is ready.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel_fixture.h"
#include "nand/completion_ring.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/interrupts.h"

namespace {

// A card of two pipelines, each with its completion ring, all empty.
struct TwoPipelineCard {
    TwoPipelineCard() : fdo(std::make_unique<fdo_context>()) {
        fdo->pipeline_count = 2;
        fdo->interrupts_ready = 1;
        for (int i = 0; i < 2; ++i) {
            devs[i] = std::make_unique<nand_dev>();
            rings[i].assign(TESSELA_CQ_WORDS, TESSELA_CQ_EMPTY);
            cqs[i] = {};
            cqs[i].ring = rings[i].data();
            cqs[i].interrupts_enabled = 1;
            devs[i]->channel.completion_queue = &cqs[i];
            fdo->pipelines[i].dev = devs[i].get();
            fdo->pipelines[i].started = 1;
        }
    }
    void post(int pipeline) { rings[pipeline][cqs[pipeline].reader] = 0x5B000001; }
    std::unique_ptr<fdo_context> fdo;
    std::unique_ptr<nand_dev> devs[2];
    std::vector<uint32_t> rings[2];
    tessela_completion_queue cqs[2];
};

using InterruptClaimTest = KernelTest;

TEST_F(InterruptClaimTest, SharedLineIsClaimedForThePipelineWithANewWord) {
    struct Case {
        const char* what;
        bool word0, word1;
        bool started0, enabled1;
        int expected;
    } cases[] = {
        {"word only in pipeline 1", false, true, true, true, 1},
        {"words in both: pipeline order", true, true, true, true, 0},
        {"nothing waiting", false, false, true, true, NRV_ISR_NOT_OURS},
        {"word in a pipeline not started", true, false, false, true, NRV_ISR_NOT_OURS},
        {"word where interrupts are off", false, true, true, false, NRV_ISR_NOT_OURS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoPipelineCard card;
        if (c.word0) card.post(0);
        if (c.word1) card.post(1);
        card.fdo->pipelines[0].started = c.started0;
        card.cqs[1].interrupts_enabled = c.enabled1;
        EXPECT_EQ(nrv_isr_select(card.fdo.get(), 0), c.expected);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(card.cqs[i].interrupt_seen, c.expected == i ? 1 : 0);
    }
}

TEST_F(InterruptClaimTest, NothingIsClaimedBeforeTheCardIsReady) {
    for (bool msi : {false, true}) {
        TwoPipelineCard card;
        card.post(0);
        card.post(1);
        card.fdo->msi = msi;
        card.fdo->interrupts_ready = 0;
        EXPECT_EQ(nrv_isr_select(card.fdo.get(), 1), NRV_ISR_NOT_OURS);
    }
}

TEST_F(InterruptClaimTest, MessagesAreClaimedForTheirOwnPipelineWithoutLookingAtRings) {
    TwoPipelineCard card;
    card.fdo->msi = TRUE;
    card.post(0);
    EXPECT_EQ(nrv_isr_select(card.fdo.get(), 1), 1);
    EXPECT_EQ(card.cqs[0].interrupt_seen, 0);
}

TEST_F(InterruptClaimTest, OnePipelineGoingDownLeavesTheOthersInterruptsServed) {
    TwoPipelineCard card;
    for (auto& dev : card.devs) {
        dev->fdo = card.fdo.get();
        dev->pipeline_setup = 1;
    }
    // Pipeline 1's bring-up fails: its undo gives its interrupts back, pipeline 0 keeps its own.
    card.devs[1]->pipeline_setup = 0;
    nrv_pipeline_interrupts_ready(card.devs[1].get(), false);
    card.post(0);
    EXPECT_EQ(nrv_isr_select(card.fdo.get(), 0), 0);
    // A failed start asks while its mark is still set.
    nrv_pipeline_interrupts_ready(card.devs[0].get(), false);
    EXPECT_EQ(nrv_isr_select(card.fdo.get(), 0), NRV_ISR_NOT_OURS) << "no pipeline is left";
    nrv_pipeline_interrupts_ready(card.devs[1].get(), true);
    EXPECT_EQ(nrv_isr_select(card.fdo.get(), 0), 0);
}

}  // namespace
