// The DTLS layer (lwm2m_dtls.h) over the platform TLS kit's DTLS-PSK
// client: the only LWM2M code that calls the kit.
//
// Sessions: eight per agent task, kept in the DTLSInfo of the task's slot
// (the agent task table of ostrel_lwm2m_init.h) and touched only by that
// task, or by the handshake timer task while the owner waits for it (one
// lock over all sessions, taken by every entry and the timer's step; the
// address cache's lock may be taken under it). A session belongs to a peer address
// (family, address, port); its PSK is the one the cache holds for that
// address (NetworkAddress_SetPSK), else the one of the socket's local
// endpoint (KiriStaticClient_SetPskOnEndpoints), copied when the session is
// made and kept by the kit alone.
//
// Handshake timing, without the timer task: every send attempt steps the
// handshake; a flight unanswered for the retransmission timeout (5 s,
// doubling) goes again, and a handshake still open after 60 s has failed.
// With dtls_retrans 1 on agent 0 the "DTLS_Handshake_Retrans" task steps
// the session every 10 ms instead (lwm2m_dtls_timer.cpp), on the same
// rules.
//
// Decisions:
//  - A session is this side's handshake (client) unless DTLS_AcceptSession
//    made it accepting: then the peer's hellos lead (a cookie first), the
//    peer must name the identity the address holds, and nothing of it is
//    kept across a restart.
//  - A datagram that fails record processing (not DTLS, bad MAC, replay,
//    wrong epoch) is dropped and counted; the session ends only on the
//    peer's fatal alert or close_notify, or on a failed handshake. A
//    session is never made for a datagram: only a send starts one.
//  - A handshake step that completes the handshake encrypts the caller's
//    message at once, so the message is never reported sent unsent.
//  - A failed handshake holds the next one off for 5 s, doubling with each
//    failure in a row up to 120 s (a forced or resumed handshake is not
//    held); meanwhile a send reports the handshake failed.
//  - Alerts are counted per session (each alert the peer sent that ended a
//    session or a handshake); DTLS_GetAlertsReceived gives the highest
//    count, which the client compares with DTLS_MAX_ALERTS.
//  - A forced resume first tells the server the association ends
//    (close_notify): a server that still holds it drops a new hello on it
//    (RFC 6347 leaves that open), and a closed session stays resumable.
//  - A session is kept across restarts in the server's "srv_cfg" record
//    (its master secret sealed there); the reload hands it back
//    (lwm2m_dtls_store.h) and the first handshake with that server after a
//    restart offers it; a failed handshake or a session the peer ended
//    with a fatal alert drops the offer. A close_notify ends the association only:
//    the session is offered again, with no hold-off.
//  - The handshake info record carries the session id, the suite and the
//    session's creation time, never the master secret or the randoms. The
//    master secret leaves the kit only through DTLS_GetSessionSecret, for
//    the connection persistence, which seals it before it is written.
#include <cstring>
#include <new>

#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_dtls_store.h"
#include "lwm2m_dtls_timer.h"
#include "lwm2m_network.h"
#include "lwm2m_port.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "tls_kit.h"
#include "ymra_rtc.h"
#include "zelt.h"

