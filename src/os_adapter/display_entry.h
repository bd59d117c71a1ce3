// Virtual displays for the adapters: one per running adapter, built from its monitor's
// EDID and filtered timing list.
//
// Main thread (start-up, the display rebuild, adapter teardown). Each call takes
// g_display_lock for its whole length, which also guards the serial-number table.
#pragma once

#include <cstdint>

#include "common/devdrv/kalvoscope_records.h"

// Creates a virtual display whose modes are the timings of `param` (in their order, whole
// hertz) and whose name, serial, vendor, product, physical size and chromaticity come from
// the 128-byte EDID base block `edid` and `param`. Its serial is made distinct from those
// of the displays recorded in the serial table (three entries; later displays are created
// but not recorded). Returns the new display id, 0 when none was created.
uint32_t osfree_add_display(const uint8_t* edid, const EDID_PARAM* param);

// Removes the display `id` and frees its serial entry; an unknown id changes nothing.
// Returns 0.
int32_t osfree_remove_display(uint32_t id);
