// Indications into applications: the 32-byte indication header, the
// applications' indication handlers and receive areas, delivery through a
// callback slot, and the module-event forwarder of service handles.
//
// An indication never hands the application a pointer into firmware
// memory: header, payload and second part are copied into a record of the
// receive area the application named (in its own memory, checked when it
// was named and again by every copy), and the callback carries the
// record's address. The busy word of a record is set by the router only
// (0 -> 1, after the copy) and cleared by the application only, so a
// record in use is never overwritten; when every record is busy the
// indication is refused, not queued.
//
// Ownership: a target record is allocated when an application names its
// handler for a module id and freed when it removes it or stops
// (forget_indication_targets). Targets, record selection and the copy into
// the record happen under the router's table lock, so two deliveries to
// one application never take the same record; the hand-off to the slot
// runs without it (it may wait for a slot).
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "ymra_rm.h"
#include "ymra_rm_internal.h"
#include "zelt_boot.h"

namespace ymra_rm {
namespace {

constexpr uint32_t kOffSize = 0, kOffKind = 2, kOffStatus = 3, kOffModule = 4, kOffEvent = 8,
                   kOffPayloadSize = 10, kOffSecondSize = 12, kOffTarget = 16, kOffSequence = 20;
constexpr uint32_t kBusy = 1, kFree = 0;
constexpr uint32_t kPackHandle = 0, kPackEvent = 8, kPackSize = 12, kPackOffset = 16;

struct Target {
  uint32_t caller;
  uint32_t module_id;
  uintptr_t handler;
  uintptr_t area;
  uint32_t record_bytes;
  uint32_t records;
  Target *next;
};

Target *g_targets;
uint32_t g_sequence;
uint32_t g_sent, g_refused;

// The targets (records in the boot's heap) and the counts belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_targets = nullptr;
  g_sequence = 0;
  g_sent = g_refused = 0;
});


Target **find_locked(uint32_t caller, uint32_t module_id) {
  for (Target **pp = &g_targets; *pp; pp = &(*pp)->next)
    if ((*pp)->caller == caller && (*pp)->module_id == module_id) return pp;
  return nullptr;
}

bool put(rtos_module_instance *m, uintptr_t dst, const void *src, size_t len) {
  return len == 0 || zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), len, src, len) == 0;
}

bool put_word(rtos_module_instance *m, uintptr_t dst, uint32_t v) {
  uint8_t b[YMRA_RM_IND_BUSY_BYTES];
  wr32(b, v);
  return put(m, dst, b, sizeof b);
}

int32_t refuse(int32_t rc) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  g_refused++;
  rtos_interrupt_control(posture);
  return rc;
}

}  // namespace

void forget_indication_targets(uint32_t caller) {
  zelt_rtos_mutex_guard g(table_lock());
  for (Target **pp = &g_targets; *pp;) {
    Target *t = *pp;
    if (t->caller != caller) {
      pp = &t->next;
      continue;
    }
    *pp = t->next;
    zelt_free(t);
  }
}

}  // namespace ymra_rm

using namespace ymra_rm;

