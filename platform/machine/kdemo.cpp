// nrv-kdemo: boots the kernel stand-in on a root folder and exercises the driver's kernel services,
// printing what each step did. It stands in for the simulated machine until that exists.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "knrv_chunk.h"
#include "knrv_errno.h"
#include "knrv_etw.h"
#include "knrv_globals.h"
#include "knrv_log.h"
#include "knrv_mem.h"
#include "knrv_msgtable.h"
#include "knrv_pci.h"
#include "knrv_sgl.h"
#include "knrv_sync.h"
#include "knrv_thread.h"
#include "knrv_time.h"
#include "nrvplat/kernel.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

#include <nlohmann/json.hpp>

namespace {

knrv_state_var g_worker_state;

// The state is set only after the last increment, so whoever wakes on it reads a finished count of
// 1000.
int worker(void* arg) {
    auto* counter = static_cast<LONG*>(arg);
    for (int i = 0; i < 1000; ++i) {
        InterlockedIncrement(counter);
    }
    knrv_state_set(&g_worker_state, 2, 1, 1);
    return 0;
}

// Keys are created one level at a time, as ZwCreateKey makes only the last component.
bool write_verbose_setting(ULONG value) {
    static const WCHAR* const levels[] = {u"System", u"CurrentControlSet", u"Services", u"nrvdrive", u"Parameters"};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    // HKLM is opened, not created: it is the fixed top from which the levels below are made.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) {
        return false;
    }
    for (const WCHAR* level : levels) {
        RtlInitUnicodeString(&name, level);
        // With key as the root directory, the name is relative: each pass resolves a single
        // component below the handle of the pass before.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, nullptr);
        HANDLE child = nullptr;
        NTSTATUS status =
            ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
        // The parent is closed before the status is looked at, so the failure return leaks no
        // handle. After the loop only the deepest key is still open.
        ZwClose(key);
        if (!NT_SUCCESS(status)) {
            return false;
        }
        key = child;
    }
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u"WIN_LOG_VERBOSE");
    NTSTATUS status = ZwSetValueKey(key, &value_name, 0, REG_DWORD, &value, sizeof(value));
    ZwClose(key);
    return NT_SUCCESS(status);
}

