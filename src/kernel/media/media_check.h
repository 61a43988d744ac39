// Format-time checks of an EB: the bank read check after the erase, the erase verification (every byte
// reads back as 0xFF) and the program verification (a page of zeros written and read back), and the
// recording of the pads they find in the LEB map. Reached by the store through media/media_services.h.
#pragma once

#include <cstdint>

struct tessela_channel;
struct mel_wear_record;

#define MEDIACHECK_ALLOC_TRIES 10u
#define MEDIACHECK_ALLOC_WAIT_US 1000u
// Feedback constant of the program-verify header ids (15 bits, Galois form).
#define MEDIACHECK_ID_FEEDBACK 0x6000u
#define MEDIACHECK_ID_STEPS 64u

// Pads are numbered (bank x planes + plane) x total pads + pad; masks are 480 bits (60 bytes).
// For every bank whose first page cannot be read, all of the bank's pads in every plane go into found.
// Always 0.
int mediacheck_read_eb_pads(tessela_channel* channel, uint32_t eb, void* buffer, uint8_t* found);
// Every usable page of a bank holding a pad to test must read back as 0xFF: 0, -11 (pads found, in
// found, their bits in counts[480]), or the first read's error. buffer holds a bank page.
int mediacheck_erase_verify_eb(tessela_channel* channel, void* buffer, uint32_t eb, const uint8_t* to_test,
                               uint32_t* counts, uint8_t* found);
// Writes a page of zeros into every usable page of a bank holding a pad to test and reads it back: 0,
// -11, or the first error. The EB is left programmed.
int mediacheck_program_verify_eb(tessela_channel* channel, void* buffer, uint32_t eb, const uint8_t* to_test,
                                 uint32_t* counts, uint8_t* found);
// The header id the program verification gives an EB: 16 bits of a Galois shift register started from
// seed.
uint16_t mediacheck_verify_id(uint64_t seed);

// Records the EB's failed pads (its EB info bitmap) in the map: a pad-failure entity, each pad retired
// in all planes (the EB when its bank would fall to the pad floor), wear entities, and a sync unless the
// map defers them. 1 no failed pads or pads retired, 0 the EB retired, -12, or -22 (no map, failed
// channel, EB outside the map). The caller resets the row afterwards.
int lebmap_record_chip_failure(tessela_channel* channel, uint32_t eb, const mel_wear_record* wear);
