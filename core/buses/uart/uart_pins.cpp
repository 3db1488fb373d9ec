// A UART's pin record (uart_pins.h), on the kernel heap.
#include "uart_pins.h"

#include "memheap.h"
#include "tlmm_dal.h"
#include "uart_board.h"

namespace {

constexpr uint32_t kAccessShared = 1;

// A null handle or table gives -1, the same as a refusal, so callers test only for nonzero. The
// handle goes first in each call.
int32_t slot(DalDeviceHandle *h, uint32_t s, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  if (!h || !h->table) return -1;
  return h->table[s](reinterpret_cast<uintptr_t>(h), a, b, c);
}

// Missing means all three fields are zero; a single nonzero one makes the configuration count as
// given.
bool unset(const TlmmUserSettings &c) { return !c.direction && !c.pull && !c.drive; }

// Releases the claimed ids, the first refusal ending the loop.
void release_ids(uart_pin_record *r) {
  for (uart_pin_entry &p : r->pins) {
    if (!p.id) continue;
    // The id is cleared only after its release succeeds, so a refused entry and those after it
    // keep theirs.
    if (slot(r->tlmm, TLMM_SLOT_ID_RELEASE, p.id) != 0) break;
    p.id = 0;
  }
}

// Frees the record as well, so the caller must not touch it afterwards. A controller that never
// opened is detached without a close.
void close_controller(uart_pin_record *r, bool opened) {
  if (opened) slot(r->tlmm, DAL_SLOT_CLOSE);
  if (r->tlmm) DAL_DeviceDetach(r->tlmm);
  zelt_free(r);
}

}  // namespace

int uart_pins_setup(uart_pin_record **out, uint32_t device_id, const uart_board::PinProps *pins) {
  if (out) *out = nullptr;
  if (!out) return -1;
  auto *r = static_cast<uart_pin_record *>(zelt_calloc(1, sizeof(uart_pin_record)));
  if (!r) return -1;
  r->device_id = device_id;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &r->tlmm) != 0 || !r->tlmm) {
    r->tlmm = nullptr;
    close_controller(r, false);
    return -2;
  }
  if (slot(r->tlmm, DAL_SLOT_OPEN, kAccessShared) != 0) {
    close_controller(r, false);
    return -1;
  }
  for (uint32_t i = 0; pins && i < kUartPins; i++) {
    uart_pin_entry &p = r->pins[i];
    p.name = pins->name[i];
    p.config = pins->config[i];
    if (!p.name || !*p.name) continue;
    uint32_t id = 0;
    if (unset(p.config) ||
        slot(r->tlmm, TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>(p.name), reinterpret_cast<uintptr_t>(&id)) != 0 ||
        !id) {
      release_ids(r);
      close_controller(r, true);
      return -1;
    }
    // Stored only once claimed, so on a failure release_ids gives back just the earlier pins.
    p.id = id;
  }
  *out = r;
  return 0;
}

int uart_pins_enable(const uart_pin_record *r) {
  if (!r) return 0;
  // Pins configured before a refusal keep their new settings; nothing is rolled back here.
  for (const uart_pin_entry &p : r->pins)
    if (p.id && slot(r->tlmm, TLMM_SLOT_ID_USER_CONFIG, p.id, reinterpret_cast<uintptr_t>(&p.config)) != 0) return -1;
  return 0;
}

void uart_pins_teardown(uart_pin_record *r) {
  if (!r) return;
  release_ids(r);
  close_controller(r, true);
}
