// The power processor's stand-in: message-RAM FIFOs with G-Link's
// intentless command set, the channel "rpm_requests" and an acknowledgement
// (version 1, type 3, message id) for every request.
//
// One host thread does the work; this processor's doorbell only marks the
// device busy (so virtual time waits for the answer) and wakes it.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glink_wire.h"
#include "hw/hw.h"
#include "modem/modem.h"
#include "rpm/rpm_standin.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kDoorbellBit = 0;  // target 8, interrupt 0
constexpr uint32_t kAppsFifoOffset = 0x200u;  // clear of the wake-up record at 0x1C0-0x1EF
constexpr uint32_t kRpmFifoOffset = 0x700u;
constexpr uint32_t kFifoHeader = 8u;
constexpr uint32_t kAckVersion = 1u, kAckType = 3u;
constexpr uint32_t kRequestHeader = 16u;
constexpr uint32_t kRpmLcid = 1u;

struct Rpm {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  std::thread thread;
  uint32_t acks = 0, last_id = 0;
  uint32_t remote_lcid = 0;
  bool open = false;
};
Rpm *g = nullptr;

uint8_t *ram() { return static_cast<uint8_t *>(hw_phys_ptr(RPM_MSG_RAM_PHYS, RPM_MSG_RAM_SIZE)); }
uint32_t rd(uint32_t off) { return hw_read32(RPM_MSG_RAM_PHYS + off); }
void wr(uint32_t off, uint32_t v) { hw_write32(RPM_MSG_RAM_PHYS + off, v); }

void layout() {
  std::memset(ram(), 0, RPM_MSG_RAM_SIZE);
  wr(RPM_TOC_OFFSET, RPM_TOC_ID);
  wr(RPM_TOC_OFFSET + 4, 2);
  const uint32_t e[2][3] = {{RPM_FIFO_APPS_TO_RPM, kAppsFifoOffset, RPM_FIFO_SIZE},
                            {RPM_FIFO_RPM_TO_APPS, kRpmFifoOffset, RPM_FIFO_SIZE}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) wr(RPM_TOC_OFFSET + 8 + 12 * i + 4 * j, e[i][j]);
}

// Reads n bytes from this processor's FIFO at *r (wrapping).
void fifo_get(uint32_t *r, uint8_t *dst, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    dst[i] = ram()[kAppsFifoOffset + kFifoHeader + *r];
    *r = (*r + 1) % RPM_FIFO_SIZE;
  }
}

// Writes one command (padded to 8) into the RPM's FIFO and interrupts.
void send(const std::vector<uint8_t> &cmd) {
  const uint32_t n = glink_pad8((uint32_t)cmd.size());
  const uint32_t r = rd(kRpmFifoOffset), w0 = rd(kRpmFifoOffset + 4);
  if (glink_fifo_free(RPM_FIFO_SIZE, r, w0) <= n) return;  // this processor is not reading: drop
  uint32_t w = w0;
  for (uint32_t i = 0; i < n; i++) {
    ram()[kRpmFifoOffset + kFifoHeader + w] = i < cmd.size() ? cmd[i] : 0;
    w = (w + 1) % RPM_FIFO_SIZE;
  }
  wr(kRpmFifoOffset + 4, w);
  hw_intc_raise(RPM_IRQ_TO_APPS);
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b;
  for (uint32_t v : ws)
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
  return b;
}
uint32_t cmd_word(uint32_t id, uint32_t p1) { return (id & 0xFFFFu) | (p1 << 16); }

void serve() {
  uint32_t r = rd(kAppsFifoOffset);
  const uint32_t w = rd(kAppsFifoOffset + 4);
  if (r >= RPM_FIFO_SIZE || w >= RPM_FIFO_SIZE) return;
  while (glink_fifo_avail(RPM_FIFO_SIZE, r, w) >= 8) {
    uint8_t hdr[8];
    fifo_get(&r, hdr, 8);
    const uint32_t w0 = smem_le32(hdr), p2 = smem_le32(hdr + 4);
    const uint32_t id = w0 & 0xFFFFu, p1 = w0 >> 16;
    const uint32_t avail = glink_fifo_avail(RPM_FIFO_SIZE, r, w);
    if (id == GLINK_CMD_VERSION) {
      send(words({cmd_word(GLINK_CMD_VERSION_ACK, 1), 0}));
    } else if (id == GLINK_CMD_OPEN) {
      const uint32_t len = p2 & 0xFFFFu, padded = glink_pad8(len);
      if (len == 0 || padded > avail) break;
      std::vector<uint8_t> name(padded);
      fifo_get(&r, name.data(), padded);
      std::string n(reinterpret_cast<char *>(name.data()), strnlen(reinterpret_cast<char *>(name.data()), len));
      send(words({cmd_word(GLINK_CMD_OPEN_ACK, p1)}));
      if (n == RPM_CHANNEL) {
        g->remote_lcid = p1;
        g->open = true;
        std::vector<uint8_t> open = words({cmd_word(GLINK_CMD_OPEN, kRpmLcid), (uint32_t)n.size() + 1});
        open.insert(open.end(), n.begin(), n.end());
        open.push_back(0);
        send(open);
      }
    } else if (id == GLINK_CMD_CLOSE) {
      send(words({cmd_word(GLINK_CMD_CLOSE_ACK, p1)}));
      g->open = false;
    } else if (id == GLINK_CMD_TX_DATA) {
      // {9, lcid} 0, size, 0, then the packet (the first word pair is read).
      if (avail < 8) break;
      uint8_t rest[8];
      fifo_get(&r, rest, 8);
      const uint32_t size = smem_le32(rest);
      const uint32_t padded = glink_pad8(size);
      if (padded > avail - 8) break;
      std::vector<uint8_t> pkt(padded);
      fifo_get(&r, pkt.data(), padded);
      if (size >= kRequestHeader && g->open) {
        const uint32_t msg_id = smem_le32(&pkt[4]);
        g->acks++;
        g->last_id = msg_id;
        const std::vector<uint8_t> ack = words({(kAckVersion << 24) | (kAckType << 16), msg_id});
        std::vector<uint8_t> cmd = words({cmd_word(GLINK_CMD_TX_DATA, kRpmLcid), 0, (uint32_t)ack.size(), 0});
        cmd.insert(cmd.end(), ack.begin(), ack.end());
        send(cmd);
      }
    }
    // Other commands (acks, signals) need no answer from this stand-in.
  }
  wr(kAppsFifoOffset, w);
}

void doorbell(void *) {
  std::lock_guard<std::mutex> l(g->m);
  if (!g->pending) {
    g->pending = true;
    rtos_device_busy(1);
  }
  g->cv.notify_one();
}

void main_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(g->m);
      g->cv.wait(l, [] { return g->pending; });
      g->pending = false;
    }
    serve();
    rtos_device_busy(-1);
  }
}

}  // namespace

extern "C" {

int rpm_standin_start(void) {
  modem_hw_install();
  if (!ram()) return -1;
  layout();
  if (!g) {
    g = new Rpm;  // lives for the process, like the device threads
    g->thread = std::thread(main_loop);
    g->thread.detach();
    modem_ipcint_listen(kDoorbellBit, doorbell, nullptr);
  }
  std::lock_guard<std::mutex> l(g->m);
  g->acks = g->last_id = 0;
  g->open = false;
  return 0;
}

uint32_t rpm_standin_acks(void) { return g ? g->acks : 0; }
uint32_t rpm_standin_last_msg_id(void) { return g ? g->last_id : 0; }
int rpm_standin_channel_open(void) { return g && g->open; }

}  // extern "C"
