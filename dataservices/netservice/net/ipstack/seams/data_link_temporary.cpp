// TEMPORARY receive half of the data links on the packet pipe
// (hw/pkt_pipe.h): frames a tool puts on a link's receive ring reach the
// stack. The packets themselves run over the DMA multiplexer (rmnet_bam);
// the links' state and addresses come from the network manager's data
// calls (net_if_set_addresses), not from the pipe's status block.
//
// Receive: the pipe's interrupts defer to one interrupt-class DSR, which
// takes every link's receive ring in turn. A frame shorter than 5 bytes or
// whose channel names no data link (1..4) is dropped and counted; the rest
// loses its header and goes to the stack with net_link_receive (the stack
// takes the type from the version nibble and trims any pad bytes by the IP
// total length).
#include <atomic>

#include "dsr.h"
#include "hw/hw.h"
#include "hw/pkt_pipe.h"
#include "hw/pkt_ring.h"
#include "ipstack.h"
#include "net_link_seams.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr int kDataLinks = 4;

dsr_obj *g_rx_dsr = nullptr;
// The DSR lives in the boot's heap: the next boot's open makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_rx_dsr = nullptr; });
std::atomic<uint32_t> g_rx_drops{0};
uint8_t g_rx_buf[HW_PKT_PIPE_SLOT_BYTES];  // the receive DSR's frame; one DSR runs at a time

uint8_t *link_mem(int link, uint32_t offset) {
  return static_cast<uint8_t *>(hw_phys_ptr(HW_PKT_PIPE_LINK_AREA(link) + offset, HW_PKT_RING_HEADER_BYTES));
}

void rx_dsr(dsr_obj *, uintptr_t, uintptr_t) {
  for (int l = 0; l < kDataLinks; l++) {
    uint8_t *ring = link_mem(l, HW_PKT_PIPE_RX_RING);
    for (int32_t n; (n = hw_pkt_ring_take(ring, g_rx_buf, sizeof g_rx_buf)) >= 0;) {
      const int channel = n >= 2 ? g_rx_buf[1] : 0;
      if (n <= static_cast<int32_t>(HW_PKT_PIPE_MUX_HEADER_BYTES) || channel < 1 || channel > kDataLinks) {
        g_rx_drops++;
        continue;
      }
      // Out of buffers is the stack's drop, counted there.
      net_link_receive(channel - 1, g_rx_buf + HW_PKT_PIPE_MUX_HEADER_BYTES,
                       static_cast<uint32_t>(n) - HW_PKT_PIPE_MUX_HEADER_BYTES);
    }
  }
}

void pipe_isr(uintptr_t) { dsr_enqueue(g_rx_dsr, 0); }

}  // namespace

extern "C" {

int data_link_rx_open(void) {
  if (g_rx_dsr == nullptr && dsr_create(&g_rx_dsr, rx_dsr, 0, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1) return -1;
  for (int l = 0; l < kDataLinks; l++) {
    rtos_isr_install(HW_PKT_PIPE_IRQ(l), pipe_isr, 0);
    hw_intc_enable(HW_PKT_PIPE_IRQ(l), 1);
  }
  // Packets already waiting before the driver listened.
  dsr_enqueue(g_rx_dsr, 0);
  return 0;
}

uint32_t rmnet_rx_drops(void) { return g_rx_drops.load(); }

}  // extern "C"