namespace {

constexpr char kLwm2mSrc[] = "dtls_abstraction_kit";
constexpr uint32_t kSessions = 8;
constexpr uint32_t kInfos = 11;  // ten task slots and the "none" slot
constexpr uint32_t kFirstTimeoutS = 5;
constexpr uint32_t kMaxTimeoutS = 60;
constexpr uint64_t kHandshakeLimitMs = 60000;
constexpr uint32_t kMaxPsk = NETWORK_PSK_MAX;
constexpr uint64_t kFirstHoldOffMs = 5000, kMaxHoldOffMs = 120000;
constexpr uint32_t kSessionLifetimeS = 788923800;  // a session is kept for as long as the server takes it

struct Session {
  bool used = false;
  bool accepting = false;  // this side accepts the peer's handshake
  ymra_socket_addr peer{};
  NetworkSocket *socket = nullptr;  // the last caller's, for the kit's flights
  kit_dtls *kit = nullptr;
  bool connected = false;
  bool running = false;  // a handshake under way
  bool pending = false;  // a forced or resumed handshake waits for the next send
  uint32_t alerts = 0;   // alerts counted since the last reset
  uint32_t alertBase = 0;
  uint8_t lastAlert = 0;
  uint32_t restarts = 0;
  uint32_t failures = 0;     // handshakes failed in a row
  uint64_t holdUntilMs = 0;  // no new handshake before this
  uint64_t lastHandshakeMs = 0;
  uint64_t startMs = 0, flightMs = 0;
  uint32_t timeoutS = kFirstTimeoutS;
  uint8_t timerMode = 0;
  bool hardFailure = false;  // the last handshake ended on the kit's error or the peer's alert
  DtlsTimerRecord timer{};
};

struct DTLSInfo {
  Session sessions[kSessions];
};

DTLSInfo g_infos[kInfos];
zelt_lazy_pimutex g_lock;          // the suite list and the callbacks
zelt_lazy_pimutex g_session_lock;  // the sessions: their task and the timer task
DtlsNetworkSend g_send = nullptr;
DtlsNetworkRead g_read = nullptr;
uint16_t g_suites[4] = {};
uint32_t g_suite_count = 0;

constexpr uint32_t kTimerStepMs = 10;

uint64_t now_ms() { return Lwm2mCore_GetPort()->now_ms(); }

void forget_timer(Session &s) {
  DTLS_StopRetransmissionTimer(&s.timer);
  s.timer.generation++;
}

DTLSInfo &DTLS_GetInfo() {
  const uint32_t slot = ostrel_lwm2m_task_slot_find(0);
  return g_infos[slot < kInfos ? slot : kInfos - 1];
}

Session *DTLS_GetSessionForAddress(DTLSInfo &r, const ymra_socket_addr &peer) {
  for (Session &s : r.sessions)
    if (s.used && NetworkAddress_Equal(&s.peer, &peer)) return &s;
  return nullptr;
}

// Ends the session's association and frees its slot: 0, -2 without
// session, -5 when it had nothing to close (the slot is freed anyway).
int32_t DTLS_CloseSession(Session *s) {
  if (!s) return -2;
  forget_timer(*s);
  const int32_t rc = s->kit ? 0 : -5;
  kit_dtls_free(s->kit);  // wipes the key and the session's secrets
  const uint32_t generation = s->timer.generation;
  *s = Session{};
  s->timer.generation = generation;
  if (rc != 0) LWM2M_ERROR("Close session failed. RES %d", (int)rc);
  return rc;
}

int SSLSendCallBack(void *arg, const uint8_t *data, size_t len) {
  auto *s = static_cast<Session *>(arg);
  s->flightMs = now_ms();
  DtlsNetworkSend send = g_send;
  if (!send || !s->socket) return -1;
  NetworkAddress to{};
  to.address = s->peer;
  to.secure = 1;
  return send(&to, data, int32_t(len), s->socket) == 1 ? 0 : -1;
}

// The suites for a new session: the agent's cipher mode when its file says
// so, else the list last set, else the default pair.
uint32_t session_suites(uint16_t out[4]) {
  uint32_t mode = 0;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent >= 0 && ostrel_lwm2m_cipher_mode_read(uint32_t(agent), &mode) == 0 && mode != 0) {
    const uint16_t ext[4] = {0xC037, 0xC0AC, 0xC0A8, 0x008C};
    std::memcpy(out, ext, sizeof ext);
    return 4;
  }
  zelt_pimutex_guard g(g_lock.get());
  if (g_suite_count) {
    std::memcpy(out, g_suites, sizeof g_suites);
    return g_suite_count;
  }
  out[0] = 0xC0A8;
  out[1] = 0x008C;
  return 2;
}

kit_dtls *new_kit(Session &s) {
  uint8_t identity[kMaxPsk], key[kMaxPsk];
  int32_t il = int32_t(sizeof identity), kl = int32_t(sizeof key);
  if (NetworkAddress_CopyCachedPSK(&s.peer, identity, &il, key, &kl) != 0) {
    // The server's own credentials come first; without them the client's
    // endpoint PSK of the socket serves.
    il = int32_t(sizeof identity);
    kl = int32_t(sizeof key);
    if (NetworkSocket_CopyPSK(s.socket, identity, &il, key, &kl) != 0) {
      LWM2M_ERROR("SetupNewSession: no PSK for the server address");
      return nullptr;
    }
    LWM2M_INFO("SetupNewSession: the endpoint PSK serves");
  }
  uint16_t suites[4];
  kit_set_clock(Tls_CurrentTime);
  kit_dtls_config c{};
  c.suites = suites;
  c.suite_count = session_suites(suites);
  c.identity = identity;
  c.identity_len = size_t(il);
  c.key = key;
  c.key_len = size_t(kl);
  c.mtu = uint16_t(NETWORK_DTLS_BUFFER_BYTES);
  c.send = SSLSendCallBack;
  c.arg = &s;
  c.accept = s.accepting ? 1 : 0;
  c.client_id = reinterpret_cast<const uint8_t *>(&s.peer);
  c.client_id_len = sizeof s.peer;
  kit_dtls *k = kit_dtls_new(&c);
  std::memset(key, 0, sizeof key);
  if (!k) LWM2M_ERROR("SetupNewSession: Failed to set up the DTLS session");
  return k;
}

