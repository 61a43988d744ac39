// The software correction of the default card's code (t = 39 over 4096 data bits, m = 13) installed on
// a rig's channel, with the host the test gives for the channel's and media management's part.
#pragma once

#include "common/channel.h"
#include "nand/soft_ecc.h"

class ChannelSoftEcc {
public:
    ChannelSoftEcc() = default;
    ChannelSoftEcc(const ChannelSoftEcc&) = delete;
    ChannelSoftEcc& operator=(const ChannelSoftEcc&) = delete;
    ~ChannelSoftEcc() { detach(); }

    // 0, or the error of soft_ecc_init.
    int attach(tessela_channel* channel, const soft_ecc_host* host) {
        const soft_ecc_registers registers{0, 0x11FB1000, 0x00140027, 0x201B};
        const int rc = soft_ecc_init(&ecc_, &registers, 8);
        if (rc) return rc;
        ecc_.host = host;
        channel->ecc = &ecc_;
        channel_ = channel;
        return 0;
    }
    // Before the channel goes.
    void detach() {
        if (!channel_) return;
        channel_->ecc = nullptr;
        channel_ = nullptr;
        soft_ecc_free(&ecc_);
    }

private:
    soft_ecc ecc_{};
    tessela_channel* channel_ = nullptr;
};
