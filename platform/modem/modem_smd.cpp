// The modem's half of LOOPBACK (modem/modem_smd.h). The lock guards the
// half's local state and the echo record; it is a leaf. Interrupts to this
// processor are raised after it is dropped.
//
// Besides sending a burst and waiting for this processor's echo, the half
// can be driven byte by byte for tests of this processor's own clients of
// the channel: send without waiting, take what arrived, echo everything
// back (echo mode), set its signals.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/hw.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "modem/modem_smd.h"
#include "modem_internal.h"
#include "smd_wire.h"
#include "smem_layout.h"

namespace {

constexpr uint32_t kDoorbellBit = 12 + SMD_MODEM_OUT_INTERRUPT;  // target 2, interrupt 0
constexpr uint32_t kAllocLock = 3;

struct Half {
  std::mutex m;
  std::condition_variable cv;
  uint8_t *apps = nullptr, *mine = nullptr;    // halves
  uint8_t *rx_ring = nullptr, *tx_ring = nullptr;
  uint32_t fifo = 0, index = 0;
  uint32_t tx_write = 0, rx_read = 0;
  std::vector<uint8_t> pending;  // still to send
  size_t pending_off = 0;
  std::vector<uint8_t> echoed;
  uint32_t chunks = 0, max_chunk = 0;
  bool down = false;  // between a restart's down and up
  bool echo = false;  // what arrives is sent back
};
Half g;

uint8_t ldb(const uint8_t *h, uint32_t off) { return __atomic_load_n(h + off, __ATOMIC_ACQUIRE); }
void stb(uint8_t *h, uint32_t off, uint8_t v) { __atomic_store_n(h + off, v, __ATOMIC_RELEASE); }

// Finds LOOPBACK in the table of the partition shared with this processor.
bool find_locked() {
  if (g.apps) return true;
  uint32_t size = 0;
  auto *t = static_cast<uint8_t *>(modem_smem_part_find(SMD_ITEM_ALLOC_TABLE, &size));
  if (t == nullptr || size < SMD_ALLOC_TABLE_SIZE) return false;
  for (uint32_t i = 0; i < SMD_CHANNELS; i++) {
    const uint8_t *e = t + i * SMD_ALLOC_ENTRY_SIZE;
    if (std::strncmp(reinterpret_cast<const char *>(e), SMD_LOOPBACK_NAME, SMD_NAME_CMP) != 0) continue;
    if ((smem_le32(e + SMD_AE_OFF_TYPE) & SMD_TYPE_EDGE_MASK) != SMD_EDGE_APPS_MODEM) continue;
    auto *hdr = static_cast<uint8_t *>(modem_smem_part_find((uint16_t)(SMD_ITEM_HEADER_BASE + i), nullptr));
    uint32_t fsize = 0;
    auto *ring = static_cast<uint8_t *>(modem_smem_part_find((uint16_t)(SMD_ITEM_FIFO_BASE + i), &fsize));
    if (hdr == nullptr || ring == nullptr) return false;
    // This processor is the edge's host 0: it owns the first half and ring.
    g.apps = hdr;
    g.index = i;
    g.mine = hdr + SMD_HALF_SIZE;
    g.fifo = fsize / 2;
    g.rx_ring = ring;
    g.tx_ring = ring + g.fifo;
    return true;
  }
  return false;
}

// The modem's open of LOOPBACK counts in its allocation entry.
void count_open_locked() {
  auto *t = static_cast<uint8_t *>(modem_smem_part_find(SMD_ITEM_ALLOC_TABLE, nullptr));
  if (t == nullptr) return;
  modem_hw_mutex_lock(kAllocLock);
  uint8_t *e = t + g.index * SMD_ALLOC_ENTRY_SIZE;
  smem_put32(e + SMD_AE_OFF_REFCOUNT, smem_le32(e + SMD_AE_OFF_REFCOUNT) + 1);
  modem_hw_mutex_unlock(kAllocLock);
}

bool open_locked() {
  return smem_shared_load32(g.mine + SMD_H_STATE) == SMD_SS_OPENED &&
         smem_shared_load32(g.apps + SMD_H_STATE) == SMD_SS_OPENED;
}

// The modem's half opened: indices from 0, DTR and CTS set.
void open_half_locked() {
  g.tx_write = g.rx_read = 0;
  std::memset(g.mine, 0, SMD_HALF_SIZE);
  stb(g.mine, SMD_H_DTR, 1);
  stb(g.mine, SMD_H_CTS, 1);
  smem_memory_barrier();
  smem_shared_store32(g.mine + SMD_H_STATE, SMD_SS_OPENED);
  stb(g.mine, SMD_H_FSTATE, 1);
}

// Sends what is pending while the ring has room; true when it wrote.
bool pump_locked() {
  if (!open_locked() || g.pending_off >= g.pending.size()) return false;
  if (!ldb(g.apps, SMD_H_CTS)) return false;
  const uint32_t r = smem_shared_load32(g.mine + SMD_H_READ_INDEX);
  if (r >= g.fifo) return false;
  const uint32_t used = (g.tx_write + g.fifo - r) % g.fifo;
  const uint32_t room = g.fifo - 4 - used;
  uint32_t n = (uint32_t)std::min<size_t>(room, g.pending.size() - g.pending_off);
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; i++) g.tx_ring[(g.tx_write + i) % g.fifo] = g.pending[g.pending_off + i];
  g.pending_off += n;
  g.tx_write = (g.tx_write + n) % g.fifo;
  smem_memory_barrier();
  smem_shared_store32(g.mine + SMD_H_WRITE_INDEX, g.tx_write);
  stb(g.mine, SMD_H_FBLOCKREADINTR, 0);
  stb(g.mine, SMD_H_FHEAD, 1);
  return true;
}

