// HTTP bodies for the engine: the upload of a POST or PUT body from the
// host's port, the relay of a response body to the port (#HTTPRCV, whole or
// in portions), the download of a body into the update partition
// (#HTTPRCVOTA), and the three per-profile timers that pace and guard them.
// Each step moves at most one piece and then arms a timer or posts the next
// step (a full piece is followed at once, so a body moves as fast as the
// port and the connection allow) or reports a result code.
//
// A body of known length is read up to that length and no further (what a
// server sends beyond it is never passed on), and is complete when all of
// it came; a chunked body at its last chunk; a body of unknown length at
// the close. An end of the connection before that (a close, a reset, a
// TLS close_notify) is a broken transfer: code 2, not 1.
//
// The timers are deadlines kept here and served by the engine task's wait
// on its queue (iphttp_timer_wait_ticks, iphttp_timers_fire).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_port.h"
#include "iphttp_internal.h"
#include "memheap.h"
#include "timetick.h"
#include "hw/hw.h"
#include "ymra_fota.h"
#include "ymra_socket.h"
#include "zelt_boot.h"

namespace {

uint64_t g_due[ATHTTP_PROFILES][kTimers];  // ms of the counter; 0 not armed
constexpr uint32_t kReadableWaitMs = 100, kDrainWaitMs = 2000, kDrainPollMs = 10;
// A relay that finds the port without room (or the body's end still in
// it) waits for the port's room event; the kick of one period is only the
// fallback.
std::atomic<bool> g_wants_room{false};
// The timers' deadlines count on the boot's clock.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (auto &row : g_due)
    for (uint64_t &d : row) d = 0;
  g_wants_room = false;
});

uint64_t now_ms() { return timetick_get() / HW_COUNTER_TICKS_PER_MS; }

bool valid(int16_t p) { return p >= 0 && p < (int16_t)ATHTTP_PROFILES; }

ATHTTPTaskSync *sync_rec() { return g_sync_var ? *g_sync_var : nullptr; }

uint32_t timeout_periods(int16_t p) { return g_profiles[p] ? (uint32_t)g_profiles[p]->timeout * 10u : 1200u; }

void post_step(int16_t p, uint8_t force) {
  auto *st = static_cast<HttpStep *>(zelt_malloc(sizeof(HttpStep)));
  if (st) {
    st->profile = (int8_t)p;
    st->force = force;
    if (iphttp_post(kMsgStep, st) == 1) return;
    zelt_free(st);
  }
  HTTP_ERR("[%s] ERROR sending message to task", "iphttp");
  IPHTTP_RestartTimer(p, kTimerKick, 1);
}

int32_t port_room() {
  ATHTTPTaskSync *s = sync_rec();
  return s ? ymra_atp_tx(s->h, g_client.instance, nullptr, -1) : -1;
}

int32_t port_write(const uint8_t *data, uint32_t n) {
  ATHTTPTaskSync *s = sync_rec();
  return s ? ymra_atp_tx(s->h, g_client.instance, data, (int32_t)n) : -1;
}

bool port_empty() {
  uint8_t at_port = 0, flow = 0;
  if (ymra_atp_get_instance(g_client.instance, &at_port, &flow) != 0) return true;
  return atport_tx_empty(at_port) != 0;
}

// The result of a relayed body follows its last byte out of the port.
void drain() {
  for (uint32_t waited = 0; !port_empty() && waited < kDrainWaitMs; waited += kDrainPollMs)
    ymra_os_taskSleep(ymra_os_ms2ticks(kDrainPollMs));
}

// Whether the connection has bytes to read within the wait.
bool readable(int16_t p, uint32_t ms) {
  const IPHTTPSocket &s = g_sock[p];
  if (s.fd < 0) return false;
  if (s.ssl && atssl_utils_get_pending_bytes(s.ssl) > 0) return true;
  ymra_socket_fd_set rd;
  ymra_socket_bsd_fd_zero(&rd);
  ymra_socket_bsd_fd_set(s.fd, &rd);
  const ymra_socket_timeval tv{(int32_t)(ms / 1000), (int32_t)((ms % 1000) * 1000)};
  return ymra_socket_bsd_select(0, &rd, nullptr, nullptr, &tv) > 0;
}

