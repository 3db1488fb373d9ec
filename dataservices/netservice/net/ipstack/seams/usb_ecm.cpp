// The IP stack's side of the USB Ethernet function ("ecm5"): registration
// with the Ethernet adaptation layer (its receive routine and the packet
// free routine; the layer hands back its release and transmit entries),
// the interface's send, and the interface's MAC address. A new MAC of the
// function reaches "ecm5" through the layer's link callback (net_if.h:
// ecm_set_mac). The link state has one owner, the access point, which
// follows the port's DTR (the host's enable and disable of the function)
// and orders the link's changes around its calls.
//
// Receive: the layer hands a whole Ethernet frame in its own buffer; the
// frame is copied into a packet buffer for slot 5 (net_link_receive parses
// the Ethernet header, so ARP frames reach ARP) and the buffer goes back
// through the release entry at once, also when no packet could be made.
//
// Send: the packet's frame goes to the transmit entry without a copy; the
// layer gives the packet back through the free routine once the host has
// it, or at once when it drops it (pk_free takes the packet-free lock).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hsu_al_ecm.h"
#include "hsu_conf_sel.h"
#include "net_if.h"
#include "net_link_seams.h"

namespace {

hsu_al_ecm_release_fn g_release = nullptr;
hsu_al_ecm_transmit_fn g_transmit = nullptr;

void stack_rx(uint8_t *frame, uint32_t length) {
  net_link_receive(NET_IF_SLOT_ECM, frame, length);
  g_release(frame);
}

void stack_free(void *packet) { pk_free(static_cast<pkt_buf *>(packet)); }

}  // namespace

extern "C" {

// The module's end of the link: the host's address (the function's MAC
// string, whose last digit is always 0) with its last digit 1, so the two
// ends never share an address.
void hsu_al_ecm_mac(uint8_t out[6]) {
  char s[13] = {};
  hsu_al_ecm_mac_string(1, s, sizeof s);
  if (!hsu_al_ecm_module_mac(s, out)) std::memset(out, 0, 6);
}

// Only a composition with the standard Ethernet function carries the LAN;
// in the others "ecm5" stays down (the USB stack has chosen the composition
// by the time the IP stack starts).
int ecm_register(void) {
  if (!hsu_conf_sel_is_standard_ecm()) return -1;
  // A new MAC reaches "ecm5"; the host's enable and disable reach the
  // access point as the port's DTR, and it takes the link up and down.
  static const hsu_al_ecm_link_cbs kLink = {nullptr, nullptr, ecm_set_mac};
  hsu_al_ecm_set_link_cbs(&kLink);
  return hsu_al_ecm_usb_iKorbel_cb_reg(stack_rx, &g_release, &g_transmit, stack_free) == 1 ? 0 : -1;
}

int ecm_send(pkt_buf *p) {
  if (!g_transmit || p->chain_next != nullptr || g_transmit(p->data, p, p->len) != 0) {
    pk_free(p);
    return -1;
  }
  return 0;
}

}  // extern "C"
