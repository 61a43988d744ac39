// The fake companion cache driver: a kernel-mode peer that binds to a cache-format pipeline as a real one
// does, through the I/O manager and the entry point the driver hands over, records every call the driver
// makes into its eight callbacks, runs requests of its own against what it bound to, and leaves cleanly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nt/io.h>

namespace nrvstorage {

// The companion's callbacks, by slot of the table it registers.
enum CompanionSlot : unsigned {
    slot_read_mapping = 0,   // (bio, run, offset) -> int: a buffer for a cache read's hole
    slot_destage = 1,        // (item) -> delay in µs, or INT_MAX to ask the destager to stop
    slot_kick = 2,           // (target)
    slot_release_target = 3, // (target): the destager's list operation, it lets go of the target
    slot_departure = 4,      // (block device): before the device is detached
    slot_write_done = 5,     // (bio, list): a class-0 write completed
    slot_destager_hook = 6,  // (target, EB)
    slot_read_done = 7,      // (bio): a cache read completed
};
constexpr unsigned companion_slots = 8;

// One call of the driver into a callback, where it ran.
struct CompanionCall {
    unsigned slot = 0;
    uint32_t processor = 0;
    KIRQL irql = 0;
    uint64_t args[3] = {0, 0, 0};
};

// The companion's own requests, and where their completions ran.
enum class CompanionRequest : uint8_t { bio_discard, control_discard };

struct CompanionCompletion {
    CompanionRequest request = CompanionRequest::bio_discard;
    int32_t status = 0;  // the control's NTSTATUS, or the bio's result
    uint32_t processor = 0;
    KIRQL irql = 0;
};

struct CompanionOptions {
    uint32_t destage_answer = 0;  // slot 1's answer
};

// What binding to one pipeline learnt.
struct CompanionBinding {
    NTSTATUS create = STATUS_UNSUCCESSFUL;  // of the create on the control device
    NTSTATUS entry = STATUS_UNSUCCESSFUL;   // of the client-entry control
    ULONG_PTR entry_bytes = 0;
    uint64_t version = 0;        // the interface version the entry point answered
    int registration = -1;       // the entry point's answer to the registration (0, or -16 when taken)
    void* bdev = nullptr;        // the block device handle
    DEVICE_OBJECT* disk = nullptr;
    bool bound() const { return bdev != nullptr; }
};

// Counters of the requests the companion ran (every completion, whatever the log keeps).
struct CompanionIoStats {
    uint64_t writes = 0, reads = 0, bio_discards = 0, control_discards = 0;
    uint64_t failures = 0;    // requests that did not succeed
    uint64_t mismatches = 0;  // reads that did not return what was written
    std::string first_failure;
};

class FakeCompanion {
public:
    explicit FakeCompanion(CompanionOptions options = {});
    ~FakeCompanion();
    FakeCompanion(const FakeCompanion&) = delete;
    FakeCompanion& operator=(const FakeCompanion&) = delete;

    // On a kernel thread at PASSIVE. Creates a file on the control device name ("\DosDevices\vrc0",
    // "\DosDevices\vrc0\1"), takes the client entry; on its first binding checks the version and
    // registers; then takes one open count on the block device. A binding that fails keeps nothing.
    CompanionBinding bind(const std::u16string& control_name);
    // Bindings that hold their device now.
    size_t bound() const;
    bool registered() const;

    // One submitter thread per binding: request-block writes of a pattern read back and compared,
    // discards as bios through the driver's table and as the raw control, until stopped.
    void start_io();
    // Waits until each binding has finished this many rounds since start_io (false at the time-out).
    bool wait_rounds(uint64_t rounds, uint32_t timeout_ms);
    // Stops submitting and waits until every request in flight has completed.
    void stop_io();

    // The unregister call itself, whatever runs (the open counts stay until the companion lets go).
    int unregister();
    // Power-down, before the devices leave D0: stops and waits for its requests, and a companion no
    // longer registered, which no departure call will reach, lets go of its devices now.
    void quiesce();
    // Stops, lets go of every device it still holds, unregisters and closes its files. Idempotent.
    void leave();

    std::vector<CompanionCall> calls() const;
    std::vector<CompanionCompletion> completions() const;
    CompanionIoStats io_stats() const;

    // What the driver's calls and the completions of its own requests reach.
    struct Binding;
    struct Pending;
    void on_call(const CompanionCall& call);
    void on_completion(Binding* b, CompanionRequest request, int32_t status, bool failed);
    void finish_pending(Pending* p);
    int destage_answer() const { return (int)options_.destage_answer; }

private:
    std::vector<Binding*> all_bindings() const;
    void submitter(Binding* b);
    bool transfer(Binding* b, bool write, uint64_t lba, uint8_t* data);
    Pending* begin_pending(Binding* b, unsigned range);
    void discard_as_bio(Binding* b, unsigned range, uint64_t lba, uint64_t sectors);
    void discard_as_control(Binding* b, unsigned range, uint64_t lba, uint64_t sectors);
    void failed(Binding* b, const std::string& what);
    void stop_binding(Binding* b);
    void let_go(Binding* b);

    CompanionOptions options_;
    int instance_ = -1;
    std::mutex life_mu_;  // binding, stopping and leaving, one at a time
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    void* client_ioctl_ = nullptr;
    static constexpr unsigned api_slots = 37;  // the exchange table: 0-7 ours, 8-36 the driver's
    void* api_[api_slots] = {};
    bool registered_ = false;
    std::vector<CompanionCall> calls_;
    std::vector<CompanionCompletion> completions_;
    CompanionIoStats stats_;
};

}  // namespace nrvstorage
