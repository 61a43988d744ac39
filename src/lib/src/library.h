// The library's process-wide state: the access code that unlocks internal attributes, the cleanup
// registry that hxl_fini runs, and the card gather flag.
#pragma once

#include <cstdint>

namespace hxl {

// The code that unlocks the internal attributes comes from this setting of the process (a 32-bit number,
// decimal or 0x hexadecimal); without it the library's own default holds. A setting that is not such a
// number, or is 0, unlocks nothing.
constexpr char access_code_setting[] = "HXL_ACCESS_CODE";
constexpr uint32_t default_access_code = 0x48584C21u;

// True when hxl_init received the code the setting names.
bool library_unlocked();

using cleanup_callback = void (*)();
// Appended to the list that hxl_fini runs in order of registration and then empties.
void register_cleanup_callback(cleanup_callback callback);
// Appended to the cleanup functions that hxl_fini runs after the callbacks (the shared storage-service
// access object registers its release here when it is created).
void register_cleanup_function(cleanup_callback function);

uint8_t card_gather_flag();
void set_card_gather_flag(uint8_t flag);

}  // namespace hxl
