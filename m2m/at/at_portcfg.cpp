// Port-configuration variants: which device each AT instance runs on after
// start-up. The variant comes from the port map's item file (rdm_get_portcfg);
// the port switch holds the table of each variant (an unknown variant gets
// variant 0's). The chosen table is installed in the switch and each entry
// applied through it, so the switch records which device every AT port has.
#include "at_internal.h"
#include "at_port.h"
#include "msg.h"
#include "vsd.h"

extern "C" uint32_t atport_apply_portcfg(uint8_t variant) {
  int count = 0;
  const vsd_port_entry *table = VSD_Port_Table_For_Variant(variant, &count);
  if (VSD_Set_Port_Table(table, count) < 0) return 0;
  uint32_t applied = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t port = table[i].instance;
    const uint32_t code = table[i].port_code;
    atp::set_home_code(port, code);
    if (VSD_Apply_Port_Entry(i) == 0) {
      HW_ASC_Resume(code);  // what arrived before the binding
      applied++;
    } else {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "AT port cfg %u: code %u for AT port %u not bound",
                  static_cast<unsigned>(variant), static_cast<unsigned>(code), static_cast<unsigned>(port));
    }
  }
  return applied;
}
