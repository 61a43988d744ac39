// The media header at the start of every EB, as media management reads it: the check that a read page
// begins with one.
#include "media/media_services.h"
#include "nand/lebmap_row.h"
#include "nand/media_header.h"
#include "nand/request.h"
#include "nrv-port/knrv_params.h"

bool eb_mask_header_check(tessela_channel* channel, tessela_request* request) {
    const nrv_lebmap* map = channel->lebmap;
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    if (!map || !map->mac_engine || !row || !request->data || !request->size) return false;
    // The header fills the EB's first ECC chunk, one copy per data pad of bank 0.
    const uint32_t chunk = channel->geometry.ecc_chunk_size;
    const uint32_t unit = chunk && chunk < request->size ? chunk : request->size;
    const uint32_t data_pads = (uint32_t)__builtin_popcount(row->data_mask[0]);
    eb_mask_header header;
    return mac_decode(map->mac_engine, (const uint8_t*)request->data, unit, &header, data_pads, data_pads, false,
                      nrv_param_bypass_ecc == 0, nullptr, nullptr) == 0;
}