// The first free session of the info; with all in use, the one whose
// handshake completed longest ago is released and given. 0, or -2 for a
// missing argument.
int32_t checkAvailableSessionSlot(DTLSInfo *info, uint32_t *index) {
  if (!info || !index) {
    LWM2M_ERROR("checkAvailableSessionSlot failed, %d", -2);
    return -2;
  }
  for (uint32_t i = 0; i < kSessions; i++)
    if (!info->sessions[i].used) {
      *index = i;
      return 0;
    }
  uint32_t oldest = 0;
  for (uint32_t i = 1; i < kSessions; i++)
    if (info->sessions[i].lastHandshakeMs < info->sessions[oldest].lastHandshakeMs) oldest = i;
  DTLS_CloseSession(&info->sessions[oldest]);
  *index = oldest;
  return 0;
}

Session *allocate(DTLSInfo &r, const ymra_socket_addr &peer, NetworkSocket *socket, bool accepting = false) {
  uint32_t index = 0;
  if (checkAvailableSessionSlot(&r, &index) != 0) return nullptr;
  Session *slot = &r.sessions[index];
  slot->used = true;
  slot->accepting = accepting;
  slot->peer = peer;
  slot->socket = socket;
  slot->kit = new_kit(*slot);
  if (!slot->kit) {
    LWM2M_ERROR("AllocateSession: SetupNewSession failed");
    DTLS_CloseSession(slot);
    return nullptr;
  }
  uint32_t retrans = 0;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (!accepting) DTLS_LoadSession(agent, &peer, slot->kit);  // a session kept from before a restart
  slot->timerMode =
      agent == 0 && DTLS_TimerRunning() && ostrel_lwm2m_cc_get_dtls_retrans(0, &retrans) == 0 && retrans == 1 ? 1 : 0;
  LWM2M_INFO("DTLS session set up%s", slot->timerMode ? " (handshake on the timer task)" : "");
  return slot;
}

// The kit's alerts since the last look are added to the session's count,
// which outlives the kit context (a context that cannot start over is
// replaced).
void count_alerts(Session &s) {
  uint8_t level = 0, desc = 0;
  kit_dtls_last_alert(s.kit, &level, &desc);
  if (level) s.lastAlert = level;
  const uint32_t now = kit_dtls_alerts(s.kit);
  s.alerts += now - s.alertBase;
  s.alertBase = now;
}

void connected(Session &s) {
  s.connected = true;
  s.running = false;
  s.pending = false;
  s.restarts = 0;
  s.failures = 0;
  s.lastHandshakeMs = now_ms();
  const bool resumed = kit_dtls_resumed(s.kit) != 0;
  LWM2M_INFO("DTLS handshake complete: suite %04x%s", unsigned(kit_dtls_suite(s.kit)), resumed ? " (resumed)" : "");
}

constexpr uint8_t kAlertWarning = 1, kCloseNotify = 0;

// The peer closed the association (close_notify): the session stays, and
// the next send offers it again; nothing failed.
void closed_by_peer(Session &s) {
  LWM2M_INFO("DTLS association closed by the peer");
  s.alertBase = kit_dtls_alerts(s.kit);  // a close is no alert against DTLS_MAX_ALERTS
  s.connected = false;
  s.running = false;
  if (kit_dtls_restart(s.kit, 0) != 0 && kit_dtls_restart(s.kit, 1) != 0) {
    kit_dtls_free(s.kit);
    s.kit = new_kit(s);
    s.alertBase = 0;
  }
}

