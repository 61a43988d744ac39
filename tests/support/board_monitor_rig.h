// Board monitoring rig: the board rig's card with controllers set up as the channel's initialisation
// leaves them for the board worker (registered board, alarm and cache locks, SMP mutex, a running
// channel state, throttle bases read from the card, the thermal and power state initialised), and the
// virtual clock moved on in milliseconds.
#pragma once

#include "board/board.h"
#include "board/board_services.h"
#include "board/sensors.h"
#include "board/smp_worker.h"
#include "board_rig.h"
#include "board/lifetime.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_time.h"
#include "nrvplat/kernel.h"

class BoardMonitorRigTest : public BoardRigTest {
protected:
    static constexpr uint64_t kSerial = 0x5EB1A1ull;

    void SetUp() override {
        BoardRigTest::SetUp();
        if (HasFatalFailure()) return;
        init_twowire_mutex();
        ASSERT_EQ(hardware_layer_init(), 0);
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        for (auto& d : devs_) {
            throttle_statistics_free(&d->channel);
            lifetime_extender_exit(&d->channel);
            sensor_cache_free(&d->channel);
        }
        devs_.clear();
        hardware_layer_release();
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
        BoardRigTest::TearDown();
    }

    // A controller of the board ready for its monitoring: the master (pipeline 0) unless master is given.
    nand_dev* monitored(uint32_t pipeline = 0, nand_dev* master = nullptr, uint64_t serial = kSerial) {
        nand_dev* d = wired(pipeline, master, pipeline);
        tessela_channel* c = &d->channel;
        d->self = d;
        d->controller_number = pipeline;
        snprintf(d->short_name, sizeof(d->short_name), "vrc%u", pipeline);
        knrv_spin_lock_init(&d->lock);
        knrv_state_init(&c->state, TESSELA_CHANNEL_RUNNING);
        knrv_state_init(&c->attach_state, 0);
        knrv_spin_lock_init(&c->wait_lock);
        knrv_spin_lock_init(&c->board.sensors.lock);
        knrv_mutex_init(&c->board.smp.mutex);
        tessela_intr_init(c);
        c->board.mid.thermal_threshold_c = 85;
        d->identity.adapter_serial = serial;
        c->board.first_pipeline = board_registry_add(serial) == 0 ? 1 : 0;
        if (master && master->next_channel != c) {
            d->next_channel = master->next_channel;
            master->next_channel = c;
        }
        throttle_bases_read(c);
        return d;
    }
    // The master's monitoring as the channel's initialisation sets it up.
    void initialise(nand_dev* d) {
        tessela_channel* c = &d->channel;
        pcie_power_monitor_init(c);
        thermal_init(c);
        lifetime_extender_init(c);
        throttle_statistics_init(c);
    }

    // Virtual time.
    static uint64_t now_us() { return knrv_uptime_us(); }
    static void advance_ms(uint64_t ms) { nrvplat::clock_advance(ms * 10000ull); }
};
