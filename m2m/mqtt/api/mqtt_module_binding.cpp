// Per-instance state of the MQTT and MQTT-SN router modules: events and
// received pieces to an application module. Rules: mqtt_module_binding.h.
#include "mqtt_module_binding.h"

#include "hw/hw.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace mqttapi {

namespace {

// Passes events and received data from a client to the application module behind a binding. A
// receive request arms the area; the task with a piece waits for that, copies under the lock,
// disarms the area and sends an event, and the module's next request lets the following fill go.
// One lock serves all bindings and keeps a copy apart from a kill or a change of area.
constexpr uint32_t kAreaWaitMs = 10000;
constexpr uint32_t kChanged = 1;
zelt_lazy_pimutex g_lock;

}  // namespace

ModuleBinding *binding_new(const YMRA_SVC_REQ &q, uint32_t caller) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (!handler || !ymra_rm_caller_code(caller, handler)) return nullptr;
  auto *b = static_cast<ModuleBinding *>(zelt_calloc(1, sizeof(ModuleBinding)));
  if (!b) return nullptr;
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->caller = caller;
  b->live = true;
  if (zelt_signal_init(&b->changed) != 0) {
    zelt_free(b);
    return nullptr;
  }
  return b;
}

void binding_kill(ModuleBinding *b) {
  // A copy in progress holds this lock, so it finishes before the binding goes dead, and none
  // starts afterwards.
  zelt_pimutex_guard g(g_lock.get());
  b->live = false;
  b->armed = false;
  zelt_signal_set(&b->changed, kChanged);
}

void binding_free(ModuleBinding *b) {
  if (!b) return;
  zelt_signal_destroy(&b->changed);
  zelt_free(b);
}

void binding_closing(ModuleBinding *b, bool closing) {
  b->closing = closing;
  zelt_signal_set(&b->changed, kChanged);
}

void binding_event(ModuleBinding *b, uintptr_t event, uintptr_t a, uintptr_t w) {
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live) return;
    ev.words[0] = b->side;
    ev.words[1] = event;
    ev.words[2] = a;
    ev.words[3] = b->user;
    ev.words[4] = w;
    ev.handler = b->handler;
    ev.instance = b->app;
  }
  // Sent from the stack copy after the lock is released, as that lock is shared by all bindings.
  ymra_deliver_callback(&ev);
}

void binding_piece(ModuleBinding *b, uintptr_t event, uintptr_t a_high, const char *topic, uint16_t topic_len,
                   const uint8_t *payload, uint32_t payload_len, bool more, uint32_t more_bit) {
  // The loop body runs at least once, so an empty payload still yields the topic and one event.
  uint32_t done = 0;
  do {
    // The module names its area again with a request; its signal ends
    // the wait (kAreaWaitMs at most).
    const uint64_t give_up = zelt_timetick_get() + hw::ms_to_ticks(kAreaWaitMs);
    while (b->live && !b->closing && !b->armed) {
      const uint64_t now = zelt_timetick_get();
      if (now >= give_up) break;
      uint32_t bits = 0;
      zelt_signal_wait_timed(&b->changed, kChanged, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, give_up - now);
    }
    uint32_t n = 0;
    {
      zelt_pimutex_guard g(g_lock.get());
      // Room for at least one payload byte is required: with a 5-byte topic an area of 6 is
      // refused, and one of 7 takes 1 byte per fill. A wait that timed out ends here too, as the
      // area is still unarmed.
      if (!b->live || !b->armed || (uint32_t)topic_len + 1 >= b->area_len) return;
      const uint32_t room = b->area_len - topic_len - 1, left = payload_len - done;
      // An area of 1024 and a 5-byte topic leave 1018, so 3000 bytes go as 1018, 1018 and 964.
      n = left < room ? left : room;
      auto *dst = static_cast<uint8_t *>(b->area);
      const char nul = 0;
      if (ymra_rm_copy_to_caller(b->caller, dst, topic, topic_len) != 0 ||
          ymra_rm_copy_to_caller(b->caller, dst + topic_len, &nul, 1) != 0 ||
          (n && ymra_rm_copy_to_caller(b->caller, dst + topic_len + 1, payload + done, n) != 0))
        return;
      // Disarmed before the event goes out; otherwise an area the handler names in answer would be
      // lost.
      b->armed = false;
    }
    done += n;
    binding_event(b, event, a_high | topic_len, n | (more || done < payload_len ? more_bit : 0u));
  } while (done < payload_len);
}

int32_t binding_area(ModuleBinding *b, const YMRA_SVC_REQ &q, uint32_t caller) {
  if (!q.buffer || q.length < 2 || !ymra_rm_caller_owns(caller, q.buffer, q.length)) return -1;
  zelt_pimutex_guard g(g_lock.get());
  b->area = q.buffer;
  b->area_len = q.length;
  b->armed = true;
  zelt_signal_set(&b->changed, kChanged);
  return 0;
}

}  // namespace mqttapi
