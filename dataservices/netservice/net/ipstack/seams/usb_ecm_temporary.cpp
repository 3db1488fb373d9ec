// TEMPORARY USB Ethernet function: the least of it the IP stack needs
// (registration of its callbacks, the MAC address, frames each way), over
// the Ethernet frame port (hw/frame_port.h) until the USB device stack
// exists; and the stack's side of it (ecm_register, ecm_send, the receive
// callback).
//
// The function: hsu_al_ecm_usb_iKorbel_cb_reg fails while the frame port
// has no host side (then the stack marks "ecm5" down). Received frames are
// taken off the receive ring by an interrupt-class DSR into the function's
// one frame buffer and handed to the receive callback, which hands it back
// through the release entry before the next is taken. The transmit entry
// copies the frame onto the transmit ring, rings the doorbell and calls
// transmit-done with the packet at once (the ring holds the copy); a full
// ring refuses the frame.
//
// The stack's side: the receive callback copies the frame into a packet
// buffer for slot 5 (net_link_receive parses the Ethernet header), and
// transmit-done frees the packet (pk_free takes the packet-free lock).
#include <cstdint>
#include <cstring>

#include "dsr.h"
#include "hw/frame_port.h"
#include "hw/hw.h"
#include "hw/pkt_ring.h"
#include "net_if.h"
#include "net_link_seams.h"
#include "rtos/rtos.h"

namespace {

// The function's registered callbacks.
hsu_ecm_rx_cb g_rx = nullptr;
hsu_ecm_tx_done_cb g_tx_done = nullptr;
dsr_obj *g_dsr = nullptr;
uint8_t g_frame[HW_FRAME_PORT_SLOT_BYTES];  // the frame with the stack, until released
bool g_frame_held = false;

// The stack's entries into the function, as registration gave them.
hsu_ecm_release_fn g_release = nullptr;
hsu_ecm_transmit_fn g_transmit = nullptr;

uint8_t *ring(uint32_t pa) { return static_cast<uint8_t *>(hw_phys_ptr(pa, HW_PKT_RING_HEADER_BYTES)); }

void fn_release(uint8_t *frame) {
  if (frame == g_frame) g_frame_held = false;
}

int hsu_al_ecm_tx_data(uint8_t *data, void *packet, uint32_t length) {
  if (!data || length == 0 || hw_pkt_ring_put(ring(HW_FRAME_PORT_TX_RING), data, length) != 0) return -1;
  hw_write32(HW_FRAME_PORT_REG_BASE + HW_FRAME_PORT_DOORBELL, 1);
  if (g_tx_done) g_tx_done(packet);
  return 0;
}

void fn_dsr(dsr_obj *, uintptr_t, uintptr_t) {
  uint8_t *rx = ring(HW_FRAME_PORT_RX_RING);
  while (!g_frame_held) {
    const int32_t n = hw_pkt_ring_take(rx, g_frame, sizeof g_frame);
    if (n < 0) return;
    g_frame_held = true;
    g_rx(g_frame, static_cast<uint32_t>(n));
  }
}

void fn_isr(uintptr_t) { dsr_enqueue(g_dsr, 0); }

// ---- the stack's side ----

void stack_rx(uint8_t *frame, uint32_t length) {
  net_link_receive(NET_IF_SLOT_ECM, frame, length);
  g_release(frame);
}

void stack_tx_done(void *packet) { pk_free(static_cast<pkt_buf *>(packet)); }

}  // namespace

extern "C" {

int hsu_al_ecm_usb_iKorbel_cb_reg(hsu_ecm_rx_cb rx, hsu_ecm_release_fn *release_out,
                                  hsu_ecm_transmit_fn *transmit_out, hsu_ecm_tx_done_cb tx_done) {
  if (!rx || !release_out || !transmit_out || hw_read32(HW_FRAME_PORT_REG_BASE + HW_FRAME_PORT_PRESENT) == 0)
    return 0;
  if (g_dsr == nullptr && dsr_create(&g_dsr, fn_dsr, 0, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1) return 0;
  g_rx = rx;
  g_tx_done = tx_done;
  *release_out = fn_release;
  *transmit_out = hsu_al_ecm_tx_data;
  rtos_isr_install(HW_FRAME_PORT_IRQ, fn_isr, 0);
  hw_intc_enable(HW_FRAME_PORT_IRQ, 1);
  dsr_enqueue(g_dsr, 0);  // frames that came before the stack listened
  return 1;
}

void hsu_al_ecm_mac(uint8_t out[6]) {
  const uint32_t lo = hw_read32(HW_FRAME_PORT_REG_BASE + HW_FRAME_PORT_MAC_LO);
  const uint32_t hi = hw_read32(HW_FRAME_PORT_REG_BASE + HW_FRAME_PORT_MAC_HI);
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(lo >> (8 * i));
  out[4] = static_cast<uint8_t>(hi);
  out[5] = static_cast<uint8_t>(hi >> 8);
}

int ecm_register(void) {
  return hsu_al_ecm_usb_iKorbel_cb_reg(stack_rx, &g_release, &g_transmit, stack_tx_done) ? 0 : -1;
}

int ecm_send(pkt_buf *p) {
  if (!g_transmit || p->chain_next != nullptr || g_transmit(p->data, p, p->len) != 0) {
    pk_free(p);
    return -1;
  }
  return 0;
}

}  // extern "C"
