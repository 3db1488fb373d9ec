// The socket layer: socket records, their two socket buffers, the queues of
// a listening socket, and the protocol switch through which the socket
// calls hand requests to TCP, UDP, raw IP and the non-IP data protocol.
//
// Contract with the protocols below the switch
// --------------------------------------------
// Registering: the switch is a fixed table of four rows (type 1 stream /
// protocol 6, 2 datagram / 17, 3 raw / 255, 4 non-IP / 254) with their
// flags. A protocol fills its row's routines with sock_proto_register from
// its registration function; the registration functions are the rows of
// sock_protocols_init (sock_protocols.cpp), which the stack's start-up runs
// once, before "netmain" delivers any packet. A row whose usrreq is null
// fails attach with 9 (no protocol), so socket() of that type fails.
//
// Requests: ops.usrreq(so, req, m, nam, arg) runs with resource lock 4 held
// (the caller's; it may release and retake it around output, never sleep).
// so->request holds req too. m is the request's mbuf (send: the data chain,
// which the protocol owns from then on whatever the result; accept and the
// address requests: a 36-byte MT_SONAME mbuf to fill, its len set to the
// size written; options 22/23: the value), nam the address mbuf of bind,
// connect and a send with destination (the caller keeps and frees it), arg
// the protocol number on attach (0 elsewhere). The result is 0, a positive
// socket error (SE_*) or a negative stack code (translated by sock_errno).
// Attach must create so->pcb and reserve the buffers (so_reserve); detach
// must clear so->pcb and call sofree(so) (which frees only a closing
// socket). Requests past 23 get 4 from every protocol.
//
// Input: IPv4 input (ip_demux, lock 4 held) calls a row's input with the
// datagram: p->nethdr and p->data at the IP header, p->total_len the whole
// datagram. The input owns the packet and returns 0 once it has taken or
// freed it, or -10 with the packet untouched when no endpoint wants it (IP
// then answers port unreachable where allowed and frees it).
// ctlinput(kind, code, mtu, quoted, length) hears ICMP and ICMPv6 errors
// (destination unreachable, packet too big, time exceeded, parameter
// problem) about the protocol's datagrams: quoted is the offending IP
// header and what follows of it, length its bytes; it runs with lock 4
// held.
// Timers: slowtimo and fasttimo are what the protocol's tick task calls;
// the socket layer itself never calls them.
//
// Waking: a protocol that queues data calls sorwakeup(so); one that frees
// send room sowwakeup(so); state changes go through soisconnected,
// so_mark_connecting / so_mark_disconnecting / so_mark_disconnected,
// so_cant_send_more / so_cant_recv_more, which wake the socket themselves.
// A wake-up sets the socket's wake_sig (select points it at its own shared
// signal for the duration of the select).
//
// Passive open: on a SYN for a listening socket the protocol calls
// so_new_conn(head); null means the listener is full (or no memory) and the
// request is dropped. The child is on head's incomplete queue (q0) and is
// already attached (its pcb made by the protocol's attach). When the
// handshake completes, soisconnected(child) moves it to the complete queue
// and wakes the listener, where accept finds it. A child dropped before
// accept is detached by its protocol like any other socket: sofree unlinks
// it from whichever queue holds it. so_oldest_incomplete(head) names the
// child a full listener gives up for a new request (the protocol drops it
// without a reset); completed children are never given up.
//
// Locks: lock 4 guards the open-socket list, every socket record and every
// control block; lock 3 the socket buffers' data paths. Order 4 then 3 then
// 2. Every socket call takes 4 and re-validates the socket (sock_check)
// after each wait.
//
// Decisions:
//  - The listening mark: listen sets 0x12 in options; a socket listens when
//    0x2 or 0x10 is set, so the linger bit 0x80 set before connect does not
//    make connect fail with 4.
//  - A firmware caller (not an application module) gets owner words 0; only
//    a module caller whose module lookup fails makes so_create fail.
#ifndef NET_SOCKET_H
#define NET_SOCKET_H

#include <cstdint>

#include "net_mbuf.h"
#include "zelt.h"

