// TCP inside the stack: the Internet control block of a TCP socket, the
// TCP control block, and the routines the TCP files share.
//
// Ownership and lifetime: a stream socket's attach creates one inet_cb
// (on the TCP list) and one tcpcb; tcp_close frees both and lets the socket
// layer free the socket when its owner has closed it. A child of a
// listening socket gets its own pair when the SYN arrives. Out-of-order
// segments on a tcpcb's reassembly queue belong to it and are freed with
// it; the send and receive buffers belong to the socket.
//
// Locks: everything here runs under resource lock 4 (socket calls, the
// receive path in "netmain", the timers in "tcp tick"); lock 2 is taken by
// the packet calls themselves. Nothing here sleeps.
#pragma once

#include <cstdint>

#include "ipstack_internal.h"
#include "net_socket.h"
#include "tcp_wire.h"

namespace net {
// The stack timer list (tcp_timer.cpp).
int net_timer_add(void (*fn)(void *), void *arg, uint32_t interval_ticks);
void net_timers_reset();
void net_timer_remove(void (*fn)(void *), void *arg);
uint32_t net_timer_run();
inline uint32_t htonl32(uint32_t v) { return __builtin_bswap32(v); }
}  // namespace net

namespace net::tcp {

struct tcpcb;
// Wakes the tick task when the connection (or, without one, anything)
// needs it earlier than it planned to wake.
void tcp_tick_kick(const tcpcb *tp = nullptr);

enum State : uint32_t {
  kClosed = 0,
  kListen = 1,
  kSynSent = 2,
  kSynReceived = 3,
  kEstablished = 4,
  kCloseWait = 5,
  kFinWait1 = 6,
  kClosing = 7,
  kLastAck = 8,
  kFinWait2 = 9,
  kTimeWait = 10,
};
inline bool synchronised(uint32_t s) { return s >= kSynReceived; }
const char *state_name(uint32_t s);

// Slow timers, counted in half-seconds.
enum Timer { kTimerRexmt = 0, kTimerPersist, kTimerKeep, kTimer2Msl, kTimerLinger, kTimerReass, kTimers };

// Control-block flags.
constexpr uint16_t kAckNow = 0x1, kDelAck = 0x2, kNoDelay = 0x4, kNoOpt = 0x8, kSentFin = 0x10,
                   kSackPermit = 0x20, kSackReport = 0x40, kRcvdScale = 0x80, kTsAgreed = 0x100,
                   kSackRecovery = 0x200, kUserMss = 0x400, kRttSampled = 0x800,
                   kAckBatch = 0x1000;  // an acknowledgement held to the end of the receive batch

// Stack time: 19,200 ticks per second; the fast timer runs every 192.
constexpr uint32_t kTicksPerS = 19200;
constexpr uint32_t kFastTicks = 192;
constexpr uint32_t kSlowTicks = 9600;
constexpr uint64_t kInitialRto = 57600;  // 3 s
constexpr uint64_t kRtoMinDefault = 19200;
constexpr uint64_t kRtoMaxDefault = 1152000;
constexpr int kMaxRexmtDefault = 12;
constexpr uint32_t kKeepIdleDefault = 14400;  // half-seconds: 2 h
constexpr uint32_t kKeepIntvlDefault = 150;   // 75 s
constexpr uint32_t kHandshakeHalfSec = 150;   // 75 s
constexpr uint32_t kMaxWindow = 65535;
constexpr uint32_t kIp6HdrBytes = 40;
// Segments are copies of the send buffer's bytes, not shares of its
// packets, so the buffer's packets must leave room for the segments in
// flight and what the peer sends: sends fill each packet of the buffer
// before taking the next (sbcomp), and 35040 bytes pin 18 of the 32 large
// packet buffers (in one 1460-byte piece each they would pin 24).
constexpr uint32_t kSndBufDefault = 35040, kRcvBufDefault = 24820;
constexpr int kDupAckThreshold = 3;
constexpr uint32_t kChallengeBudget = 10;
// A full listener gives up a half-open child for a new SYN only when the
// child has waited this long (stack ticks, 0.5 s): longer than a real
// client's round trip, so a burst of honest SYNs is not turned against
// itself, and short enough that a flood cannot lock clients out.
constexpr uint64_t kEvictAfterTicks = 9600;  // challenge ACKs per connection and second
constexpr int kSackHoles = 7, kSackReports = 7, kSackMarks = 50;
extern const uint8_t kBackoff[13];

// Socket bits TCP reads that the socket layer names only by number.
constexpr uint32_t kSoOobInline = 0x100;  // urgent data stays in line
constexpr uint16_t kSsKeepCb = 0x4000;    // detach keeps the connection

// Stack-wide values (the window-scale shift and the initial congestion
// window that options 0x400 and 0x1000 set are the socket layer's).
extern uint32_t g_msl_default;    // half-seconds, 4 (2 s)
extern uint32_t g_max_idle;       // 8 x the default keep-alive interval

struct tcpcb;

struct inet_cb {
  inet_cb *next, *prev;
  uint32_t faddr, laddr;  // network order
  uint8_t faddr6[16], laddr6[16];
  uint32_t flags;
  uint32_t dflt_mss;
  uint16_t fport, lport;  // network order
  net_socket *so;
  tcpcb *tp;
  net_if *route;
  int family;  // 2 or 3
};

// One out-of-order segment waiting on the reassembly queue: its sequence,
// length and FIN, and the packet holding its bytes.
struct Reass {
  Reass *next;
  uint32_t seq;
  uint32_t len;
  bool fin;
  pkt_buf *pkt;      // one buffer, or the chain of a segment that came in fragments
  uint32_t off;      // where the bytes start, from pkt's data
  bool oob;          // the byte at oob_seq was taken out of band: len - 1 bytes
  uint32_t oob_seq;
};

struct tcpcb {
  Reass *reass;  // sorted by sequence
  int reass_count;
  uint32_t state;
  uint32_t timer[kTimers];
  int rxt_count;
  int persist_shift;
  int persist_probes;
  uint64_t rto;
  int dupacks;
  uint16_t maxseg;
  uint8_t force;
  uint16_t flags;
  uint16_t max_rexmt;
  uint32_t user_timeout;
  uint64_t init_rto_s;
  uint64_t user_deadline;
  uint16_t keep_idle, keep_intvl, keep_count;
  uint32_t user_timeout_armed;
  uint32_t reass_time, msl;
  uint32_t persist_max;
  uint64_t rto_min, rto_max;
  uint32_t sack_blocks_max;
  uint8_t tmpl[40];
  inet_cb *icb;
  uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_wnd;
  uint32_t rcv_wnd, rcv_nxt, rcv_up, irs, rcv_adv;
  uint32_t snd_max;
  uint32_t snd_cwnd, snd_ssthresh;
  uint32_t idle;
  uint64_t rtt_start;
  uint32_t ts_last_ecr;
  uint32_t rtt_seq;
  uint64_t srtt, rttvar;
  uint64_t rto_left;
  uint64_t rto_started;  // when rto_left was last set (ticks)
  uint32_t max_sndwnd;
  uint8_t urg_flags, urg_byte;
  uint32_t last_ack_sent;
  uint32_t sack_report[kSackReports][2];
  int sack_report_count;
  uint32_t sack_hole[kSackHoles][2];
  int sack_hole_count;
  uint32_t sack_recovery_point;
  uint32_t sack_marks[kSackMarks];
  int sack_mark_count;
  uint32_t sack_last_edge;
  uint8_t snd_scale, rcv_scale, requested_rcv_scale;
  uint32_t ts_recent;
  uint32_t delack_time, delack_left;
  uint64_t delack_started;  // when the delayed acknowledgement began (ticks)
  // Beyond the classic block.
  uint32_t isn_next;          // the sequence a TIME_WAIT take-over starts at
  int soft_error;             // an ICMP error kept for a later time-out
  uint32_t challenge_tokens;  // challenge ACKs left in this second
  uint32_t challenge_second;
  bool output_blocked;        // the last output found no packet buffer
  uint32_t bytes_since_ack;   // data received since the last acknowledgement
  uint64_t born;              // stack time a passive open's SYN arrived
};

// The TCP list and its lookups (each family finds only its own blocks).
extern inet_cb g_tcb_head;
int inet_cb_alloc(net_socket *so);
void inet_cb_detach(inet_cb *icb);
inet_cb *inet_cb_lookup(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport, int wildcard);
inet_cb *inet6_cb_lookup(const uint8_t faddr[16], uint16_t fport, const uint8_t laddr[16], uint16_t lport,
                         int wildcard);
int inet_cb_bind(inet_cb *icb, const uint8_t *addr, uint32_t addr_len);
int inet_cb_connect(inet_cb *icb, const uint8_t *addr, uint32_t addr_len);
void inet_cb_disconnect(inet_cb *icb);
// The address record (16 bytes for IPv4, 28 for IPv6) into out, which holds
// SOCK_ADDR_LEN bytes; its length. The inet6_ forms write the IPv6 record of
// an IPv6 block; the inet_ forms pass IPv6 blocks on to them.
uint32_t inet_cb_sockaddr(const inet_cb *icb, uint8_t *out);
uint32_t inet_cb_peeraddr(const inet_cb *icb, uint8_t *out);
uint32_t inet6_cb_sockaddr(const inet_cb *icb, uint8_t *out);
uint32_t inet6_cb_peeraddr(const inet_cb *icb, uint8_t *out);
int tcp_port_draw(uint16_t *port_out);  // an unused ephemeral port (network order), 0 or 20
uint32_t tcp_rcv_space(net_socket *so);
// The receive window to offer: the buffer's room, but beyond what a default
// buffer would offer only as much as free packet buffers able to hold a
// whole segment can take, in whole segments (arriving segments keep the
// buffer they came in, so a window the pools cannot back loses segments at
// the link).
uint32_t tcp_rcv_window(tcpcb *tp, net_socket *so);
// The packet buffers of every pool, and whether the pools are short: at
// most half of the buffers able to hold a whole segment free.
uint32_t tcp_pool_buffers();
bool tcp_pools_short();
// A connection its owner closed whose peer keeps the window closed holds
// its queued bytes for as long as the peer answers the probes. While the
// pools are short that starves every other connection, so such an orphan
// is then reset and its bytes go back: when the owner closes it
// (PRU_ORPHANED), and at each persist time-out. Null when it went.
tcpcb *tcp_orphan_reclaim(tcpcb *tp);

// Control blocks and timers (tcp_usrreq.cpp, tcp_timer.cpp).
tcpcb *tcp_newtcpcb(inet_cb *icb);
tcpcb *tcp_close(tcpcb *tp);
tcpcb *tcp_drop(tcpcb *tp, int error);
tcpcb *tcp_disconnect(tcpcb *tp);
tcpcb *tcp_user_closed(tcpcb *tp);
void tcp_template(tcpcb *tp);
// The addresses of a segment's two ends, network order: the IPv4 pair, or
// with family 3 the IPv6 pair (pointing into the caller's records).
struct Ends {
  int family;
  uint32_t laddr, faddr;
  const uint8_t *laddr6, *faddr6;
};
Ends icb_ends(const inet_cb *icb);
// Room in front of a TCP header for the largest IP header and a link header.
uint32_t tcp_headroom();
// A segment whose TCP header starts at p->data (its checksum field 0):
// the checksum under the family's pseudo header, the IP header, and out
// through IPv4 or IPv6 output (which consume it). IP output's result.
int tcp_ip_output(const Ends &e, pkt_buf *p, uint8_t ttl, net_if *route);
void tcp_respond(tcpcb *tp, const Ends &e, uint16_t lport, uint16_t fport, uint32_t ack, uint32_t seq,
                 uint8_t flags, net_if *out, bool keepalive_byte);
uint16_t tcp_mss(tcpcb *tp, uint32_t offer);
void tcp_rtt_update(tcpcb *tp, uint64_t rtt);
void tcp_persist_arm(tcpcb *tp);
// Arms a slow timer for `half_seconds` from now (the half-seconds since the
// last slow tick, which the next one takes off, are added).
void tcp_arm(tcpcb *tp, int timer, uint32_t half_seconds);
// Start the retransmission time-out (`ticks`) and the delayed
// acknowledgement now: the fast timer charges each only the time since it
// started, not the whole gap since its previous pass.
void tcp_rto_start(tcpcb *tp, uint64_t ticks);
void tcp_delack_start(tcpcb *tp);
// A control block going away leaves the receive batch's held
// acknowledgements.
void tcp_ack_batch_forget(tcpcb *tp);
tcpcb *tcp_timers(tcpcb *tp, int timer);
void tcp_slow_timer();
void tcp_timers_reset();  // a new boot of the stack
void tcp_fast_timer();
uint32_t tcp_isn(const inet_cb *icb);
net_socket *icb_socket(const inet_cb *icb);
tcpcb *sototcpcb(const net_socket *so);
void tcp_send_challenge_ack(tcpcb *tp);
uint64_t tcp_now();  // stack time in ticks, 64 bits

// The protocol-switch routines.
int tcp_usrreq(net_socket *so, int req, mbuf *m, mbuf *nam, int arg);
int tcp_ctloutput(net_socket *so, int set, int name, int32_t *value);
uint32_t tcp_user_mss(net_socket *so);
int tcp_send_packet(net_socket *so, pkt_buf *p);
void tcp_init();
void tcp_proto_register();
// Upcall sockets: told of data (0), the peer's FIN (15) or an error.
void sock_upcall_notify(net_socket *so, int event);

// Input and output (tcp_input.cpp, tcp_output.cpp).
int tcp_ip4_input(pkt_buf *p);
int tcp_ip6_input(pkt_buf *p, uint32_t payload_at);
void tcp_reass_free(tcpcb *tp);
int tcp_output(tcpcb *tp);
void tcp_ctlinput(int kind, int code, uint32_t mtu, const uint8_t *quoted, uint32_t length);

// Counters (tcp_stats.cpp): stack-wide, and the per-slot MIB-II blocks.
enum Counter {
  cConnAttempts, cAccepts, cConnects, cDrops, cConnDrops, cClosed, cSegsTimed, cRttUpdated,
  cDelAck, cTimeoutDrop, cRexmtTimeo, cPersistTimeo, cKeepTimeo, cKeepProbe, cKeepDrops,
  cSndTotal, cSndPack, cSndByte, cSndRexmitPack, cSndRexmitByte, cSndAcks, cSndProbe, cSndUrg,
  cSndWinUp, cSndCtrl, cSndRst, cRcvTotal, cRcvPack, cRcvByte, cRcvBadSum, cRcvBadOff,
  cRcvShort, cRcvDupPack, cRcvDupByte, cRcvPartDupPack, cRcvOooPack, cRcvOooByte,
  cRcvPackAfterWin, cRcvAfterClose, cRcvWinProbe, cRcvDupAck, cRcvAckTooMuch, cRcvAckPack,
  cRcvAckByte, cRcvWinUpd, cPredAck, cPredDat, cFastRexmit, cSackRexmit, cBadOptions,
  cChallengeAck, cChallengeLimited, cRstIgnored, cOldAckDropped, cSynDropped, cListenOverflow,
  cListenEvict, cReassOverflow, cIcmpIgnored, cIcmpSoft, cNoBuffers, cOrphanDrops, cCounters
};
extern uint32_t g_counters[cCounters];
extern uint32_t g_last_drop_reason;
inline void count(Counter c, uint32_t n = 1) { g_counters[c] += n; }

int get_index_from_tcpcb(const tcpcb *tp);
void mib_count(const tcpcb *tp, tcp_mib_word word, int delta = 1);
void mib_count_slot(int slot, tcp_mib_word word, int delta = 1);
void tcp_stats_init();

}  // namespace net::tcp
