// Where the machine keeps its state: NRV_SIM_ROOT, read on every call so that tests can move it.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "win32_internal.h"

namespace nrvwin32 {

namespace {
std::atomic<bool> unset_root_reported{false};
}

bool machine_root_if_set(std::string* root) {
    const char* value = getenv("NRV_SIM_ROOT");
    if (value == nullptr || value[0] == '\0') return false;
    *root = value;
    return true;
}

bool machine_root(std::string* root) {
    if (machine_root_if_set(root)) return true;
    if (!unset_root_reported.exchange(true)) {
        fputs("NRV_SIM_ROOT is not set: the simulated machine cannot be reached\n", stderr);
    }
    return false;
}

}  // namespace nrvwin32