// One ring from this processor: open or close with it, take its data.
bool serve_locked() {
  if (!find_locked()) return false;
  bool ring = false;
  const uint32_t apps_state = smem_shared_load32(g.apps + SMD_H_STATE);
  const uint32_t my_state = smem_shared_load32(g.mine + SMD_H_STATE);
  stb(g.apps, SMD_H_FSTATE, 0);
  if (g.down) return false;  // restarting: the modem answers nothing
  if ((apps_state == SMD_SS_OPENING || apps_state == SMD_SS_OPENED) && my_state != SMD_SS_OPENED) {
    count_open_locked();
    open_half_locked();
    ring = true;
  } else if (apps_state == SMD_SS_CLOSED && my_state != SMD_SS_CLOSED) {
    smem_shared_store32(g.mine + SMD_H_STATE, SMD_SS_CLOSED);
    stb(g.mine, SMD_H_FSTATE, 1);
    ring = true;
  }
  if (open_locked()) {
    stb(g.apps, SMD_H_FHEAD, 0);
    stb(g.apps, SMD_H_FTAIL, 0);
    const uint32_t w = smem_shared_load32(g.apps + SMD_H_WRITE_INDEX);
    if (w < g.fifo && w != g.rx_read) {
      const uint32_t n = (w + g.fifo - g.rx_read) % g.fifo;
      for (uint32_t i = 0; i < n; i++) g.echoed.push_back(g.rx_ring[(g.rx_read + i) % g.fifo]);
      if (g.echo) g.pending.insert(g.pending.end(), g.echoed.end() - n, g.echoed.end());
      g.chunks++;
      g.max_chunk = std::max(g.max_chunk, n);
      g.rx_read = w;
      smem_memory_barrier();
      smem_shared_store32(g.apps + SMD_H_READ_INDEX, g.rx_read);
      if (!ldb(g.apps, SMD_H_FBLOCKREADINTR)) {
        stb(g.mine, SMD_H_FTAIL, 1);
        ring = true;
      }
    }
    ring = pump_locked() || ring;
  }
  g.cv.notify_all();
  return ring;
}

void doorbell(void *) {
  bool ring;
  {
    std::lock_guard<std::mutex> l(g.m);
    ring = serve_locked();
  }
  if (ring) {
    smem_memory_barrier();
    hw_intc_raise(SMD_MODEM_IN_IRQ);
  }
}

int send_and_wait(std::vector<uint8_t> data, int timeout_ms, modem_smd_echo *out) {
  std::unique_lock<std::mutex> l(g.m);
  if (!find_locked() || !open_locked()) return -1;
  const size_t n = data.size();
  g.pending = std::move(data);
  g.pending_off = 0;
  g.echoed.clear();
  g.chunks = g.max_chunk = 0;
  if (pump_locked()) {
    l.unlock();
    hw_intc_raise(SMD_MODEM_IN_IRQ);
    l.lock();
  }
  const bool done = g.cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [n] { return g.echoed.size() >= n; });
  if (out) {
    out->sent = (uint32_t)n;
    out->echoed = (uint32_t)g.echoed.size();
    out->chunks = g.chunks;
    out->max_chunk = g.max_chunk;
    out->in_order = g.echoed.size() == n && std::equal(g.echoed.begin(), g.echoed.end(), g.pending.begin());
  }
  return done ? 0 : -1;
}

}  // namespace

