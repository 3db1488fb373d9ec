// Bridge task dispatch of the data multiplexer: the 16 signal handlers,
// the mask of signals the task waits for, and the command queue.
//
// Commands are links of a static pool of DS_MUX_CMD_LINKS, posted from any
// thread (logical-port callers, timer expiries) under g_mutex and run on
// the bridge task by the handler of signal bit 2. With the pool used up a
// command is dropped and counted in cmd_pool_exhausted; the poster frees
// what it carried.
#include <cstring>

#include "ds_mux_internal.h"
#include "memheap.h"
#include "msg.h"
#include "zelt_boot.h"

namespace dsmux {

zelt_mutex_t g_mutex;

namespace {

struct Link {
  Link *next;
  int8_t type;
  void *data;
};

struct Handler {
  mux_signal_handler_fn fn;
  void *data;
};

Link g_links[DS_MUX_CMD_LINKS];
Link *g_free;
Link *g_head, *g_tail;
Handler g_handlers[DS_MUX_SIGNAL_HANDLERS];
uint32_t g_mask = DS_MUX_SIGNAL_MASK_START;
zelt_signal_t *g_task_sig;
uint32_t g_max_per_pass;
bool g_mutex_made;

// The mutex and the task's signal are objects of one boot's kernel; the
// command list is made again by the boot's start-up.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mutex_made = false;
  g_task_sig = nullptr;
  g_free = g_head = g_tail = nullptr;
});

constexpr uint32_t kMaxBitmapWords = 8;

uint32_t default_handler(uint32_t, void *) { return 1; }

}  // namespace

void ensure_mutex() {
  if (!g_mutex_made) {
    zelt_pimutex_init(&g_mutex);
    g_mutex_made = true;
  }
}

void raise(uint32_t bit) {
  if (g_task_sig != nullptr && bit < 32) zelt_signal_set(g_task_sig, 1u << bit);
}

uint32_t process_commands(uint32_t, void *) {
  uint32_t handled = 0;
  for (;;) {
    Link *l;
    {
      Lock g(g_mutex);
      l = g_head;
      if (l != nullptr) {
        g_head = l->next;
        if (g_head == nullptr) g_tail = nullptr;
      } else if (g_task_sig != nullptr) {
        zelt_signal_clear(g_task_sig, 1u << DS_MUX_SIGNAL_CMD);
      }
    }
    if (l == nullptr) break;
    const int8_t type = l->type;
    void *data = l->data;
    {
      Lock g(g_mutex);
      l->next = g_free;
      g_free = l;
    }
    handled++;
    if (type == kCmdPort) port_command_hook(data);
    else if (type == kCmdT2) t2_expired(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(data)));
    else if (type == kCmdAssign) port_assign_retry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    else if (type == kCmdTransmit) {
      auto *t = static_cast<TxRecord *>(data);
      ds_mux_channel_transmit(t->dlci, t->fc, t->rtc, t->dv, t->packet);
      zelt_free(t);
    }
  }
  if (handled > g_max_per_pass) g_max_per_pass = handled;
  return 1;
}

}  // namespace dsmux

using namespace dsmux;

extern "C" {

void mux_dispatch_init(void) {
  ensure_mutex();
  Lock g(g_mutex);
  g_free = nullptr;
  for (uint32_t i = DS_MUX_CMD_LINKS; i-- > 0;) {
    g_links[i].next = g_free;
    g_free = &g_links[i];
  }
  g_head = g_tail = nullptr;
  for (Handler &h : g_handlers) h = {default_handler, nullptr};
  g_mask = DS_MUX_SIGNAL_MASK_START;
  g_max_per_pass = 0;
}

void mux_dispatch_set_task(zelt_signal_t *sig) { g_task_sig = sig; }

mux_signal_handler_fn mux_set_signal_handler(uint32_t bit, mux_signal_handler_fn fn, void *data) {
  if (bit < 1 || bit >= DS_MUX_SIGNAL_HANDLERS) return nullptr;
  ensure_mutex();
  Lock g(g_mutex);
  mux_signal_handler_fn prev = g_handlers[bit].fn;
  g_handlers[bit] = fn != nullptr ? Handler{fn, data} : Handler{default_handler, nullptr};
  return prev;
}

void mux_enable_signal(uint32_t bit) {
  if (bit >= DS_MUX_SIGNAL_HANDLERS) return;
  {
    ensure_mutex();
    Lock g(g_mutex);
    g_mask |= 1u << bit;
  }
  raise(DS_MUX_SIGNAL_WAKE);
}

uint32_t mux_enabled_mask(void) {
  ensure_mutex();
  Lock g(g_mutex);
  return g_mask;
}

int mux_post_command(int8_t type, void *data) {
  ensure_mutex();
  {
    Lock g(g_mutex);
    Link *l = g_free;
    if (l == nullptr) {
      g_stats.cmd_pool_exhausted++;
      return 0;
    }
    g_free = l->next;
    l->next = nullptr;
    l->type = type;
    l->data = data;
    if (g_tail) g_tail->next = l;
    else g_head = l;
    g_tail = l;
    g_stats.cmd_posted++;
  }
  raise(DS_MUX_SIGNAL_CMD);
  return 1;
}

uint32_t mux_bits_to_indices(const uint8_t *bitmap, uint32_t words, uint8_t *out) {
  uint32_t n = 0;
  if (bitmap == nullptr || out == nullptr) return 0;
  if (words > kMaxBitmapWords) words = kMaxBitmapWords;  // bit numbers fit an octet
  for (uint32_t byte = 0; byte < words * 4; byte++)
    for (uint32_t b = 0; b < 8; b++)
      if (bitmap[byte] & (1u << b)) out[n++] = static_cast<uint8_t>(byte * 8 + b);
  return n;
}

void mux_run_signals(uint32_t bits) {
  for (uint32_t bit = 1; bit < DS_MUX_SIGNAL_HANDLERS; bit++) {
    if (bit == DS_MUX_SIGNAL_WAKE || !(bits & (1u << bit))) continue;
    Handler h;
    {
      Lock g(g_mutex);
      h = g_handlers[bit];
    }
    h.fn(bit, h.data);
  }
}

}  // extern "C"