// The chunk-size line ahead of a chunk; size 0 (or no number) ends the
// body. False when no line came (the connection closed, failed or stayed
// silent for the receive time-out): the body is cut.
bool chunk_boundary(int16_t p) {
  if (!g_client.chunked || g_client.chunk_remaining != 0) return true;
  char *line = iphttp_line();
  if (IPHTTP_Gline(g_sock[p].fd, line, kLineBytes, p) < 0) return false;
  g_client.chunk_remaining = iphttp_chunk_size(line);
  if (g_client.chunk_remaining == 0) g_client.IPHTTPClientState = kStateBodyEnded;
  return true;
}

// After r bytes of a chunk: the line that closes a finished chunk.
void chunk_account(int16_t p, uint32_t r) {
  if (!g_client.chunked) return;
  g_client.chunk_remaining -= r < g_client.chunk_remaining ? r : g_client.chunk_remaining;
  if (g_client.chunk_remaining == 0) IPHTTP_Getline(p);
}

// What a read of the connection gave.
enum class Got { kBytes, kAgain, kEnded, kFailed };

// A secure read answers 0 for the peer's close (with or without its
// close_notify), would-block for nothing yet; any other failure (a reset,
// a bad record) is one. A socket read answers 0 for the close, and its
// error tells the rest.
Got classify(int16_t p, int32_t r) {
  if (r > 0) return Got::kBytes;
  if (r == 0) return Got::kEnded;
  if (g_sock[p].ssl) {
    if (r == YMRA_SSL_ERR_WOULD_BLOCK) return Got::kAgain;
    return r == YMRA_SSL_ERR_PEER_CLOSED ? Got::kEnded : Got::kFailed;
  }
  const int32_t e = ymra_socket_errno();
  if (e == 13 || e == 16) return Got::kEnded;
  if (e == 0 || e == 34 || e == 35) return Got::kAgain;
  return Got::kFailed;
}

// Body bytes still to come: the rest of a known Content-Length, or -1 when
// the body runs to the close or to its last chunk. Reads never ask for
// more, so bytes beyond the length are never passed on.
int64_t body_left() {
  if (g_client.chunked || g_client.content_length < 0) return -1;
  const int64_t left = (int64_t)g_client.content_length - (int64_t)g_client.received;
  return left > 0 ? left : 0;
}

// Whether all of a body of known length has come (a chunked body is
// complete at its last chunk instead).
bool body_complete() { return body_left() == 0; }

// Whether the end of the connection cut the body short: a chunked body
// ends with its last chunk, a body of known length with its last byte;
// only a body of unknown length ends with the close.
bool cut_short() {
  if (g_client.chunked) return true;
  return g_client.content_length >= 0 && (int64_t)g_client.received < (int64_t)g_client.content_length;
}

void fail_cut(int16_t p) {
  HTTP_ERR("[%s] body cut short: %u bytes of %d", "iphttp", (unsigned)g_client.received,
           (int)g_client.content_length);
  g_client.IPHTTPClientState = kStateIdle;
  IPHTTP_DobConfirm(kResFailed, 1, p);
}

void fail_read(int16_t p) {
  g_client.IPHTTPClientState = kStateIdle;
  HTTP_ERR("[%s] ERROR IPHTTPClientState %d", "iphttp", (int)g_client.IPHTTPClientState);
  IPHTTP_DobConfirm(kResFailed, 1, p);
}

void complete(int16_t p) {
  // A relayed body's result follows its last byte out of the port: the
  // body-ended step waits for the port's room event, not on time.
  if (g_client.IPHTTPClientState == kStateRelay || g_client.IPHTTPClientState == kStateRelayPortions) {
    g_client.IPHTTPClientState = kStateBodyEnded;
    return post_step(p, 0);
  }
  drain();
  IPHTTP_DobConfirm(kResComplete, 1, p);
}

// The end of an update download's body: what the buffer holds and the
// last block are written. A body shorter than its announced length, or a
// write that fails, is a failure (the image in the partition is not whole).
void ota_finish(int16_t p, bool cut = false) {
  IPHTTP_OTA_ctx *o = g_client.ota;
  bool ok = !o->failed && !cut;
  if (ok && o->fill && ymra_fota_ftp_write_partition(&o->writer, o->buffer, o->fill) < 0) ok = false;
  if (ok && ymra_fota_ftp_write_last_block(&o->writer) < 0) ok = false;
  o->fill = 0;
  if (!ok) HTTP_ERR("[%s] update download incomplete: %u bytes", "iphttp", (unsigned)g_client.received);
  drain();
  IPHTTP_DobConfirm(ok ? kResComplete : kResFailed, 1, p);
}

