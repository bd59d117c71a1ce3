// Snapshots of the simulated machine's screens for a demo run: when the environment names a
// folder in SIMMAC_SNAPSHOT_DIR, a background thread writes what every active display shows
// as "screen-<id>.png" there, about twice a second. Without it nothing runs. Every process
// runs a simulated Mac of its own, and a child inherits the variable: SIMMAC_SNAPSHOT_PROCESS,
// when set, names the one executable (by file name) whose screens are written, so that an
// app and the service it launches do not both write the same folder.
#pragma once

namespace simmac {
// Starts the snapshot thread once, when SIMMAC_SNAPSHOT_DIR is set.
void start_snapshots_from_environment();
}  // namespace simmac