namespace net {

struct net_socket;

// ---- errors of the socket layer ----
enum sock_err : int32_t {
  SE_OK = 0,
  SE_NOBUFS = 1,
  SE_TIMEDOUT = 2,
  SE_ISCONN = 3,
  SE_LISTENING = 4,
  SE_ABORTED = 5,
  SE_WOULDBLOCK = 6,
  SE_REFUSED = 7,
  SE_RESET = 8,
  SE_NOTCONN = 9,
  SE_DISCONNECTING = 10,
  SE_INVAL = 11,
  SE_MSGSIZE = 12,
  SE_CANTSEND = 13,
  SE_DESTREQ = 14,
  SE_NOPROTOOPT = 16,
  SE_URGENT = 17,
  SE_NOMEM = 18,
  SE_ADDRNOTAVAIL = 19,  // no such local address or route (bind, connect)
  SE_ADDRINUSE = 20,
  SE_AFNOSUPPORT = 21,
  SE_INPROGRESS = 22,
  SE_CALLFAILED = 23,    // non-IP: the data call refused a send or a binding
  SE_BADHANDLE = 24,
  SE_TRANSLATED_27 = 27,
  SE_MEMBERSHIPS = 28,
  SE_CALLTAKEN = 28,     // non-IP: another socket is bound to that data call
  SE_NOSUPPORT = 29,
  SE_TRANSLATED_30 = 30,
};
// A negative stack code as a socket error (11 pairs, others 29).
int32_t sock_err_translate(int32_t code);

// ---- request codes ----
enum pr_req : int {
  PRU_ATTACH = 0,
  PRU_DETACH = 1,
  PRU_BIND = 2,
  PRU_LISTEN = 3,
  PRU_CONNECT = 4,
  PRU_ACCEPT = 5,
  PRU_DISCONNECT = 6,
  PRU_SHUTDOWN = 7,
  PRU_RCVD = 8,
  PRU_SEND = 9,
  PRU_ABORT = 10,
  PRU_ORPHANED = 11,  // the owner closed it; it lives on for its queued bytes
  PRU_RCVOOB = 13,
  PRU_SENDOOB = 14,
  PRU_SOCKADDR = 15,
  PRU_PEERADDR = 16,
  PRU_OPT_10000 = 22,
  PRU_OPT_20000 = 23,
};

// ---- protocol switch ----
// Row flags.
constexpr uint32_t PR_ATOMIC = 0x1;    // each send is one record (> hiwat: 12)
constexpr uint32_t PR_ADDR = 0x2;      // received records begin with an address mbuf
constexpr uint32_t PR_CONNREQUIRED = 0x4;
constexpr uint32_t PR_WANTRCVD = 0x8;  // send PRU_RCVD after data is read

using pr_input_fn = int (*)(pkt_buf *p);
// An ICMP or ICMPv6 error about a datagram this host sent, as a transport
// hears it: the kind (numbered as ICMPv6 types), the message's code, the
// MTU of a packet too big (0 otherwise), and the quoted datagram from its
// IP header on (IPv4 or IPv6 by the version nibble), length its bytes.
enum ctl_kind : int { CTL_UNREACH = 1, CTL_PKTTOOBIG = 2, CTL_TIMXCEED = 3, CTL_PARAMPROB = 4 };
using pr_ctlinput_fn = void (*)(int kind, int code, uint32_t mtu, const uint8_t *quoted, uint32_t length);
using pr_usrreq_fn = int (*)(net_socket *so, int req, mbuf *m, mbuf *nam, int arg);
using pr_timer_fn = void (*)();
// Protocol options (level other than 1, names 0x2001..0x2016): set (set 1)
// or read (set 0) *value; 0 or an SE_* code (9 without a control block).
using pr_ctloutput_fn = int (*)(net_socket *so, int set, int name, int32_t *value);
// The per-connection segment size the user configured (option 0x2003), 0
// when none: what the stream send path chunks by (1460 when 0).
using pr_user_mss_fn = uint32_t (*)(net_socket *so);
// Zero-copy send of one packet buffer (taken over whatever the result):
// 0, -23 cannot send more, -22/-21 no room or buffers now (the caller may
// retry), other negative codes fail.
using pr_send_packet_fn = int (*)(net_socket *so, pkt_buf *p);

// The routines a protocol brings; a null one is absent.
struct protosw_ops {
  pr_input_fn input;
  pr_usrreq_fn usrreq;
  pr_timer_fn init;
  pr_timer_fn slowtimo;
  pr_timer_fn fasttimo;
  pr_ctlinput_fn ctlinput;
  pr_ctloutput_fn ctloutput;
  pr_user_mss_fn user_mss;
  pr_send_packet_fn send_packet;
};
struct protosw {
  uint16_t type;
  uint16_t protocol;
  uint32_t flags;  // PR_*
  protosw_ops ops;
};
// Fills row `type` (1..4) and runs its init; -1 for another type.
int sock_proto_register(int type, const protosw_ops &ops);
// Runs every protocol's registration (sock_protocols.cpp).
void sock_protocols_init();
// The row of a type (1..4), null otherwise.
const protosw *sock_proto_of_type(int type);
// The row by family (2 or 3) and type; null when none (protocol non-zero
// only for types 3 and 4).
const protosw *pffindproto(int family, int type, int protocol);

// ---- socket buffers ----
constexpr uint16_t SB_LOCK = 0x1;        // locked against flush
constexpr uint16_t SB_WAIT = 0x4;        // a caller waits for data or room
constexpr uint16_t SB_SEL = 0x8;         // a select waits
constexpr uint16_t SB_COALESCE = 0x80;   // stream appends may coalesce
constexpr uint16_t SB_NOCOAL1 = 0x100;
constexpr uint16_t SB_NOCOAL2 = 0x200;
constexpr uint16_t SB_NOPKTLEN = 0x400;  // coalescing leaves packet lengths alone
constexpr uint16_t SB_WAITPKT = 0x800;   // a sender waits for packet buffers
constexpr uint32_t SB_MBMAX_CAP = 16384;
constexpr uint32_t SOCK_ADDR_LEN = 36;   // address mbuf of a record

struct sock_buf {
  uint32_t cc;       // bytes queued
  uint32_t hiwat;    // capacity
  uint32_t lowat;
  uint32_t mbmax;    // min(2 x hiwat, 16384)
  mbuf *mb;          // first mbuf; records chained through rec_next
  uint16_t flags;    // SB_*
  uint16_t busy;     // a data path holds the buffer
  uint32_t timeout;  // stack ticks (1/19,200 s); 0 none
  uint32_t spare[5];
};

// ---- socket record ----
// Option bits (options).
constexpr uint32_t SO_DEBUG = 0x1;
constexpr uint32_t SO_ACCEPTCONN = 0x2;   // part of the listening mark
constexpr uint32_t SO_REUSEADDR = 0x4;
constexpr uint32_t SO_KEEPALIVE = 0x8;
constexpr uint32_t SO_LISTENMARK = 0x12;  // what listen sets
constexpr uint32_t SO_LISTENBITS = 0x12;  // a socket listens when any is set
constexpr uint32_t SO_LINGER = 0x80;
constexpr uint32_t SO_SACK = 0x200;       // TCP: selective acknowledgements
constexpr uint32_t SO_WSCALE = 0x400;     // TCP: window scaling (shift stack-wide)
constexpr uint32_t SO_TIMESTAMP = 0x800;
constexpr uint32_t SO_INITCWND = 0x1000;  // TCP: stack-wide initial window set
constexpr uint32_t SO_HDRINCL = 0x2000;   // raw: the caller supplies the IP header
constexpr uint32_t SO_OPT_4000 = 0x4000;
constexpr uint32_t SO_DEFAULT_OPTIONS = 0x1500;
// Set for the duration of a send with flag 4 on a one-record protocol.
constexpr uint32_t SO_DONTROUTE = 0x10;

// State bits (state).
constexpr uint16_t SS_NOFDREF = 0x1;          // closing: freed once detached
constexpr uint16_t SS_ISCONNECTED = 0x2;
constexpr uint16_t SS_ISCONNECTING = 0x4;
constexpr uint16_t SS_ISDISCONNECTING = 0x8;
constexpr uint16_t SS_CANTSENDMORE = 0x10;
constexpr uint16_t SS_CANTRCVMORE = 0x20;
constexpr uint16_t SS_RCVATMARK = 0x40;
constexpr uint16_t SS_NBIO = 0x100;
constexpr uint16_t SS_CBREADY = 0x400;        // a callback delivery happened (select)
constexpr uint16_t SS_INCALLBACK = 0x800;     // a datagram callback is running
constexpr uint16_t SS_CONNFAILED = 0x2000;    // a non-blocking connect failed

// The IP options record of a socket (created on the first IP-level set).
struct sock_ip_opts {
  uint8_t tos;
  uint8_t ttl;
  uint8_t pad[2];
  uint32_t scope_id;
  uint32_t opt15;  // all ones at creation
  uint32_t spare;
};

// Stream upcall: called instead of the receive calls when data arrives.
using so_upcall_fn = void (*)(net_socket *so, void *arg, int event);
// Datagram callback: (socket, packet chain, 0, source address, 3) -> 0 when
// it took the chain.
using so_dgram_cb_fn = int (*)(net_socket *so, pkt_buf *chain, int zero, const uint8_t *from,
                               int kind);

struct net_socket {
  net_socket *next;     // open-socket list
  void *pcb;            // protocol control block, null once detached
  const protosw *proto;
  void *upcall;         // so_upcall_fn, set by option 0x1017
  void *mcast_opts;     // IPv4 multicast options (freed on close)
  uint32_t options;     // SO_*
  uint32_t family;      // 2 IPv4, 3 IPv6
  int32_t error;        // last error (SE_* or a negative stack code)
  uint32_t request;     // request being handed to the protocol
  uint16_t linger;      // seconds
  uint16_t state;       // SS_*
  uint8_t type;         // 1 stream, 2 datagram, 3 raw, 4 non-IP
  sock_buf rcv;
  sock_buf snd;
  uint32_t oobmark;     // bytes before the urgent mark
  net_socket *head;     // listener whose queue holds this socket
  net_socket *q0;       // incomplete queue (circular through the head)
  net_socket *q;        // complete queue
  uint8_t q0len, qlen, qlimit;
  sock_ip_opts *ip_opts;
  zelt_signal_t *wake_sig;  // what wake-ups set (own_sig, or a select's)
  zelt_signal_t *own_sig;
  // Pending-event byte: an event for the socket that its receive buffer
  // does not show; while it is set the socket reads as readable (select).
  uint8_t pending_event;
  uint8_t pending_spare[3];
  void *dgram_cb;       // so_dgram_cb_fn, set by option 0x1019
  int32_t handle;       // positive random
  uint32_t owner_module, owner_info;
  void *upcall_arg;
  void *mcast6_opts;    // IPv6 multicast options
  uint32_t queued_at;   // stack time the child was queued (oldest-first drop)
  uint16_t sleepers;    // callers asleep on this socket (lock 4 released)
  uint8_t unlisted;     // freed while callers slept: the last one frees it
  void *ssl_con;        // the secure connection on it (net_ssl.h), or null
  uint32_t rcv_drops;     // datagrams its full receive queue dropped, ever
  uint32_t rcv_drop_run;  // of them, since the last one it took
};

// The open-socket list (lock 4).
extern net_socket *g_sockets;
// Empties the list and the switch's routines (a fresh start of the stack).
void sock_layer_reset();

// ---- lookups and handles ----
net_socket *sock_from_handle(int32_t handle);  // null when none
int sock_check(const net_socket *so);          // 0 listed and not closing, else -1
bool sock_listed(const net_socket *so);         // on the open-socket list at all
bool sock_is_if_addr(uint32_t addr);            // an interface's IPv4 address (non-zero)
// The socket's IP options record, made on first use (TTL 64); null when
// no memory.
sock_ip_opts *sock_ip_opts_get(net_socket *so);
int sock_owner_check(int32_t handle);
int sock_owner_match(int32_t handle, uint32_t module);
int32_t sock_new_handle();
// Open sockets now (for the figures).
uint32_t sock_count();

// ---- records ----
net_socket *so_create(int family, int type, int protocol);
void sofree(net_socket *so);
void so_qinsert(net_socket *head, net_socket *so, int which);  // 0 q0, 1 q
int so_qremove(net_socket *so, int which);
net_socket *so_new_conn(net_socket *head);
// The oldest child still on head's incomplete queue (null when none): the
// one a full listener gives up, through its protocol, for a new request.
net_socket *so_oldest_incomplete(net_socket *head);
inline bool so_listening(const net_socket *so) { return (so->options & SO_LISTENBITS) != 0; }

// ---- state changes (each wakes the socket) ----
void soisconnected(net_socket *so);
void so_mark_connecting(net_socket *so);
void so_mark_disconnecting(net_socket *so);
void so_mark_disconnected(net_socket *so);
void so_cant_send_more(net_socket *so);
void so_cant_recv_more(net_socket *so);

// ---- lock 4 for socket calls ----
// Socket calls take lock 4 through these (or SockLock), which count how
// deep the calling task holds it, so a wait releases it entirely and takes
// it back as deep: the platform API holds it across a handle's lookup and
// the call, so a record freed and reused meanwhile is never mistaken.
void sock_lock();
void sock_unlock();
struct SockLock {
  SockLock() { sock_lock(); }
  ~SockLock() { sock_unlock(); }
  SockLock(const SockLock &) = delete;
  SockLock &operator=(const SockLock &) = delete;
};
// Lock 4 released entirely, as deep as the calling task holds it (once
// when it took it otherwise), for a call out of the stack into a service
// that takes its own locks; sock_lock_retake(depth) takes it back as deep.
// Every record may have changed meanwhile: re-validate before use.
int sock_lock_release_all();
void sock_lock_retake(int depth);

// ---- waking and waiting ----
// A wake-up sets every bit of SO_WAKE_ALL in the socket's wake_sig; each
// kind of waiter waits for and clears its own bit, so a reader and a writer
// on two tasks do not take each other's wake-up.
constexpr uint32_t SO_WAKE_RCV = 0x1;     // waiters on the receive buffer
constexpr uint32_t SO_WAKE_SND = 0x2;     // waiters on the send buffer
constexpr uint32_t SO_WAKE_STATE = 0x4;   // connect, close (linger)
constexpr uint32_t SO_WAKE_SELECT = 0x8;  // a select
constexpr uint32_t SO_WAKE_ALL = 0xF;
void so_wakeup(net_socket *so);
// Drops lock 4 (as deep as sock_lock took it; once when the caller took it
// otherwise) and lock 3 when held3 (held once), waits at most
// ticks of stack time (NET_WAIT_FOREVER for ever) for `bit`, retakes the
// locks. The record stays valid across the wait and until the caller gives
// lock 4 up, even when the socket is freed meanwhile (it is then off the
// list: sock_check fails, and the caller must not touch it after unlocking).
// Returns 0 on a wake-up, -1 when the time ran out.
int so_sleep(net_socket *so, uint32_t ticks, uint32_t bit = SO_WAKE_STATE, bool held3 = false);
// Sets mark (SB_WAIT, SB_SEL or SB_WAITPKT) in the buffer's flags, sleeps
// for the buffer's time-out (for ever when 0) or `ticks` when given, clears
// the mark. Same return as so_sleep.
int sb_wait(net_socket *so, sock_buf *sb, uint16_t mark, bool held3 = false,
            uint32_t ticks = 0);
void sb_wakeup(net_socket *so, sock_buf *sb);
inline void sorwakeup(net_socket *so) { sb_wakeup(so, &so->rcv); }
inline void sowwakeup(net_socket *so) { sb_wakeup(so, &so->snd); }
void so_wake_pending();  // packet buffers came back: wake SB_WAITPKT senders

// ---- socket buffers ----
void sb_reserve(sock_buf *sb, uint32_t bytes);
int so_reserve(net_socket *so, uint32_t send_bytes, uint32_t recv_bytes);
inline uint32_t sb_space(const sock_buf *sb) { return sb->hiwat > sb->cc ? sb->hiwat - sb->cc : 0; }
void sbdrop(sock_buf *sb, uint32_t bytes);
// Unlinks the buffer's first mbuf (the next one of its record takes the
// record's place) and gives it to the caller.
mbuf *sb_take_first(sock_buf *sb);
void sbflush(sock_buf *sb);
void sb_release(sock_buf *sb);
// TCP's in-order append: behind the last mbuf of the last record (sbcomp).
void sb_append_stream(sock_buf *sb, mbuf *chain);
void sbcomp(sock_buf *sb, mbuf *chain, mbuf *last);
// New record {36-byte address mbuf, chain}: 1, or 0 when no room or mbuf.
int sb_append_addr(sock_buf *sb, const uint8_t *address36, mbuf *chain);
// A new record {chain} without address: 1.
int sb_append_record(sock_buf *sb, mbuf *chain);
// UDP, raw and non-IP delivery of a received datagram (packet chain,
// source address of 36 bytes, null for a non-IP record without one): 0
// taken, 1 full or no mbuf (chain still the caller's), a negative
// try-again code when a callback is already running.
int so_deliver_dgram(pkt_buf *chain, net_socket *so, const uint8_t *address36);
void so_rcv_flush(net_socket *so);

// IPv4 multicast options of a socket (mcast_opts): interface id (its
// position in the interface list + 1, 0 none), TTL, loop-back, and the
// groups joined (options 12 and 13, net_mcast.h), each holding a reference
// on its interface's group.
constexpr int kSockMcastMemberships = 20;
struct sock_mcast4 {
  uint32_t if_id;
  uint8_t ttl;
  uint8_t loop;
  uint8_t count;
  struct {
    uint32_t group;  // network order
    net_if *net;
  } members[kSockMcastMemberships];
};

// The applications' port range of the network manager: 0 with start and
// count, or -2 when none is configured (then each protocol's own range).
int sock_apps_port_range(uint16_t *start, uint16_t *count);
// IPv6 sockets: the interface of the socket's scope id (0 slot 0, n slot
// n-1, 7 or more none), and the IPv6 interface holding an address in one of
// its address records (null when none).
net_if *sock_scope_if(const net_socket *so);
net_if *sock_addr6_owner(const uint8_t addr[16]);
// A random number in [low, high].
uint32_t sock_random_in(uint32_t low, uint32_t high);
// The 32-bit interface value of option 0x1013.
uint32_t sock_if_value(net_socket *so);

// Stack-wide values set through socket options, read by TCP for new
// connections: the window-scale shift offered (0 = none) and the initial
// congestion window in bytes.
extern uint32_t g_tcp_wscale_shift;
extern uint32_t g_tcp_initial_cwnd;

// The secure-socket service's hooks (net_ssl.h) as the stack calls them.
// The connection of a socket: null when none, or the socket is closing.
void *plix_ssl_con_of_socket(net_socket *so);
void plix_ssl_socket_closed(net_socket *so);
// The TCP connection under a socket ended (FIN, reset, given up).
void tcp_close_notify(net_socket *so);
// In-order TCP bytes (data, len of the single-buffer packet p): true when
// the service took the packet.
bool plix_ssl_tcp_rx(net_socket *so, pkt_buf *p);
// A datagram: true when the service took it.
bool plix_ssl_datagram_rx(net_socket *so, pkt_buf *p, const uint8_t *address36);
// A block of the other socket family's datagram sockets (non-IP data, type
// 4), which carry no source address: true when the service took it.
bool plix_ssl_datagram_alt_rx(net_socket *so, pkt_buf *p);
uint32_t plix_ssl_held_bytes(net_socket *so);

// Figures of the socket layer for diagnostics.
struct sock_figures {
  uint32_t open_sockets;
  uint32_t created;
  uint32_t freed;
  uint32_t dgram_queue_drops;  // datagrams dropped at a full receive queue
};

// The receive queue of a datagram or raw socket holds at most this many
// packet buffers, its records' addresses counted (each
// takes one): a quarter of the pools' buffers, at least 4; an empty queue
// takes any datagram the byte bound lets in, so the largest datagram
// arrives with the smallest profile. At the bound the
// newest datagram is dropped and counted (rcv_drops, dgram_queue_drops),
// the first of a run and the run's end printed on the debug console. So a
// flood at one port leaves three quarters of the buffers to the rest of
// the stack, whatever bytes its small datagrams take of the receive
// buffer's byte bound. A non-IP socket keeps its byte bound alone: its
// blocks come from its own data call, not from any peer of a network.
uint32_t so_dgram_queue_buffers();
void sock_figures_get(sock_figures *out);
// Read without lock 4 (a host-side look): open sockets as created - freed.
void sock_figures_peek(sock_figures *out);

}  // namespace net

#endif