void ota_step(int16_t p) {
  IPHTTP_OTA_ctx *o = g_client.ota;
  if (!o || !g_client.ota_block) {
    if (body_complete()) return complete(p);
    return IPHTTP_RestartTimer(p, kTimerKick, 1);
  }
  uint32_t n = g_client.ota_block < g_client.pkt ? g_client.ota_block : g_client.pkt;
  if (n > g_client.ota_block - o->fill) n = g_client.ota_block - o->fill;
  if (g_client.chunked && g_client.chunk_remaining <= n) n = g_client.chunk_remaining;
  if (const int64_t left = body_left(); left >= 0 && (int64_t)n > left) n = (uint32_t)left;
  if (n == 0) {
    if (body_complete()) return ota_finish(p);
    return post_step(p, 0);
  }
  if (!readable(p, kReadableWaitMs)) return post_step(p, 0);
  const int32_t r = iphttp_read(p, o->buffer + o->fill, (int32_t)n);
  switch (classify(p, r)) {
    case Got::kBytes: break;
    case Got::kAgain: return IPHTTP_RestartTimer(p, kTimerKick, 1);
    case Got::kEnded: return ota_finish(p, cut_short());  // the server closed
    case Got::kFailed: return fail_read(p);
  }
  g_client.received += (uint32_t)r;
  o->fill += (uint32_t)r;
  chunk_account(p, (uint32_t)r);
  IPHTTP_RestartTimer(p, kTimerIdle, timeout_periods(p));
  if (o->verbose) {
    o->progress += (uint32_t)r;
    for (; o->progress >= 4096; o->progress -= 4096) port_write(reinterpret_cast<const uint8_t *>("#"), 1);
  }
  if (body_complete()) return ota_finish(p);
  if (o->fill == g_client.ota_block) {
    if (ymra_fota_ftp_write_partition(&o->writer, o->buffer, o->fill) < 0) {
      o->failed = 1;
      return ota_finish(p);
    }
    o->fill = 0;
  }
  post_step(p, 0);
}

void IPHTTP_DoSktDataReceive(int16_t p) {
  if (!g_client.port) {
    HTTP_ERR("[%s] ERROR wrong port", "iphttp");
    return IPHTTP_RestartTimer(p, kTimerKick, 10);
  }
  const bool ota = g_client.IPHTTPClientState == kStateOta;
  if (ota || g_client.IPHTTPClientState == kStateRelay || g_client.IPHTTPClientState == kStateRelayPortions) {
    if (!chunk_boundary(p)) return ota ? ota_finish(p, true) : fail_cut(p);
  }
  if (ota && g_client.IPHTTPClientState == kStateBodyEnded) return ota_finish(p);  // the last chunk
  if (g_client.IPHTTPClientState == kStateOta) return ota_step(p);
  if (g_client.IPHTTPClientState == kStateBodyEnded) {
    if (port_empty()) return IPHTTP_DobConfirm(kResComplete, 1, p);
    g_wants_room = true;
    // Emptied meanwhile: its event may have come before the mark.
    if (port_empty()) return post_step(p, 0);
    return IPHTTP_RestartTimer(p, kTimerKick, 1);
  }
  if (g_client.IPHTTPClientState != kStateRelay && g_client.IPHTTPClientState != kStateRelayPortions) return;
  const int32_t room = port_room();
  int32_t n = room;
  bool moved = false;
  if (n > 0) {
    if (n > (int32_t)g_client.pkt) n = g_client.pkt;
    if (g_client.IPHTTPClientState == kStateRelayPortions) {
      const uint32_t left = g_client.byte_limit > g_client.received ? g_client.byte_limit - g_client.received : 0;
      if ((uint32_t)n > left) n = (int32_t)left;
    }
    if (g_client.chunked && g_client.chunk_remaining <= (uint32_t)n) n = (int32_t)g_client.chunk_remaining;
    if (const int64_t left = body_left(); left >= 0 && n > left) n = (int32_t)left;
    if (n > 0 && !readable(p, kReadableWaitMs)) return post_step(p, 0);  // the idle guard ends a stall
    static uint8_t relay[ATHTTP_PKT_MAX];
    const int32_t r = n > 0 ? iphttp_read(p, relay, n) : 0;
    const Got got = n > 0 ? classify(p, r) : Got::kAgain;
    if (got == Got::kFailed) return fail_read(p);
    if (got == Got::kEnded) {
      if (cut_short()) return fail_cut(p);
      g_client.IPHTTPClientState = kStateBodyEnded;
    } else if (got == Got::kBytes) {
      g_client.received += (uint32_t)r;
      chunk_account(p, (uint32_t)r);
      IPHTTP_RestartTimer(p, kTimerIdle, timeout_periods(p));
      port_write(relay, (uint32_t)r);
      if (g_client.IPHTTPClientState == kStateRelayPortions && g_client.received >= g_client.byte_limit) {
        drain();
        if (body_complete()) return IPHTTP_DobConfirm(kResComplete, 1, p);
        IPHTTP_StopTimers(p);
        if (g_client.content_length > 0) g_client.content_length -= (int32_t)g_client.received;
        g_client.received = 0;
        return IPHTTP_DobConfirm(kResOk, 0, p);
      }
      moved = true;
    }
    if (g_client.IPHTTPClientState == kStateBodyEnded) return post_step(p, 0);
  }
  if (body_complete()) return complete(p);
  // Bytes moved: the next piece at once (the next step waits for the
  // connection, bounded). A full port is looked at again as soon as some
  // of it is out: a 100 ms kick would leave the line idle for most of each
  // period and halve the port's rate.
  if (moved) return post_step(p, 0);
  if (room <= 0) {
    g_wants_room = true;
    if (port_room() > 0) return post_step(p, 0);  // room came before the mark
    return IPHTTP_RestartTimer(p, kTimerKick, 1);
  }
  IPHTTP_RestartTimer(p, kTimerKick, 1);
}