// The handshake failed (or the peer ended the session with an error): the
// next send starts a fresh one, with nothing offered for resumption.
void failed(Session &s, const char *why) {
  count_alerts(s);
  uint8_t level = 0, desc = 0;
  kit_dtls_last_alert(s.kit, &level, &desc);
  LWM2M_ERROR("%s (alert %d/%d, error -0x%04x, alerts %d)", why, int(level), int(desc), -kit_dtls_last_error(s.kit),
              int(s.alerts));
  s.connected = false;
  s.running = false;
  s.restarts++;
  // The next handshake waits 5 s, doubling with each failure in a row up
  // to 120 s: a server that refuses (or an outage) is not met with a new
  // handshake on every send attempt.
  const uint32_t shift = s.failures < 5 ? s.failures : 5;
  s.failures++;
  const uint64_t hold = kFirstHoldOffMs << shift;
  s.holdUntilMs = now_ms() + (hold < kMaxHoldOffMs ? hold : kMaxHoldOffMs);
  DTLS_ForgetStoredSession(ostrel_lwm2m_get_agent_id(0), &s.peer);
  if (kit_dtls_restart(s.kit, 1) != 0) {
    kit_dtls_free(s.kit);
    s.kit = new_kit(s);
    s.alertBase = 0;
  }
}

int32_t handshake_step(Session &s);

// The timer task's step of a session in timer mode: what came for it on
// the socket, then the handshake's clock; armed again while it runs.
void DTLS_RetransmissionHandler(DtlsTimerRecord *record, uint32_t generation) {
  zelt_pimutex_guard g(g_session_lock.get());
  auto *s = static_cast<Session *>(record->session);
  if (record->generation != generation || !s || !s->used || !s->running || s->connected) return;
  DTLS_StopRetransmissionTimer(record);  // the expired one
  int32_t r = 0;
  DtlsNetworkRead read = g_read;
  uint8_t datagram[NETWORK_DTLS_BUFFER_BYTES];
  int32_t n = 0;
  while (r == 0 && read && s->socket && read(s, datagram, int32_t(sizeof datagram), &n, s->socket, 0) == 1 && n > 0) {
    const int rc = kit_dtls_input(s->kit, datagram, size_t(n), nullptr, 0, nullptr);
    if (rc == KIT_DTLS_CONNECTED) {
      connected(*s);
      r = 1;
    } else if (rc == KIT_DTLS_FAILED) {
      s->hardFailure = true;
      failed(*s, "DTLS Handshake failed");
      r = 2;
    }
    n = 0;
  }
  if (r == 0) r = handshake_step(*s);
  if (r == 0 && DTLS_StartRetransmissionTimer(record, kTimerStepMs) != 0) {
    failed(*s, "DTLS Handshake failed");
    r = 2;
  }
  if (r == 2 && s->hardFailure) DTLS_PostNewHandshakeEvent(0);  // the hold-off before the next one
}

// The first step of a timer-mode handshake, on the sending task.
int32_t timer_start(Session &s) {
  if (DTLS_GetNewHandshakeFlag()) {
    LWM2M_ERROR("new handshake timer is enabled, exit");
    return -1;
  }
  const int32_t r = handshake_step(s);
  if (r != 0) return r;
  s.timer.handler = DTLS_RetransmissionHandler;
  s.timer.session = &s;
  if (DTLS_StartRetransmissionTimer(&s.timer, kTimerStepMs) != 0) {
    failed(s, "DTLS Handshake failed");
    return 2;
  }
  return 0;
}

// One handshake step on the session (the send path and the timer task): 1
// connected, 2 failed, 0 under way.
int32_t handshake_step(Session &s) {
  const uint64_t now = now_ms();
  if (!s.running) {
    s.running = true;
    s.hardFailure = false;
    s.startMs = s.flightMs = now;
    s.timeoutS = kFirstTimeoutS;
  }
  const int r = kit_dtls_input(s.kit, nullptr, 0, nullptr, 0, nullptr);
  if (r == KIT_DTLS_CONNECTED) {
    connected(s);
    return 1;
  }
  if (r == KIT_DTLS_FAILED) {
    s.hardFailure = true;
    failed(s, "DTLS Handshake failed");
    return 2;
  }
  if (now - s.startMs >= kHandshakeLimitMs) {
    failed(s, "DTLS max retransmission timeout");
    return 2;
  }
  if (now - s.flightMs >= uint64_t(s.timeoutS) * 1000u && s.timeoutS <= kMaxTimeoutS) {
    s.timeoutS *= 2;
    if (s.timeoutS <= kMaxTimeoutS && kit_dtls_resend(s.kit) != 0) LWM2M_ERROR("DTLS resend last flight failed");
    s.flightMs = now;
  }
  LWM2M_LOG(4u, "DTLS Connect ongoing");
  return 0;
}

}  // namespace