extern "C" {

int modem_smd_loopback_open(void) {
  std::lock_guard<std::mutex> l(g.m);
  return find_locked() && open_locked();
}

int modem_smd_loopback(uint32_t n, int timeout_ms, modem_smd_echo *out) {
  std::vector<uint8_t> data(n);
  for (uint32_t i = 0; i < n; i++) data[i] = (uint8_t)(i % 251);
  return send_and_wait(std::move(data), timeout_ms, out);
}

int modem_smd_round_trip(const void *data, uint32_t n, int timeout_ms) {
  const auto *b = static_cast<const uint8_t *>(data);
  return send_and_wait(std::vector<uint8_t>(b, b + n), timeout_ms, nullptr);
}

void modem_smd_leave_stale_loopback(void) {
  auto *t = static_cast<uint8_t *>(modem_smem_part_alloc(SMD_ITEM_ALLOC_TABLE, SMD_ALLOC_TABLE_SIZE));
  if (t == nullptr) return;
  const uint32_t index = 1;
  uint8_t *e = t + index * SMD_ALLOC_ENTRY_SIZE;
  std::strncpy(reinterpret_cast<char *>(e), SMD_LOOPBACK_NAME, SMD_NAME_CMP);
  smem_put32(e + SMD_AE_OFF_INDEX, index);
  smem_put32(e + SMD_AE_OFF_TYPE, SMD_EDGE_APPS_MODEM | SMD_XFER_PACKET << SMD_TYPE_XFER_SHIFT);
  smem_put32(e + SMD_AE_OFF_REFCOUNT, 2);
  auto *hdr = static_cast<uint8_t *>(modem_smem_part_alloc(SMD_ITEM_HEADER_BASE + index, SMD_HEADER_SIZE));
  modem_smem_part_alloc(SMD_ITEM_FIFO_BASE + index, 2 * SMD_LOOPBACK_FIFO);
  if (hdr == nullptr) return;
  smem_shared_store32(hdr + SMD_H_STATE, SMD_SS_OPENED);
  smem_shared_store32(hdr + SMD_HALF_SIZE + SMD_H_STATE, SMD_SS_OPENED);
  smem_memory_barrier();
}

void modem_smd_restart_down(void) {
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!find_locked()) return;
    g.down = true;
    g.pending.clear();
    std::memset(g.mine, 0, SMD_HALF_SIZE);
    smem_memory_barrier();
    stb(g.mine, SMD_H_FSTATE, 1);
  }
  hw_intc_raise(SMD_MODEM_IN_IRQ);
}

void modem_smd_restart_up(void) {
  {
    std::lock_guard<std::mutex> l(g.m);
    g.down = false;
    if (!find_locked()) return;
    open_half_locked();
  }
  hw_intc_raise(SMD_MODEM_IN_IRQ);
}

void modem_smd_echo_mode(int on) {
  std::lock_guard<std::mutex> l(g.m);
  g.echo = on != 0;
}

int modem_smd_send(const void *data, uint32_t n) {
  bool ring = false;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!find_locked() || !open_locked()) return -1;
    if (g.pending_off >= g.pending.size()) {
      g.pending.clear();
      g.pending_off = 0;
    }
    const auto *b = static_cast<const uint8_t *>(data);
    g.pending.insert(g.pending.end(), b, b + n);
    ring = pump_locked();
  }
  if (ring) hw_intc_raise(SMD_MODEM_IN_IRQ);
  return 0;
}

uint32_t modem_smd_take_received(void *out, uint32_t max) {
  std::lock_guard<std::mutex> l(g.m);
  const uint32_t n = (uint32_t)std::min<size_t>(max, g.echoed.size());
  std::memcpy(out, g.echoed.data(), n);
  g.echoed.erase(g.echoed.begin(), g.echoed.begin() + n);
  return n;
}

int modem_smd_set_signal(uint32_t offset, uint8_t value) {
  if (offset < SMD_H_DTR || offset > SMD_H_RI) return -1;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!find_locked()) return -1;
    stb(g.mine, offset, value);
    smem_memory_barrier();
    stb(g.mine, SMD_H_FSTATE, 1);
  }
  hw_intc_raise(SMD_MODEM_IN_IRQ);
  return 0;
}

uint32_t modem_smd_apps_state(void) {
  std::lock_guard<std::mutex> l(g.m);
  return find_locked() ? smem_shared_load32(g.apps + SMD_H_STATE) : 0;
}

}  // extern "C"

namespace modem_internal {

void smd_boot() {
  {
    std::lock_guard<std::mutex> l(g.m);
    g.apps = g.mine = g.rx_ring = g.tx_ring = nullptr;
    g.down = false;
    g.pending.clear();
    g.echoed.clear();
  }
  static std::once_flag once;
  std::call_once(once, [] { modem_ipcint_listen(kDoorbellBit, doorbell, nullptr); });
}

void smd_control_register() {
  modem_control::add("smd", "loopback <n>", [](const std::vector<std::string> &args, std::string &error) {
    long n = 0;
    if (args.size() != 2 || args[0] != "loopback" || !modem_control::parse_int(args[1], 1, 1 << 20, n)) {
      error = "usage: modem smd loopback <n 1-1048576>";
      return std::string();
    }
    modem_smd_echo e{};
    if (modem_smd_loopback((uint32_t)n, 10000, &e) != 0 && e.sent == 0) {
      error = "LOOPBACK is not open";
      return std::string();
    }
    return "\"sent\":" + std::to_string(e.sent) + ",\"echoed\":" + std::to_string(e.echoed) +
           ",\"chunks\":" + std::to_string(e.chunks) + ",\"max_chunk\":" + std::to_string(e.max_chunk) +
           ",\"in_order\":" + (e.in_order ? "true" : "false");
  });
}

}  // namespace modem_internal