// The upload buffer when there is none yet (empty); false when it cannot
// be had.
bool IPHTTP_MallocTxBuffer(uint32_t size) {
  if (g_client.upload) return true;
  g_client.upload = static_cast<uint8_t *>(ymra_os_malloc(size));
  g_client.tx_buffered = 0;
  return g_client.upload != nullptr;
}

void IPHTTP_DoSktDataSend(int16_t p, uint8_t force) {
  if (g_sock[p].fd < 0) {
    HTTP_ERR("[%s] IPHTTP_DoSktDataSend: ERROR", "iphttp");
    return;
  }
  ATHTTPTaskSync *s = sync_rec();
  if (!g_client.port || !s) return IPHTTP_RestartTimer(p, kTimerKick, 50);
  int32_t n = ymra_atp_rx(s->h, g_client.instance, nullptr, -1);
  if (n < 0) n = 0;
  if (n == 0 || g_client.IPHTTPClientState == kStateUploaded) {
    if (g_client.IPHTTPClientState == kStateUploaded) {
      IPHTTP_StopTimers(p);
      g_client.IPHTTPClientState = kStateConnected;
      IPHTTP_DobConfirm(kResOk, 0, p);
      ATHTTP_req *req = g_client.pending;
      g_client.pending = nullptr;
      if (iphttp_post(kMsgReadResponse, req) != 1) {
        HTTP_ERR("[%s] ERROR sending message to task", "iphttp");
        athttp_utils_clean_req_resources(&req);
        IPHTTP_DobConfirm(kResFailed, 1, p);
      }
    } else if (g_client.IPHTTPClientState == kStateUploading) {
      IPHTTP_RestartTimer(p, kTimerKick, 5);
    }
    return;
  }
  if (g_client.IPHTTPClientState != kStateUploading) return;
  if (n < (int32_t)g_client.pkt && !force && (uint32_t)n < g_client.tx_remaining) {
    // Wait for a whole packet, at most the transmit time-out; the port
    // goes on taking the host's bytes meanwhile.
    atport_rx_resume(g_client.port);
    return IPHTTP_RestartTimer(p, kTimerTx, 50);
  }
  if (!IPHTTP_MallocTxBuffer((uint32_t)g_client.pkt + 2u)) return IPHTTP_DobConfirm(kResFailed, 1, p);
  const int32_t room = (int32_t)g_client.pkt - (int32_t)g_client.tx_buffered;
  if (n > room) n = room;
  if (n > 0) {
    IPHTTP_RestartTimer(p, kTimerIdle, timeout_periods(p));
    const int32_t got = ymra_atp_rx(s->h, g_client.instance, g_client.upload + g_client.tx_buffered, n);
    uint32_t add = got > 0 ? (uint32_t)got : 0;
    // Bytes beyond the announced length are dropped.
    if (g_client.tx_buffered + add > g_client.tx_remaining) add = g_client.tx_remaining - g_client.tx_buffered;
    g_client.tx_buffered = (uint16_t)(g_client.tx_buffered + add);
  }
  const int32_t r = g_client.tx_buffered ? iphttp_write(p, g_client.upload, g_client.tx_buffered) : 0;
  if (r >= 0) {
    const uint32_t done = r == 0 ? g_client.tx_buffered : (uint32_t)r;
    const uint32_t take = done > g_client.tx_buffered ? g_client.tx_buffered : done;
    g_client.tx_buffered = (uint16_t)(g_client.tx_buffered - take);
    g_client.tx_remaining -= take < g_client.tx_remaining ? take : g_client.tx_remaining;
    if (g_client.tx_buffered == 0) {
      IPHTTP_FreeTxBuffer();
      if (g_client.tx_remaining == 0) g_client.IPHTTPClientState = kStateUploaded;
    } else {
      std::memmove(g_client.upload, g_client.upload + take, g_client.tx_buffered);
    }
    if (g_client.IPHTTPClientState == kStateUploaded) return post_step(p, 1);
    return IPHTTP_RestartTimer(p, kTimerKick, 1);
  }
  const int32_t e = ymra_socket_errno();
  HTTP_ERR("[%s] socket ERROR, errno %d", "iphttp", (int)e);
  if (e == 34 || e == 35 || e == 24) return IPHTTP_RestartTimer(p, force ? kTimerTx : kTimerKick, 10);
  IPHTTP_DobConfirm(kResFailed, 1, p);
}

