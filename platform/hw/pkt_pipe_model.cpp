// Packet pipe model (hw/pkt_pipe.h): shared RAM for four links' status
// blocks and rings, and the doorbell register. The model keeps no state of
// its own beyond the doorbell's listener (under g_lock, a leaf, which is
// dropped before the listener runs); the rings carry their indices in the
// shared memory itself, each written by one side only.
#include "hw/pkt_pipe.h"

#include <cstring>
#include <mutex>

#include "hw/hw.h"
#include "hw/pkt_ring.h"

namespace {

constexpr uint32_t kRegWindow = 0x1000u;
constexpr uint32_t kAreaBytes = HW_PKT_PIPE_LINKS * HW_PKT_PIPE_LINK_STRIDE;
// The transmit ring, header and slots together, has to end before the receive ring starts. The
// next assert keeps the receive ring within the link's stride, so a changed slot count or size
// that no longer fits stops the build.
static_assert(HW_PKT_PIPE_TX_RING + HW_PKT_RING_HEADER_BYTES + HW_PKT_PIPE_SLOTS * HW_PKT_PIPE_SLOT_BYTES <=
              HW_PKT_PIPE_RX_RING);
static_assert(HW_PKT_PIPE_RX_RING + HW_PKT_RING_HEADER_BYTES + HW_PKT_PIPE_SLOTS * HW_PKT_PIPE_SLOT_BYTES <=
              HW_PKT_PIPE_LINK_STRIDE);

std::mutex g_lock;
hw_pkt_pipe_doorbell_fn g_fn = nullptr;
void *g_ctx = nullptr;

// The lookup covers 64 bytes from the offset, though a ring runs on past them; the asserts above
// bound that. The link is not checked here, so callers must reject one out of range first.
uint8_t *area(uint32_t link, uint32_t offset) {
  return static_cast<uint8_t *>(hw_phys_ptr(HW_PKT_PIPE_LINK_AREA(link) + offset, 64));
}

void put32(uint8_t *p, uint32_t v) { hw_pkt_ring_store(p, v); }

void power_on() {
  for (uint32_t l = 0; l < HW_PKT_PIPE_LINKS; l++) {
    hw_pkt_ring_format(area(l, HW_PKT_PIPE_TX_RING), HW_PKT_PIPE_SLOTS, HW_PKT_PIPE_SLOT_BYTES);
    hw_pkt_ring_format(area(l, HW_PKT_PIPE_RX_RING), HW_PKT_PIPE_SLOTS, HW_PKT_PIPE_SLOT_BYTES);
  }
}

uint32_t reg_read(void *, uint32_t) { return 0; }  // the doorbell is write-only

// The value is a mask with one bit per link: writing 5 calls the listener for link 0, then link 2.
// Bits beyond the last link are ignored, and with no listener the write is dropped.
void reg_write(void *, uint32_t offset, uint32_t value) {
  if (offset != HW_PKT_PIPE_DOORBELL) return;
  hw_pkt_pipe_doorbell_fn fn;
  void *ctx;
  {
    // The pair is copied together so that fn never runs with another listener's ctx. Since the
    // call comes after the unlock, a listener may call hw_pkt_pipe_far_listen itself, but a
    // replaced listener can still be running or about to run, so its ctx must outlive that.
    std::lock_guard<std::mutex> g(g_lock);
    fn = g_fn;
    ctx = g_ctx;
  }
  for (uint32_t l = 0; l < HW_PKT_PIPE_LINKS; l++)
    if ((value & (1u << l)) && fn) fn(ctx, l);
}

}  // namespace

extern "C" {

void hw_pkt_pipe_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The RAM must exist before power_on, because area finds the rings through hw_phys_ptr.
    hw_phys_add_ram(HW_PKT_PIPE_PHYS_BASE, kAreaBytes);
    hw_mmio_add(HW_PKT_PIPE_REG_BASE, kRegWindow, reg_read, reg_write, nullptr);
    hw_power_on_hook_add(power_on);
    // Formats the rings now; the hook repeats it on later power-ons.
    power_on();
  });
}

void hw_pkt_pipe_far_listen(hw_pkt_pipe_doorbell_fn fn, void *ctx) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fn = fn;
  g_ctx = ctx;
}

int32_t hw_pkt_pipe_far_take(uint32_t link, void *out, uint32_t size) {
  if (link >= HW_PKT_PIPE_LINKS) return -1;
  return hw_pkt_ring_take(area(link, HW_PKT_PIPE_TX_RING), out, size);
}

int hw_pkt_pipe_far_put(uint32_t link, const void *header, uint32_t header_len, const void *body,
                        uint32_t body_len) {
  if (link >= HW_PKT_PIPE_LINKS) return -1;
  if (hw_pkt_ring_put2(area(link, HW_PKT_PIPE_RX_RING), header, header_len, body, body_len) != 0) return -1;
  // Raised only once the packet is in the ring; a failed put returns above without an interrupt.
  hw_intc_raise(HW_PKT_PIPE_IRQ(link));
  return 0;
}

void hw_pkt_pipe_far_status(uint32_t link, int up, uint32_t address, uint32_t netmask, uint32_t gateway,
                            uint32_t mtu) {
  if (link >= HW_PKT_PIPE_LINKS) return;
  uint8_t *st = area(link, HW_PKT_PIPE_STATUS);
  put32(st + HW_PKT_PIPE_ST_STATE, up ? 1 : 0);
  put32(st + HW_PKT_PIPE_ST_ADDRESS, address);
  put32(st + HW_PKT_PIPE_ST_NETMASK, netmask);
  put32(st + HW_PKT_PIPE_ST_GATEWAY, gateway);
  put32(st + HW_PKT_PIPE_ST_MTU, mtu);
  // The generation goes up after the other words are stored and before the interrupt.
  put32(st + HW_PKT_PIPE_ST_GENERATION, hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GENERATION) + 1);
  hw_intc_raise(HW_PKT_PIPE_IRQ(link));
}

// A null address is stored as 16 zero bytes. Unlike hw_pkt_pipe_far_status, this neither changes
// the generation nor raises the interrupt.
void hw_pkt_pipe_far_status6(uint32_t link, const uint8_t *address6, const uint8_t *gateway6) {
  if (link >= HW_PKT_PIPE_LINKS) return;
  uint8_t *st = area(link, HW_PKT_PIPE_STATUS);
  static const uint8_t kNone[16] = {};
  std::memcpy(st + HW_PKT_PIPE_ST_ADDRESS6, address6 ? address6 : kNone, 16);
  std::memcpy(st + HW_PKT_PIPE_ST_GATEWAY6, gateway6 ? gateway6 : kNone, 16);
}

uint32_t hw_pkt_pipe_rx_pending(uint32_t link) {
  if (link >= HW_PKT_PIPE_LINKS) return 0;
  return hw_pkt_ring_used(area(link, HW_PKT_PIPE_RX_RING));
}

}  // extern "C"