// Returns 0 once the sequence has run to its end. A manifest that is not valid JSON, or lacks a
// provider name of string type, ends it with an exception instead.
int run(const std::string& root) {
    nrvplat::KernelConfig config;
    config.root = root;
    config.clock_mode = nrvplat::ClockMode::real;
    nrvplat::kernel_start(config);
    nrvplat::attach_thread("nrv-kdemo");
    std::printf("kernel: started on %s, %u processors in %u group(s), Windows %u.%u\n", root.c_str(),
                KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), KeQueryActiveGroupCount(),
                config.version.major, config.version.minor);

    // What driver entry does first.
    knrv_read_system_version();
    knrv_lookup_optional_routines();
    knrv_rwlock_select();
    std::printf("entry: pool type %d, reader-writer lock %s\n", knrv_globals.pool_type,
                knrv_rwlock_native() ? "native" : "fallback");

    // Writes 0 and then reads it through the driver's own routine, so the printed value shows the
    // path from the registry to knrv_globals.
    const bool wrote = write_verbose_setting(0);
    UNICODE_STRING registry_path;
    RtlInitUnicodeString(&registry_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nrvdrive");
    knrv_log_read_verbose(&registry_path);
    std::printf("registry: WIN_LOG_VERBOSE written %s, read back %d\n", wrote ? "yes" : "no",
                knrv_globals.log_verbose);

    // The machine names the provider from the manifest the driver file carries.
    SIZE_T manifest_size = 0;
    const char* manifest = knrv_manifest_image(&manifest_size);
    // Parsed by pointer and size, so the text needs no terminating null.
    const auto provider = nlohmann::json::parse(manifest, manifest + manifest_size)["provider"];
    // The name is set before the provider registers and before the first message is logged.
    nrvplat::set_provider_name(knrv_provider_guid, provider["name"].get<std::string>());
    knrv_etw_register();
    knrv_print("nrv-kdemo: hello from the driver's log call (%s)\n", KNRV_LEVEL_INFO, "information");
    knrv_print("nrv-kdemo: verbose message, kept off the event log\n", KNRV_LEVEL_VERBOSE);
    knrv_print("nrv-kdemo: warning number %d\n", KNRV_LEVEL_WARNING, 2);
    std::ifstream events(root + "/eventlog/System.jsonl");
    size_t event_records = 0;
    // Counts non-empty lines, one JSON record each. If the file cannot be opened the loop does not
    // run and the count stays 0.
    for (std::string line; std::getline(events, line);) {
        event_records += !line.empty();
    }
    std::printf("log: %zu debug lines captured, %zu records in the System event log\n",
                nrvplat::debug_capture().size(), event_records);

    ULONG_PTR information = 0;
    // Called ahead of the printf because it fills information: as an argument beside it, the order
    // of evaluation would be unspecified.
    const NTSTATUS success = knrv_errno_to_ntstatus(24, &information, false);
    std::printf("errno: -12 -> 0x%08X, -26 -> 0x%08X (private) / 0x%08X, 24 -> 0x%08X with information %lu\n",
                (ULONG)knrv_errno_to_ntstatus(-12, nullptr, false), (ULONG)knrv_errno_to_ntstatus(-26, nullptr, true),
                (ULONG)knrv_errno_to_ntstatus(-26, nullptr, false), (ULONG)success,
                (unsigned long)information);

    // A bound thread per active processor, joined through a state variable.
    LONG counter = 0;
    knrv_state_init(&g_worker_state, 1);
    // The thread gets a pointer to counter on this stack frame, so run must not go on to return
    // before the wait below has seen the worker finish.
    knrv_kthread_create_on_cpu(worker, &counter, nullptr, 1, "demo");
    int index = knrv_state_wait_any(&g_worker_state, 1, "DONE", 2);
    // The wait comes back with the state variable's lock held, and releasing it is left to the
    // caller.
    knrv_spin_unlock(&g_worker_state.lock);
    std::printf("threads: bound thread on processor 1 counted to %d (wait index %d)\n", (int)counter, index);

    // Metadata pages from the chunk manager.
    int started = knrv_chunk_init(4);
    void* pages[3000];
    int got = 0;
    for (void*& page : pages) {
        page = knrv_chunk_page_get();
        got += page != nullptr;
    }
    knrv_chunk_stats stats{};
    // Queried while the pages are still held, so the chunk count reflects all that were handed
    // out.
    knrv_chunk_query(&stats);
    for (void* page : pages) {
        knrv_chunk_page_put(page);
    }
    std::printf("chunks: started %d, %d pages handed out from %u chunks\n", started, got, (unsigned)stats.chunk_count);
    knrv_chunk_exit(false);

    // A scatter-gather list over a pool buffer, and the DMA buffer.
    void* buffer = knrv_malloc(10000, KNRV_TAG_LARGE);
    auto sgl = static_cast<knrv_sgl*>(knrv_malloc(KNRV_SGL_BYTES(8), KNRV_TAG_SMALL));
    knrv_sgl_init(sgl, 8);
    // The range ends at byte 9996 of the 10000. If the buffer starts on a 4096-byte page, it
    // splits there into 100, 4096 and 1804 bytes; 6000 bytes touch at most three such pages, well
    // within the 8 entries.
    int rc = knrv_sgl_map_buffer(sgl, static_cast<char*>(buffer) + 3996, 6000);
    std::printf("sgl: map of 6000 bytes -> %d, %u segments:", rc, sgl->num_entries);
    for (ULONG i = 0; i < sgl->num_entries; ++i) {
        std::printf(" %u@0x%llx", sgl->entries[i].length, (unsigned long long)sgl->entries[i].paddr);
    }
    std::printf("\n");
    knrv_free(sgl);
    knrv_free(buffer);
    ULONG64 dma_physical = 0;
    void* dma = knrv_alloc_dma_buffer(&dma_physical);
    std::printf("dma: 1 MiB contiguous buffer at physical 0x%llx\n", (unsigned long long)dma_physical);
    knrv_free_dma_buffer(dma);

    // PCI configuration through the ports, under the driver's lock.
    auto fn = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x3001);
    nrvplat::pci_attach(4, 0, 0, fn);
    ULONG id = 0;
    knrv_pci_cfg_read(0, 4, 0, 0, 0, 2, 0, &id);
    // The first configuration dword holds the vendor in its low half and the device in its high
    // half: 0x30011AED prints as 0x1AED and 0x3001.
    std::printf("pci: 04:00.0 vendor 0x%04X device 0x%04X\n", id & 0xFFFF, id >> 16);
    nrvplat::pci_clear();

    std::printf("time: uptime %llu us, %u ticks per second\n", (unsigned long long)knrv_uptime_us(),
                knrv_ticks_per_second());

    // The provider and this thread are let go while the kernel still runs; stopping it comes last.
    knrv_etw_unregister();
    nrvplat::detach_thread();
    nrvplat::kernel_stop();
    std::printf("kernel: stopped cleanly\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    for (int i = 1; i < argc; ++i) {
        // A trailing --root without a value fails this test and gets the usage text with exit code
        // 2. If the option is repeated, the last one wins.
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: nrv-kdemo --root DIR\n");
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: nrv-kdemo --root DIR\n");
        return 2;
    }
    return run(root);
}