extern "C" {

const char *DTLS_LibraryName(void) { return "KIT"; }

int32_t DTLS_SetNetworkSendCallback(DtlsNetworkSend send) {
  zelt_pimutex_guard g(g_lock.get());
  if (g_send && g_send != send) {
    LWM2M_ERROR("DTLS_SetNetworkSendCallback: different callback is passed");
    return -1;
  }
  g_send = send;
  return 0;
}

int32_t DTLS_SetNetworkReadCallback(DtlsNetworkRead read) {
  zelt_pimutex_guard g(g_lock.get());
  if (g_read && g_read != read) {
    LWM2M_ERROR("DTLS_SetNetworkReadCallback: different callback is passed");
    return -1;
  }
  g_read = read;
  return 0;
}

void DTLS_Init(void) {}

void DTLS_Reset(const struct NetworkAddress *address) {
  if (!address) {
    LWM2M_ERROR("DTLS_Reset: invalid address");
    return;
  }
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, address->address);
  if (!s) {
    LWM2M_ERROR("DTLS_Reset: invalid session");
    return;
  }
  DTLS_CloseSession(s);
}

void DTLS_ForgetTask(void) {
  zelt_pimutex_guard g(g_session_lock.get());
  for (Session &s : DTLS_GetInfo().sessions)
    if (s.used) DTLS_CloseSession(&s);
}

int32_t DTLS_Encrypt(const struct NetworkAddress *to, const uint8_t *plain, int32_t length, uint8_t *out,
                     int32_t size, int32_t *outLength, struct NetworkSocket *socket) {
  if (!outLength) {
    LWM2M_ERROR("DTLS_Encrypt: encryptedLength is NULL");
    return -1;
  }
  *outLength = 0;
  if (!to) {
    LWM2M_ERROR("DTLS_Encrypt: invalid destAddress");
    return -1;
  }
  if (!plain || length <= 0 || !out || size <= 0) return -1;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, to->address);
  if (!s) s = allocate(r, to->address, socket);
  if (s && !s->kit) s->kit = new_kit(*s);  // one that could not start over
  if (!s || !s->kit) {
    if (s) DTLS_CloseSession(s);
    LWM2M_ERROR("DTLS_Encrypt: session allocation failed");
    return -1;
  }
  s->socket = socket;
  if (!s->connected && s->accepting) {
    // The peer leads an accepted handshake: one step, and the message
    // waits for its end.
    if (kit_dtls_input(s->kit, nullptr, 0, nullptr, 0, nullptr) != KIT_DTLS_CONNECTED) return 0;
    connected(*s);
  }
  if (!s->connected) {
    if (s->timerMode && s->running) {
      LWM2M_LOG(4u, "DTLS_Encrypt: handshake is in progress.. exit");
      return 0;
    }
    if (!s->running && !s->pending && now_ms() < s->holdUntilMs) {
      LWM2M_LOG(4u, "DTLS_Encrypt: new handshake held off");
      return 2;
    }
    if (s->pending) s->pending = false;
    const int32_t step = s->timerMode ? timer_start(*s) : handshake_step(*s);
    if (step != 1) return step;
  }
  size_t n = 0;
  if (kit_dtls_seal(s->kit, plain, size_t(length), out, size_t(size), &n) != 0) {
    LWM2M_ERROR("DTLS_Encrypt: write failed");
    return -1;
  }
  *outLength = int32_t(n);
  return 1;
}