extern "C" {

int32_t ymra_rm_set_indication_handler(uint32_t caller, uint32_t module_id, uintptr_t handler, void *area,
                                       uint32_t record_bytes, uint32_t records) {
  if (module_id >= YMRA_RM_MODULE_COUNT) return -1;
  if (!ymra_rm_caller_instance(caller)) return YMRA_RM_IND_NO_TARGET;
  if (!handler) {
    zelt_rtos_mutex_guard g(table_lock());
    if (Target **pp = find_locked(caller, module_id)) {
      Target *t = *pp;
      *pp = t->next;
      zelt_free(t);
    }
    return YMRA_RM_OK;
  }
  const uint64_t bytes = (uint64_t)record_bytes * records;
  if (record_bytes < YMRA_RM_IND_BUSY_BYTES + YMRA_RM_IND_HEADER_BYTES || record_bytes % 4 != 0 || records == 0 ||
      bytes > UINT32_MAX || !ymra_rm_caller_code(caller, handler) || !ymra_rm_caller_owns(caller, area, (size_t)bytes))
    return YMRA_RM_BAD_RECORD;
  zelt_rtos_mutex_guard g(table_lock());
  // The application may have stopped since the check: its token is dead then.
  if (!instance_of_locked(caller)) return YMRA_RM_IND_NO_TARGET;
  Target *t;
  if (Target **pp = find_locked(caller, module_id)) {
    t = *pp;
  } else {
    t = static_cast<Target *>(zelt_calloc(1, sizeof(Target)));
    if (!t) return -1;
    t->caller = caller;
    t->module_id = module_id;
    t->next = g_targets;
    g_targets = t;
  }
  t->handler = handler;
  t->area = reinterpret_cast<uintptr_t>(area);
  t->record_bytes = record_bytes;
  t->records = records;
  return YMRA_RM_OK;
}

void ymra_rm_set_indication_header(uint8_t header[YMRA_RM_IND_HEADER_BYTES], uint32_t module_id, uint16_t event_id,
                                   uint16_t payload_size, uint16_t second_size) {
  if (!header) return;
  std::memset(header, 0, YMRA_RM_IND_HEADER_BYTES);
  wr16(header + kOffSize, YMRA_RM_IND_HEADER_BYTES);
  wr32(header + kOffModule, module_id);
  wr16(header + kOffEvent, event_id);
  wr16(header + kOffPayloadSize, payload_size);
  wr16(header + kOffSecondSize, second_size);
}

void ymra_rm_set_indication_target(uint8_t header[YMRA_RM_IND_HEADER_BYTES], uint32_t app) {
  if (!header) return;
  header[kOffKind] = YMRA_RM_IND_KIND;
  wr32(header + kOffTarget, app);
}

int32_t ymra_rm_deliver_indication(uint8_t header[YMRA_RM_IND_HEADER_BYTES], const void *payload,
                                   const void *second) {
  if (!header || rd16(header + kOffSize) != YMRA_RM_IND_HEADER_BYTES || header[kOffKind] != YMRA_RM_IND_KIND)
    return refuse(YMRA_RM_BAD_RECORD);
  const uint32_t module_id = rd32(header + kOffModule);
  const uint32_t caller = rd32(header + kOffTarget);
  const uint16_t event_id = rd16(header + kOffEvent);
  const uint16_t size = rd16(header + kOffPayloadSize), second_size = rd16(header + kOffSecondSize);
  if ((size && !payload) || (second_size && !second)) return refuse(YMRA_RM_BAD_RECORD);
  const uint32_t total = YMRA_RM_IND_HEADER_BYTES + size + second_size;

  ymra_rm_event ev{};
  uintptr_t record = 0;
  {
    zelt_rtos_mutex_guard g(table_lock());
    rtos_module_instance *m = instance_of_locked(caller);
    Target **pp = m ? find_locked(caller, module_id) : nullptr;
    if (!pp) return refuse(YMRA_RM_IND_NO_TARGET);
    const Target &t = **pp;
    if (YMRA_RM_IND_BUSY_BYTES + total > t.record_bytes) return refuse(YMRA_RM_BAD_RECORD);
    for (uint32_t i = 0; i < t.records && !record; i++) {
      const uintptr_t at = t.area + (uintptr_t)i * t.record_bytes;
      uint8_t busy[YMRA_RM_IND_BUSY_BYTES];
      if (zelt_copy_from_user_ext(m, busy, sizeof busy, reinterpret_cast<const void *>(at), sizeof busy) != 0)
        return refuse(YMRA_RM_BAD_RECORD);
      if (rd32(busy) == kFree) record = at;
    }
    if (!record) return refuse(YMRA_RM_FAILURE);
    header[kOffStatus] = 0;
    wr32(header + kOffSequence, ++g_sequence);
    const uintptr_t body = record + YMRA_RM_IND_BUSY_BYTES;
    // The busy word last: the application sees a record only when whole.
    if (!put(m, body, header, YMRA_RM_IND_HEADER_BYTES) || !put(m, body + YMRA_RM_IND_HEADER_BYTES, payload, size) ||
        !put(m, body + YMRA_RM_IND_HEADER_BYTES + size, second, second_size) || !put_word(m, record, kBusy))
      return refuse(YMRA_RM_BAD_RECORD);
    ev = {{record, module_id, event_id, total, rd32(header + kOffSequence)}, t.handler, m};
  }
  if (!deliver_event(&ev)) {
    zelt_rtos_mutex_guard g(table_lock());
    // Give the record back unless the application went away meanwhile.
    if (instance_of_locked(caller) == ev.instance) put_word(ev.instance, record, kFree);
    return refuse(YMRA_RM_FAILURE);
  }
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  g_sent++;
  rtos_interrupt_control(posture);
  return YMRA_RM_OK;
}

int32_t ymra_rm_send_indication(uint32_t module_id, uint16_t event_id, uint16_t *payload_size_out,
                                const void *payload, uint16_t payload_size, uint16_t *second_size_out,
                                const void *second, uint16_t second_size, uint32_t app) {
  if (payload_size_out) *payload_size_out = payload_size;
  if (second_size_out) *second_size_out = second_size;
  uint8_t header[YMRA_RM_IND_HEADER_BYTES];
  ymra_rm_set_indication_header(header, module_id, event_id, payload_size, second_size);
  ymra_rm_set_indication_target(header, app);
  header[kOffStatus] = 0;
  return ymra_rm_deliver_indication(header, payload, second);
}

uint32_t ymra_rm_indications_sent(void) { return g_sent; }
uint32_t ymra_rm_indications_refused(void) { return g_refused; }

void ymra_rm_pack_event(uint8_t out[YMRA_RM_EVENT_PACK_BYTES], uintptr_t module_side, uint32_t event_id,
                        uint32_t response_size) {
  if (!out) return;
  wr64(out + kPackHandle, module_side);
  wr32(out + kPackEvent, event_id);
  wr32(out + kPackSize, response_size);
  wr32(out + kPackOffset, response_size ? YMRA_RM_EVENT_PACK_BYTES : 0);
}

int32_t ymra_rm_forward_event(uint32_t caller, uint32_t module_id, uintptr_t internal, uint16_t event_id,
                              const void *response, uint16_t response_size) {
  const uintptr_t module_side = ymra_rm_get_handle(caller, module_id, YMRA_RM_BY_MODULE_SIDE, internal, nullptr);
  if (!module_side) return refuse(YMRA_RM_IND_NO_TARGET);
  uint8_t pack[YMRA_RM_EVENT_PACK_BYTES];
  ymra_rm_pack_event(pack, module_side, event_id, response_size);
  return ymra_rm_send_indication(module_id, event_id, nullptr, pack, sizeof pack, nullptr, response, response_size,
                                 caller);
}

}  // extern "C"
