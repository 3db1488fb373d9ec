// TEMPORARY link-state half of the data links: the modem's status block on
// the packet pipe (hw/pkt_pipe.h) says when a link is up and with which
// address plan, until the network manager brings calls up. The packets
// themselves run over the DMA multiplexer (rmnet_bam); the pipe's receive
// rings are still served, for frames a tool puts there directly.
//
// Receive: the pipe's interrupts defer to one interrupt-class DSR, which
// takes every link's receive ring in turn. A frame shorter than 5 bytes or
// whose channel names no data link (1..4) is dropped and counted; the rest
// loses its header and goes to the stack with net_link_receive (the stack
// takes the type from the version nibble and trims any pad bytes by the IP
// total length).
//
// Link state: each status-block generation seen changing is handled by a
// work-loop DSR, which waits (one kernel tick at a time) until the stack
// is up, then hands the plan to net_if_set_addresses (IPv4, and IPv6 when
// the plan has an IPv6 address) or takes the families down with
// net_if_cfg_down. A status read that straddles a modem update
// is read again (the generation is the same before and after a whole read).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "dsr.h"
#include "hw/hw.h"
#include "hw/pkt_pipe.h"
#include "hw/pkt_ring.h"
#include "ipstack.h"
#include "net_if.h"
#include "net_link_seams.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {

constexpr int kDataLinks = 4;

dsr_obj *g_rx_dsr = nullptr;
dsr_obj *g_state_dsr = nullptr;
uint32_t g_seen_generation[kDataLinks] = {};
std::atomic<uint32_t> g_rx_drops{0};
uint8_t g_rx_buf[HW_PKT_PIPE_SLOT_BYTES];  // the receive DSR's frame; one DSR runs at a time

uint8_t *link_mem(int link, uint32_t offset) {
  return static_cast<uint8_t *>(hw_phys_ptr(HW_PKT_PIPE_LINK_AREA(link) + offset, HW_PKT_RING_HEADER_BYTES));
}

uint32_t be32(uint32_t host) {
  return ((host & 0xFFu) << 24) | ((host & 0xFF00u) << 8) | ((host >> 8) & 0xFF00u) | (host >> 24);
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
  bool changed = false;
  for (int l = 0; l < kDataLinks; l++)
    changed = changed || hw_pkt_ring_load(link_mem(l, HW_PKT_PIPE_STATUS) + HW_PKT_PIPE_ST_GENERATION) !=
                             g_seen_generation[l];
  if (changed) dsr_enqueue(g_state_dsr, 0);
}

void apply_status(int link) {
  const uint8_t *st = link_mem(link, HW_PKT_PIPE_STATUS);
  uint32_t gen, up, addr, mask, gw, mtu;
  uint8_t addr6[16], gw6[16];
  do {
    gen = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GENERATION);
    up = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_STATE);
    addr = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_ADDRESS);
    mask = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_NETMASK);
    gw = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GATEWAY);
    mtu = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_MTU);
    std::memcpy(addr6, st + HW_PKT_PIPE_ST_ADDRESS6, 16);
    std::memcpy(gw6, st + HW_PKT_PIPE_ST_GATEWAY6, 16);
  } while (gen != hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GENERATION));
  if (gen == g_seen_generation[link]) return;
  g_seen_generation[link] = gen;
  char name[NET_IF_NAME_MAX];
  std::snprintf(name, sizeof name, "rmnet_data%d", link);
  static const uint8_t kNone[16] = {};
  const bool v6 = std::memcmp(addr6, kNone, 16) != 0;
  if (!up) {
    net_if_cfg_down(name, NET_FAMILY_IPV4);
    if (v6) net_if_cfg_down(name, NET_FAMILY_IPV6);
    return;
  }
  net_if_addr_record rec{};
  rec.family = NET_FAMILY_IPV4;
  const uint32_t a = be32(addr), g = be32(gw), m = be32(mask);
  std::memcpy(rec.addr, &a, 4);
  std::memcpy(rec.gateway, &g, 4);
  std::memcpy(rec.mask, &m, 4);
  net_if_set_addresses(name, &rec, mtu);
  if (v6) {
    net_if_addr_record rec6{};
    rec6.family = NET_FAMILY_IPV6;
    std::memcpy(rec6.addr, addr6, 16);
    std::memcpy(rec6.gateway, gw6, 16);
    net_if_set_addresses(name, &rec6, mtu);
  }
}

void state_dsr(dsr_obj *, uintptr_t, uintptr_t) {
  while (!net_stack_is_up()) zelt_sleep(1);
  for (int l = 0; l < kDataLinks; l++) apply_status(l);
}

void pipe_isr(uintptr_t) { dsr_enqueue(g_rx_dsr, 0); }

}  // namespace

extern "C" {

int data_link_status_open(void) {
  if (g_rx_dsr == nullptr &&
      (dsr_create(&g_rx_dsr, rx_dsr, 0, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1 ||
       dsr_create(&g_state_dsr, state_dsr, 0, DSR_PRIORITY_MEDIUM, DSR_CLASS_WORKLOOP) != 1))
    return -1;
  for (int l = 0; l < kDataLinks; l++) {
    rtos_isr_install(HW_PKT_PIPE_IRQ(l), pipe_isr, 0);
    hw_intc_enable(HW_PKT_PIPE_IRQ(l), 1);
  }
  // What the modem said before the driver listened: its links' state and
  // any packets already waiting.
  dsr_enqueue(g_rx_dsr, 0);
  return 0;
}

uint32_t rmnet_rx_drops(void) { return g_rx_drops.load(); }

}  // extern "C"
