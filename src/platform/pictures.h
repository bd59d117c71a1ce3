// What a display shows, mirroring resolved. Internal to src/platform; every call is made
// with the display model's mutex held.
#pragma once

#include "displays.h"

namespace simmac {

// The master of the display's mirror set: the end of its chain of mirror_of links, or null
// when it mirrors none or the chain loops or leads to a display that is gone.
const DisplayState* mirror_master(DisplayModel& model, const DisplayState& display);
// The picture the display shows now, at its own current mode's size: its own, or its
// master's (sampled into `scratch` when the sizes differ). Null without a current mode.
const Picture* shown_picture(DisplayModel& model, const DisplayState& display, Picture& scratch);

}  // namespace simmac
