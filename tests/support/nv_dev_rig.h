// A bare controller for the usage history: a zeroed device named vrc0 that is its own channel's master,
// freed with its NV data.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "board/nv_data.h"
#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrvplat/services.h"

class NvDevTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        dev = static_cast<nand_dev*>(std::calloc(1, sizeof(nand_dev)));
        std::strcpy(dev->name, "vrc0");
        dev->channel.dev = dev;
        dev->channel.master = &dev->channel;
    }
    void TearDown() override {
        nv_data_free(dev);
        std::free(dev);
        KernelTest::TearDown();
    }
    static size_t logged(const std::string& text) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text == text;
        return n;
    }
    nand_dev* dev = nullptr;
};
