// A channel object with only its name set, for the parts of the data path that set up or read its
// tables without a card: the test fills the geometry they need.
#pragma once

#include <cstdio>

#include "common/channel.h"
#include "kernel_fixture.h"
#include "nrvplat/memory.h"

class BareChannelTest : public KernelTest {
protected:
    // Frees what the code under test left on the channel; runs before the channel goes.
    virtual void release() {}
    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        channel = new tessela_channel{};
        snprintf(channel->name, sizeof(channel->name), "vrc0");
    }
    void TearDown() override {
        if (channel) release();
        delete channel;
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
    tessela_channel* channel = nullptr;
};
