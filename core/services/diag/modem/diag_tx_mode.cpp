// Buffering mode, its marks and the power vote (diag_buffering.h).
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
constexpr uint8_t kVoteClients = 4;
constexpr uint8_t kVoteReleased = 1, kVoteRequested = 2;

std::atomic<uint8_t> g_mode{DIAG_TX_MODE_STREAMING}, g_prev_mode{DIAG_TX_MODE_STREAMING};
std::atomic<uint8_t> g_hi{DIAG_TX_MODE_HI_WM_DEFAULT}, g_lo{DIAG_TX_MODE_LO_WM_DEFAULT};
std::atomic<uint8_t> g_drain{0};
std::atomic<diag_tx_mode_resume_fn> g_resume{nullptr};
std::atomic<diag_tx_mode_announce_fn> g_announce{nullptr};
// Power vote: recorded for the power-resource framework, which does not
// exist yet.
std::atomic<uint8_t> g_voting{1}, g_busy{0}, g_vote{kVoteReleased};

void resume() {
  if (diag_tx_mode_resume_fn f = g_resume.load()) f();
}

void apply(uint8_t mode) {
  const bool streaming = mode == DIAG_TX_MODE_STREAMING;
  diagbuf_set_commit_threshold(streaming ? kCommitStreaming : kCommitBuffered);
  g_voting = streaming ? 1 : 0;
  if (!streaming) g_vote = kVoteReleased;  // a held vote is released
  if (diag_tx_mode_announce_fn f = g_announce.load()) f(mode, g_voting);
}

uint32_t mark_bytes(uint8_t percent) { return (uint32_t)((uint64_t)percent * DIAG_COMPRESS_RING_BYTES / 100); }

}  // namespace

extern "C" {

void diag_tx_mode_init(void) {
  g_mode = g_prev_mode = DIAG_TX_MODE_STREAMING;
  g_hi = DIAG_TX_MODE_HI_WM_DEFAULT;
  g_lo = DIAG_TX_MODE_LO_WM_DEFAULT;
  g_drain = 0;
  g_voting = 1;
  g_busy = 0;
  g_vote = kVoteReleased;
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

uint8_t diag_sleep_vote(uint8_t client, uint8_t idle) {
  if (!g_voting || client >= kVoteClients) return g_vote;
  const uint8_t bit = (uint8_t)(1u << client);
  const uint8_t busy = idle ? g_busy.fetch_and((uint8_t)~bit) & (uint8_t)~bit : g_busy.fetch_or(bit) | bit;
  const bool asked = (diag_request_received() & 1) != 0;
  g_vote = asked && busy ? kVoteRequested : kVoteReleased;
  return g_vote;
}

}  // extern "C"
