// Entry point of the display service MacKalvoscope; it reads no arguments.
#include "kalvoscope_main.h"
#include "os_adapter/os_adapter.h"

int main() {
  osfree_map_large_blocks();  // before any thread or buffer exists
  return kalvoscope_main();
}