// The idle guard: a body that ended is complete, any other transfer stalled.
void IPHTTP_Timer_Idle_Activity_Event(int16_t p) {
  const uint8_t st = g_client.IPHTTPClientState;
  if (st == kStateIdle || st == kStateConnected) return;
  if (st == kStateBodyEnded) return IPHTTP_DobConfirm(kResComplete, 1, p);
  HTTP_ERR("[%s] Terminate idle connection", "iphttp");
  IPHTTP_DobConfirm(kResFailed, 1, p);
}

// The transmit time-out: an upload sends what it has; elsewhere it fails.
void IPHTTP_Timer_Tx_Timeout_Event(int16_t p) {
  const uint8_t st = g_client.IPHTTPClientState;
  if (st == kStateUploaded || st == kStateUploading) return post_step(p, 1);
  IPHTTP_DobConfirm(kResTxTimeout, 1, p);
}

// The kick: the next step of the running transfer.
void IPHTTP_Timer_Kick_Event(int16_t p) {
  const uint8_t st = g_client.IPHTTPClientState;
  if (st == kStateConnected) return;
  if (st == kStateUploaded) return post_step(p, 1);
  if (st >= kStateBodyEnded && st <= kStateOta) return post_step(p, 0);
  HTTP_ERR("[%s] Unknown HTTP state", "iphttp");
  IPHTTP_DobConfirm(kResFailed, 1, p);
}

void IPHTTP_CtrlPlaneTimerHandler(int16_t p, uint32_t t) {
  switch (t) {
    case kTimerIdle: return IPHTTP_Timer_Idle_Activity_Event(p);
    case kTimerTx: return IPHTTP_Timer_Tx_Timeout_Event(p);
    case kTimerKick: return IPHTTP_Timer_Kick_Event(p);
    default: HTTP_ERR("[%s] ERROR unknown action", "iphttp");
  }
}

// A timer of the profile is due: it is disarmed and its event handled.
void IPHTTP_TimerCallback(int16_t p, uint32_t t) {
  g_due[p][t] = 0;
  IPHTTP_CtrlPlaneTimerHandler(p, t);
}

}  // namespace

bool iphttp_take_room_wait() { return g_wants_room.exchange(false); }

void IPHTTP_RestartTimer(int16_t p, uint32_t timer, uint32_t period) {
  if (!valid(p) || timer >= kTimers) return;
  g_due[p][timer] = now_ms() + (uint64_t)period * 100u + 1u;
}

void IPHTTP_StopTimers(int16_t p) {
  if (!valid(p)) return;
  for (uint64_t &d : g_due[p]) d = 0;
}

uint32_t iphttp_timer_wait_ticks() {
  uint64_t first = 0;
  for (auto &row : g_due)
    for (uint64_t d : row)
      if (d && (!first || d < first)) first = d;
  if (!first) return YMRA_OS_WAIT_FOREVER;
  const uint64_t now = now_ms();
  const uint32_t ms = first > now ? (uint32_t)(first - now) : 0u;
  const uint32_t ticks = ymra_os_ms2ticks(ms);
  return ticks ? ticks : 1u;
}