int32_t DTLS_Decrypt(const struct NetworkAddress *from, const uint8_t *datagram, int32_t length, uint8_t *out,
                     int32_t size, int32_t *outLength, struct NetworkSocket *socket) {
  if (outLength) *outLength = 0;
  if (!from) {
    LWM2M_ERROR("DTLS_Decrypt: invalid sourceAddress");
    return 0;
  }
  if (!outLength || !datagram || length <= 0) return 0;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, from->address);
  if (!s || !s->kit) {
    LWM2M_ERROR("DTLS_Decrypt: no session for the source: dropped");
    return 0;
  }
  s->socket = socket;
  const bool was = s->connected;
  size_t n = 0;
  const int rc = kit_dtls_input(s->kit, datagram, size_t(length), out, out ? size_t(size) : 0, &n);
  if (rc == KIT_DTLS_FAILED) {
    s->hardFailure = true;
    forget_timer(*s);
    uint8_t level = 0, desc = 0;
    kit_dtls_last_alert(s->kit, &level, &desc);
    if (was && level == kAlertWarning && desc == kCloseNotify) closed_by_peer(*s);
    else failed(*s, was ? "DTLS session ended by the peer" : "DTLS Handshake failed");
    return 0;
  }
  if (!was && (rc == KIT_DTLS_CONNECTED || rc == KIT_DTLS_DATA)) {
    forget_timer(*s);
    connected(*s);
  }
  if (rc == KIT_DTLS_DATA) {
    *outLength = int32_t(n);
    return 1;
  }
  return 0;
}

int32_t DTLS_CanSend(void) {
  // A session whose handshake the timer task runs holds the task's
  // exchanges until it ends.
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  for (Session &s : r.sessions)
    if (s.used && s.timerMode && s.running && !s.connected && !s.pending) return 0;
  return 1;
}

int32_t DTLS_ForceFullHS(struct NetworkAddress *address) {
  if (!address) return -2;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, address->address);
  if (!s) s = allocate(r, address->address, nullptr);
  if (!s) {
    LWM2M_ERROR("DTLS_ForceFullHS failed. RES %d", -1);
    return -1;
  }
  forget_timer(*s);
  kit_dtls_restart(s->kit, 1);
  s->connected = s->running = false;
  return 0;
}

int32_t DTLS_ForceHSResume(struct NetworkAddress *address) {
  if (!address) return -2;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, address->address);
  if (!s) {
    LWM2M_ERROR("DTLS_ForceHSResume failed. RES %d", -1);
    return -1;
  }
  if (s->running && !s->connected) {
    LWM2M_ERROR("handshake is in progress.. exit");
    return -1;
  }
  forget_timer(*s);
  // The server may still hold the association, and a server that does
  // drops a new hello on it: it is told the association ends (the session
  // itself stays resumable).
  if (s->connected) kit_dtls_close(s->kit);
  if (kit_dtls_restart(s->kit, 0) != 0) {
    LWM2M_ERROR("DTLS_ForceHSResume failed. RES %d", -1);
    return -1;
  }
  s->connected = s->running = false;
  s->pending = true;
  return 0;
}

int32_t DTLS_GetHandshakeInfo(struct NetworkAddress *address, uint8_t info[52]) {
  if (!address || !info) return -2;
  for (uint32_t i = 0; i < 52; i++)
    if (info[i]) return -1;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, address->address);
  if (!s || !s->connected) return -1;
  uint8_t id[32], master[48];
  size_t idLength = 0;
  const int rc = kit_dtls_session_fields(s->kit, id, &idLength, master);
  std::memset(master, 0, sizeof master);
  if (rc != 0 || idLength > 32) {
    LWM2M_ERROR("DTLS_GetHandshakeInfo failed. RES %d", -1);
    return -1;
  }
  info[0] = uint8_t(idLength);
  std::memcpy(info + 4, id, idLength);
  const uint16_t suite = kit_dtls_suite(s->kit);
  info[36] = uint8_t(suite >> 8);
  info[37] = uint8_t(suite);
  // Creation time (the TLS clock's seconds) and lifetime, little-endian.
  const int64_t start = kit_dtls_session_start(s->kit);
  const uint32_t words[2] = {start > 0 ? uint32_t(start) : 0u, kSessionLifetimeS};
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < 4; i++) info[44 + 4 * w + i] = uint8_t(words[w] >> (8 * i));
  return 0;
}

int32_t DTLS_GetSessionSecret(struct NetworkAddress *address, uint8_t master[48]) {
  if (!address || !master) return -2;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, address->address);
  uint8_t id[32];
  size_t idLength = 0;
  if (!s || !s->connected || kit_dtls_session_fields(s->kit, id, &idLength, master) != 0) {
    std::memset(master, 0, 48);
    return -1;
  }
  return 0;
}

