// Port-configuration variants: which device each AT instance runs on after
// start-up. The variant comes from the port map's item file (rdm_get_portcfg);
// an unknown or unreadable variant uses the table of variant 0.
#include <cstddef>

#include "at_port.h"
#include "msg.h"
#include "rdevmap.h"

namespace {

struct Variant {
  uint8_t variant;
  const at_portcfg_entry *entries;
  uint32_t count;
};

constexpr at_portcfg_entry kVariant0[] = {{AT_PORT_CODE_UART1, 0}, {AT_PORT_CODE_UART2, 1}};
constexpr at_portcfg_entry kVariant3[] = {
    {AT_PORT_CODE_UART1, 0}, {AT_PORT_CODE_USB1, 1}, {AT_PORT_CODE_USB2, 2}};
constexpr at_portcfg_entry kVariant8[] = {{AT_PORT_CODE_USB1, 0}, {AT_PORT_CODE_UART1, 1}};
constexpr at_portcfg_entry kVariant13[] = {{AT_PORT_CODE_UART1, 0}};

constexpr Variant kVariants[] = {
    {0, kVariant0, 2}, {3, kVariant3, 3}, {8, kVariant8, 2}, {13, kVariant13, 1}};

}  // namespace

extern "C" uint32_t atport_apply_portcfg(uint8_t variant) {
  const Variant *v = &kVariants[0];
  for (const Variant &c : kVariants)
    if (c.variant == variant) v = &c;
  uint32_t applied = 0;
  for (uint32_t i = 0; i < v->count; ++i) {
    if (atport_apply_entry(&v->entries[i]) == 0)
      applied++;
    else
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "AT port cfg %u: code %u for instance %u not bound",
                  v->variant, v->entries[i].code, v->entries[i].instance);
  }
  return applied;
}