void iphttp_timers_fire() {
  const uint64_t now = now_ms();
  for (int16_t p = 0; p < (int16_t)ATHTTP_PROFILES; p++)
    for (uint32_t t = 0; t < kTimers; t++)
      if (g_due[p][t] && g_due[p][t] <= now) IPHTTP_TimerCallback(p, t);
}

void iphttp_step(HttpStep step) {
  const int16_t p = step.profile;
  if (!valid(p)) return;
  switch (g_client.IPHTTPClientState) {
    case kStateUploaded:
    case kStateUploading: return IPHTTP_DoSktDataSend(p, step.force);
    case kStateBodyEnded:
    case kStateRelay:
    case kStateRelayPortions:
    case kStateOta: return IPHTTP_DoSktDataReceive(p);
    default: return;
  }
}

void IPHTTP_DoDSIP_HTTP_RCV(int16_t p, uint16_t instance, uint32_t limit) {
  if (p != g_client.profile) return IPHTTP_DobConfirm(kResProfile, 0, p);
  if (g_client.IPHTTPClientState != kStateConnected && g_client.IPHTTPClientState != kStateRelayPortions)
    return IPHTTP_DobConfirm(kResState, 1, p);
  g_client.port = (uint8_t)(instance + 1);
  g_client.instance = (uint8_t)instance;
  g_client.IPHTTPClientState = limit == 0 ? kStateRelay : kStateRelayPortions;
  g_client.byte_limit = limit;
  IPHTTP_RestartTimer(p, kTimerIdle, timeout_periods(p));
  IPHTTP_DobConfirm(kResReceive, 0, p);
}

void IPHTTP_DoDSIP_HTTP_OTA(int16_t p, uint16_t instance, uint8_t verbose) {
  if (!valid(p)) p = 0;
  uint32_t block = 0;
  const int32_t rc = ymra_fota_ftp_partition_info_get(2, &block);
  if (rc != 1 || block == 0 || g_client.ota) {
    HTTP_ERR("[%s] Error wrong state, ret: %d", "iphttp", (int)rc);
    return IPHTTP_DobConfirm(kResState, 1, p);
  }
  if (IPHTTP_MallocOTASession(block, verbose) != 0) {
    HTTP_ERR("[%s] OTA session failed", "iphttp");
    return IPHTTP_DobConfirm(kResState, 1, p);
  }
  if (ymra_fota_ftp_writer_begin(&g_client.ota->writer) != 0) {
    HTTP_ERR("[%s] update area not cleared", "iphttp");
    IPHTTP_FreeOTASession();
    return IPHTTP_DobConfirm(kResState, 1, p);
  }
  g_client.ota_block = block;
  g_client.IPHTTPClientState = kStateOta;
  g_client.port = (uint8_t)(instance + 1);
  g_client.instance = (uint8_t)instance;
  IPHTTP_RestartTimer(p, kTimerIdle, timeout_periods(p));
  IPHTTP_DobConfirm(kResReceive, 0, p);
}

uint32_t IPHTTP_MallocOTASession(uint32_t block, uint8_t verbose) {
  if (g_client.ota) {
    HTTP_ERR("[%s] Error init OTA session", "iphttp");
    return 3;
  }
  auto *o = static_cast<IPHTTP_OTA_ctx *>(ymra_os_calloc(sizeof(IPHTTP_OTA_ctx)));
  if (!o) {
    HTTP_ERR("[%s] Error init OTA session", "iphttp");
    return 3;
  }
  o->buffer = static_cast<uint8_t *>(ymra_os_calloc(block + 1));
  if (!o->buffer) {
    HTTP_ERR("[%s] Error buffer malloc failed", "iphttp");
    ymra_os_free(o);
    return 3;
  }
  o->verbose = verbose;
  g_client.ota = o;
  return 0;
}

void IPHTTP_FreeOTASession() {
  IPHTTP_OTA_ctx *o = g_client.ota;
  if (!o) return;
  ymra_fota_ftp_writer_free(&o->writer);
  ymra_os_free(o->buffer);
  ymra_os_free(o);
  g_client.ota = nullptr;
  g_client.ota_block = 0;
}

void IPHTTP_FreeTxBuffer() {
  if (g_client.upload) ymra_os_free(g_client.upload);
  g_client.upload = nullptr;
  g_client.tx_buffered = 0;
}