int32_t DTLS_SetCipherSuites(const uint16_t *codes, int32_t count) {
  if (count < 0) return -2;
  if (!codes) return -1;
  uint16_t ids[4];
  uint32_t n = 0;
  for (int32_t i = 0; i < count && n < 4; i++) {
    uint16_t id = 0;
    switch (codes[i]) {
      case 2: id = 0x008C; break;
      case 54: id = 0xC0A8; break;
      case 55: id = 0xC037; break;
      case 56: id = 0xC0AC; break;
      default: LWM2M_ERROR("DTLS_SetCipherSuites: Not matching cipherSuite"); continue;
    }
    ids[n++] = id;
  }
  if (!n) return -1;
  {
    zelt_pimutex_guard g(g_lock.get());
    std::memcpy(g_suites, ids, sizeof ids);
    g_suite_count = n;
  }
  // The mode goes to the agent's CipherList file when it changed.
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  uint32_t stored = 0;
  const uint32_t mode = n == 4 ? 1 : 0;
  if (agent >= 0 && (ostrel_lwm2m_cipher_mode_read(uint32_t(agent), &stored) != 0 || stored != mode)) {
    const uint32_t request[2] = {0, mode};
    if (ostrel_lwm2m_cipher_mode_store(request) != 0) {
      LWM2M_ERROR("DTLS_SetCipherSuites Failed, result: %d ", -1);
      return -1;
    }
  }
  return 0;
}

int32_t DTLS_GetAlertsReceived(const struct NetworkAddress *peer) {
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  uint32_t most = 0;
  for (Session &s : r.sessions) {
    if (!s.used || (peer && !NetworkAddress_Equal(&s.peer, &peer->address))) continue;
    count_alerts(s);
    if (s.alerts > most) most = s.alerts;
  }
  if (most) LWM2M_INFO("DTLS alerts received: %d", int(most));
  return int32_t(most);
}

int32_t DTLS_ResetAlerts(const struct NetworkAddress *peer) {
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  int32_t cleared = -1;
  for (Session &s : r.sessions) {
    if (!s.used || (peer && !NetworkAddress_Equal(&s.peer, &peer->address))) continue;
    count_alerts(s);
    if (s.alerts) cleared = 0;
    s.alerts = 0;
    s.lastAlert = 0;
  }
  return cleared;
}

int32_t DTLS_GetSessionState(const struct NetworkAddress *peer, DtlsSessionState *state) {
  if (!peer || !state) return -2;
  *state = DtlsSessionState{};
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, peer->address);
  if (!s) return -1;
  count_alerts(*s);
  state->connected = s->connected ? 1 : 0;
  state->resumed = kit_dtls_resumed(s->kit) ? 1 : 0;
  state->suite = kit_dtls_suite(s->kit);
  state->alerts = s->alerts;
  state->dropped = kit_dtls_dropped(s->kit);
  state->restarts = s->restarts;
  state->timerMode = s->timerMode;
  return 0;
}

int32_t KiriStaticClient_SetCiphers(uint8_t extended) {
  static const uint16_t kExtended[] = {55, 56, 54, 2}, kDefault[] = {54, 2};
  const int32_t rc = extended ? DTLS_SetCipherSuites(kExtended, 4) : DTLS_SetCipherSuites(kDefault, 2);
  if (rc != 0) {
    LWM2M_ERROR("Error in setting the Ciphers");
    return -1;
  }
  return 0;
}

uint32_t Tls_CurrentTime(void) {
  const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
  if (h == -1) return 0;
  ymra_rtc_unix t{};
  const int32_t rc = ymra_rtc_ioctl(h, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&t), 0);
  ymra_rtc_close(h);
  return rc == 0 ? t.seconds : 0;
}

int32_t DTLS_AcceptSession(const struct NetworkAddress *peer, struct NetworkSocket *socket) {
  if (!peer) return -2;
  zelt_pimutex_guard g(g_session_lock.get());
  DTLSInfo &r = DTLS_GetInfo();
  Session *s = DTLS_GetSessionForAddress(r, peer->address);
  if (s && s->accepting) return 0;
  if (s) DTLS_CloseSession(s);
  s = allocate(r, peer->address, socket, true);
  if (!s) {
    LWM2M_ERROR("DTLS_AcceptSession: session allocation failed");
    return -1;
  }
  return 0;
}

}  // extern "C"
