// Buffering mode, its marks, the event packet settings that go with it and
// the power vote's switch (diag_buffering.h).
//
// The mode and the marks are changed by the diagnostic task (the tool's
// commands) and read by the forwarding and compression tasks: atomics, so
// that a reader sees either the old or the new value, never a mix. The
// drain request is set from any task and taken by the forwarding task.
#include <atomic>

#include "diag.h"
#include "diag_buffering.h"
#include "msg.h"

namespace {

constexpr uint8_t kModes = 3;
constexpr uint8_t kHiWmLimit = 95;  // the high mark stays below this
constexpr uint32_t kCommitStreaming = 8192, kCommitBuffered = 32768;
// The drain's transmit sleep: bytes between two pauses, and the pause.
constexpr uint64_t kTxSleepBytesStreaming = 16384, kTxSleepBytesBuffered = 32768;
constexpr uint32_t kTxSleepMsStreaming = 10, kTxSleepMsBuffered = 5;
// Event packets: queue threshold, events and bytes per packet, stale time.
constexpr uint32_t kEventStreamThreshold = 128, kEventStreamMaxEvents = 50, kEventStreamMaxBytes = 512;
constexpr uint32_t kEventStreamStaleMs = 1000;
constexpr uint32_t kEventBufferedThreshold = 1000, kEventBufferedMaxEvents = 1024,
                   kEventBufferedMaxBytes = 8042;

std::atomic<uint8_t> g_mode{DIAG_TX_MODE_STREAMING}, g_prev_mode{DIAG_TX_MODE_STREAMING};
std::atomic<uint8_t> g_hi{DIAG_TX_MODE_HI_WM_DEFAULT}, g_lo{DIAG_TX_MODE_LO_WM_DEFAULT};
std::atomic<uint8_t> g_drain{0};
std::atomic<diag_tx_mode_resume_fn> g_resume{nullptr};
std::atomic<diag_tx_mode_announce_fn> g_announce{nullptr};

void resume() {
  if (diag_tx_mode_resume_fn f = g_resume.load()) f();
}

void apply(uint8_t mode) {
  const bool streaming = mode == DIAG_TX_MODE_STREAMING;
  diagbuf_set_commit_threshold(streaming ? kCommitStreaming : kCommitBuffered);
  diagbuf_set_tx_sleep(streaming ? kTxSleepBytesStreaming : kTxSleepBytesBuffered,
                       streaming ? kTxSleepMsStreaming : kTxSleepMsBuffered);
  // Only streaming keeps the power vote; the buffered modes release it.
  diag_sleep_voting_set(streaming ? 1 : 0);
  if (streaming) {
    event_config(kEventStreamThreshold, kEventStreamMaxEvents, kEventStreamMaxBytes);
    event_set_stale_time(kEventStreamStaleMs);
  } else {
    event_config(kEventBufferedThreshold, kEventBufferedMaxEvents, kEventBufferedMaxBytes);
    event_set_stale_time(0);
  }
  if (diag_tx_mode_announce_fn f = g_announce.load()) f(mode, streaming ? 1 : 0);
}

uint32_t mark_bytes(uint8_t percent) { return (uint32_t)((uint64_t)percent * DIAG_COMPRESS_RING_BYTES / 100); }

}  // namespace

extern "C" {

void diag_tx_mode_init(void) {
  g_mode = g_prev_mode = DIAG_TX_MODE_STREAMING;
  g_hi = DIAG_TX_MODE_HI_WM_DEFAULT;
  g_lo = DIAG_TX_MODE_LO_WM_DEFAULT;
  g_drain = 0;
  diag_sleep_voting_set(1);
}

void diag_tx_mode_hooks_set(diag_tx_mode_resume_fn r, diag_tx_mode_announce_fn a) {
  g_resume = r;
  g_announce = a;
}

uint8_t diag_set_tx_mode(uint8_t mode) {
  if (mode >= kModes) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: buffering mode %u refused", mode);
    return g_mode;
  }
  const uint8_t prev = g_mode.exchange(mode);
  if (prev != mode) g_prev_mode = prev;
  g_drain = 0;
  if (mode == DIAG_TX_MODE_STREAMING) {
    // What the ring still holds drains first; the forwarding applies the
    // streaming settings once it is empty.
    const bool held = prev != DIAG_TX_MODE_STREAMING && diagcompressed_buffer_bytes() != 0;
    resume();
    if (!held) apply(mode);
  } else {
    apply(mode);
    resume();
  }
  return g_mode;
}

uint8_t diag_get_tx_mode(void) { return g_mode; }

uint8_t diag_set_hi_wm(uint8_t percent) {
  if (percent > g_lo && percent < kHiWmLimit) g_hi = percent;
  return g_hi;
}

uint8_t diag_set_lo_wm(uint8_t percent) {
  if (percent < g_hi) g_lo = percent;
  return g_lo;
}

uint8_t diag_get_hi_wm(void) { return g_hi; }
uint8_t diag_get_lo_wm(void) { return g_lo; }
uint32_t diag_hi_wm_bytes(void) { return mark_bytes(g_hi); }
uint32_t diag_lo_wm_bytes(void) { return mark_bytes(g_lo); }

void diag_tx_mode_drain(void) {
  g_drain = 1;
  resume();
}

int diag_tx_mode_drain_take(void) { return g_drain.exchange(0); }

void diag_config_tx_mode(void) { apply(g_mode); }

}  // extern "C"
