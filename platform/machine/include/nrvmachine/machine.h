// The simulated machine: a root folder, a scenario, the kernel, framework and card stand-ins, and the
// driver file loaded into them. nrv-machine is its host process; tests boot the same machine in-process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nrvcard/card.h"
#include "nrvmachine/scenario.h"
#include "nrvplat/services.h"
#include "nrvstorage/companion.h"

namespace nrvmachine {

// The root's fixed places.
constexpr const char* installed_driver_path = "Windows/System32/drivers/quarneta_hxl.sys";
constexpr const char* scenario_file = "machine.json";

// The build's driver image and default scenario (empty when the build has none).
std::string build_driver_image();
std::string build_default_scenario();

// The root check and the machine lock, apart from a boot (tests of the rules). The lock holder keeps
// <root>/lock/machine locked until destroyed.
class RootLock {
public:
    RootLock() = default;
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    // Creates the root when missing. False with the reason: not a folder, not the caller's, dev/ not the
    // caller's, or another machine holds the lock.
    bool acquire(const std::string& root, std::string* error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct BootOptions {
    // Written to <root>/machine.json when given: a root that has booted with another scenario refuses it.
    // Absent: the root's machine.json, or the build's default scenario on a fresh root.
    std::optional<Json> scenario;
    nrvplat::ClockMode default_clock = nrvplat::ClockMode::manual;
    std::string driver_image;  // the image to install; empty = the scenario's, else the build's
    uint64_t crash_after = 0;  // power cut after this many media operations of any card (0 = never)
    // Manual clock: while device start, power-down or a power cut runs driver sequences, the clock
    // follows real time, so the delays and time-outs inside them end. Between those calls only the
    // test moves the clock.
    bool pump_clock = true;
};

// One card of the machine as it is wired.
struct MachineCard {
    std::unique_ptr<nrvcard::Card> card;
    unsigned index = 0;
    const PciFunctionEntry* function = nullptr;
    uint64_t bar_physical = 0;
    uint32_t vector = 0;
    bool bar_registered = false;
    // Set while the card's link is disabled: its registers read all ones and drop writes and its
    // interrupts are lost, as across a dead bus.
    std::shared_ptr<std::atomic<bool>> link_down = std::make_shared<std::atomic<bool>>(false);
};

class Machine {
public:
    Machine();
    ~Machine();  // powers down what is still up (a power cut when the cut happened)
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Root check, lock, scenario, install (driver file, registry keys, volatile state, stale sockets).
    bool open(const std::string& root, const BootOptions& options, std::string* error);
    // Processors, clock, pool rules, page-frame registry, the PCI model with the cards. The calling
    // thread becomes a kernel thread (it stays one until power-down).
    bool kernel_start(std::string* error);
    // Loads the installed driver and offers it every function it binds to; then serves the device
    // sockets (refusing to boot when one cannot be served).
    bool device_start(std::string* error);
    bool boot(std::string* error) { return kernel_start(error) && device_start(error); }

    // D0 exit of every device, remove, unload; the kernel stops with its leak and pending-work checks.
    void power_down();
    // The power goes: every card goes dark with its flash as it is, and no driver code runs from now on
    // (every kernel thread of the image blocks at its next kernel call); the machine is taken apart
    // around the driver, with no unload checks, the image abandoned, and the root released for the next
    // boot. A card's crash-after point halts the kernel the same way, at once; this call then finishes.
    void power_cut();
    // Sleep and resume: children, then cards, leave D0 (their queues drained, nothing released), then
    // enter D0 again and the cards are asked for their bus relations. False when the machine has no
    // devices up, or a device did not come back to D0.
    bool sleep_resume();
    // Power-down then boot again on the same root and lock.
    bool reboot(std::string* error);

    // Asks a boot in progress (open, kernel start, device start) to stop at its next step: the step
    // running ends first, then the call answers false and what has started is left for power_down.
    // Any thread may ask; the request holds until the machine is destroyed.
    void request_stop() { stop_requested_ = true; }
    bool stop_requested() const { return stop_requested_.load(); }

    // True once a card reached its crash-after point (the cards' buses are dead then).
    bool power_cut_happened() const { return cut_.load(); }
    // True when the last power_down ended in a power cut (before it or inside it).
    bool powered_down_by_cut() const { return down_by_cut_; }
    // Checks the cards for a power cut now (nrv-machine polls it).
    bool poll_power_cut();

    const std::string& root() const { return root_; }
    const Scenario& scenario() const { return scenario_; }
    bool first_boot() const { return first_boot_; }
    // The card pipelines the boot left without a disk, each "<name>: <why>".
    const std::vector<std::string>& without_disk() const { return without_disk_; }
    bool kernel_up() const { return kernel_up_; }
    bool devices_up() const { return devices_up_; }
    std::vector<MachineCard>& cards() { return cards_; }
    nrvcard::Card& card(unsigned index);
    // Status of each add_device, in function order (functions the driver binds to).
    const std::vector<NTSTATUS>& device_status() const { return device_status_; }
    NTSTATUS driver_entry_status() const { return entry_status_; }
    // The fake companion cache driver: idle until a test binds it; power-down makes it leave.
    nrvstorage::FakeCompanion& companion() { return *companion_; }

private:
    // True (with the reason) when a stop was asked for: the boot goes no further.
    bool stopping(std::string* error) const;
    bool start_devices(std::string* error);
    bool prepare_scenario(const BootOptions& options, std::string* error);
    bool install(std::string* error);
    bool write_registry(std::string* error);
    void build_pci();
    void teardown();
    void teardown_after_cut();
    // The cards' registers and interrupts leave the bus.
    void unwire_cards();
    // Pool rules and switches undone, the cards detached (their flash saved), the kernel stopped.
    void stop_kernel();

    RootLock lock_;
    std::string root_;
    BootOptions options_;
    Scenario scenario_;
    bool first_boot_ = false;
    std::vector<std::string> without_disk_;
    bool kernel_up_ = false;
    bool devices_up_ = false;
    bool driver_loaded_ = false;
    void* image_ = nullptr;
    NTSTATUS entry_status_ = 0;
    std::vector<NTSTATUS> device_status_;
    std::vector<MachineCard> cards_;
    std::vector<int> pool_rules_;
    std::atomic<bool> cut_{false};
    bool down_by_cut_ = false;
    std::thread::id machine_thread_;  // the kernel thread that booted the machine: the one a cut spares
    std::atomic<bool> stop_requested_{false};
    std::unique_ptr<nrvstorage::FakeCompanion> companion_;
};

}  // namespace nrvmachine
