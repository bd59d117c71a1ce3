// The adapter's output mode.
#include "common/devdrv/kalvoscopedevice.h"

void KalvoscopeDevice::clear_data_info() {
  // m_level_unit, the encoding mode and the quality keep their values.
  m_input_width = m_input_height = 0;
  m_image_width = m_image_height = 0;
  m_output_width = m_output_height = 0;
  vic = 0;
  m_last_send_ms = 0;
  m_reconfigure = false;
}
