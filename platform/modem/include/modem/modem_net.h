// The modem stand-in's packet bridge: where the IP packets of the module's
// data links ("rmnet_data0" to "rmnet_data3", links 0 to 3) leave the
// simulated world for the host, and where the host's answers come back.
//
// Three parties meet here:
//   - a transport carries packets between the module and the bridge (the
//     packet pipe of platform/hw today, the DMA path later). It hands the
//     module's packets in with from_module() and registers a Receiver that
//     takes the bridge's packets towards the module;
//   - one backend per link talks to the host: user-mode NAT ("slirp"), a
//     TUN device ("tun:IFNAME"), or more kinds added as rows of
//     kBackendKinds (modem_net_backends.cpp). "none" is a link without one;
//   - the control socket's "net" command (up, down, info, stats, inject and
//     what a backend adds, such as hostfwd).
//
// Contract of a backend:
//   - It is made from its spec at configure() time and opened by start()
//     just before the link's own host thread starts, which then serves it
//     until stop() joins the thread and closes it: every other
//     call of a backend (open, send, poll_fill, poll_serve, info, command,
//     close) happens on that thread, so a backend needs no lock of its own:
//     the control thread's requests are posted to the link's thread and
//     waited for.
//   - send() takes one whole IP packet from the module (exact bytes, no link
//     header). It never blocks for long; a packet the host cannot take is the
//     backend's to drop, counted with LinkPort::drop_outbound(). A backend
//     may hold what send() gave it until flush(), which ends each pass's
//     batch of the module's packets: by then every one is out or dropped.
//   - The backend's host I/O is event driven: poll_fill() adds the file
//     descriptors it waits on and lowers the time-out to its next timer;
//     poll_serve() is called after every wake with the same vector. Packets
//     for the module go out with LinkPort::deliver(), only from these calls.
//   - plan() is the address plan the module is given when the link comes up
//     (host byte order).
//
// Virtual time: a link's host thread counts as a busy device (hw_device_busy)
// while the module's packets wait for it and for kHostAnswerGraceMs of host
// time after it handed one to the host, so a local peer's answer arrives
// before the clock can jump to the module's next time-out. Answers slower
// than that are not waited for.
//
// Threads and locks: from_module(), deliver() and the listener registrations
// may be called from any host thread. Each link's state is under one leaf
// mutex of the bridge; the Receiver and the state listener are called with
// no lock of the bridge held. A Receiver must not block (it only fills the
// transport's ring and raises its interrupt).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace modem_net {

inline constexpr int kLinkCount = 4;
// The largest packet either way: a 1500-byte MTU with room to spare for
// the malformed packets tests inject; the transport's ring slots hold it
// with the data-link header.
inline constexpr size_t kMaxPacketBytes = 2036;
// The module's packets waiting for the link's host thread: beyond this
// many a packet is dropped and counted (tx drops).
inline constexpr size_t kOutboundQueuePackets = 256;
inline constexpr int kHostAnswerGraceMs = 20;

// The address plan of a link, host byte order.
struct AddressPlan {
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint32_t mtu = 1500;
  // IPv6: the module's address and the network's gateway, as their bytes;
  // all zero when the link carries no IPv6.
  uint8_t address6[16] = {};
  uint8_t gateway6[16] = {};
};

// Packets and bytes each way that got through: tx from the module to the
// host, rx from the host to the module. A drop is a packet lost on that way
// instead (link down, queue full, refused by the backend or by the module's
// receive path).
struct Stats {
  uint64_t tx_packets = 0, tx_bytes = 0, tx_drops = 0;
  uint64_t rx_packets = 0, rx_bytes = 0, rx_drops = 0;
};

// What a backend sees of its link.
class LinkPort {
 public:
  virtual int index() const = 0;
  // Hands one IP packet to the module. false when it was dropped (and
  // counted): link down, or the transport had no room.
  virtual bool deliver(const uint8_t *packet, size_t size) = 0;
  // Counts a packet of the module the backend dropped (size: its bytes, as
  // send gave them), in place of one sent.
  virtual void drop_outbound(size_t size) = 0;

 protected:
  ~LinkPort() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual AddressPlan plan() const = 0;
  // Opens the host side; false with a reason.
  virtual bool open(LinkPort &port, std::string &error) = 0;
  virtual void close() = 0;
  virtual void send(const uint8_t *packet, size_t size) = 0;
  virtual void flush() {}
  // true: send and flush may run on a thread of their own, beside
  // poll_serve on the link's thread (the module's packets then leave
  // without waiting for the host's side of a pass, and the other way).
  virtual bool sends_apart() const { return false; }
  virtual void poll_fill(std::vector<pollfd> &fds, int &timeout_ms) = 0;
  virtual void poll_serve(const std::vector<pollfd> &fds) = 0;
  // The kind as configured ("slirp,restrict", "tun:tun0").
  virtual std::string describe() const = 0;
  // Extra JSON members for "net info" (with a leading comma), "" for none.
  virtual std::string info() const { return ""; }
  // A backend's own "net" subcommand (args[0] is its name); false when it
  // has none of that name.
  virtual bool command(const std::vector<std::string> &args, std::string &reply, std::string &error) {
    (void)args, (void)reply, (void)error;
    return false;
  }
};

// One kind of backend: a spec that is `prefix` or starts with `prefix`
// followed by ':' or ',' is made by make (arg is what follows the prefix,
// separator included).
struct BackendKind {
  const char *prefix;
  std::unique_ptr<Backend> (*make)(int link, const std::string &arg, std::string &error);
  const char *help;
};
extern const BackendKind kBackendKinds[];
extern const size_t kBackendKindCount;

// Chooses link's backend before start(): a spec of kBackendKinds or
// "none". Without a call, link 0 is "slirp" and the others "none". false
// with a reason for a bad link or spec.
bool configure(int link, const std::string &spec, std::string &error);

// Opens every configured backend on its link's host thread and brings its
// link up (the state listener hears it). 0, or -1 when a backend did not
// open (that link stays down; the others run).
int start();
void stop();

// The transport's side.
using Receiver = bool (*)(void *ctx, int link, const uint8_t *packet, size_t size);
void set_receiver(int link, Receiver fn, void *ctx);
// Called on the link's thread around each pass that hands the module what
// the host had ready (begin true, then false, with the Receiver's calls of
// that pass between): the transport may hold its interrupt over the pass
// and raise it once for the whole batch.
using BatchHook = void (*)(void *ctx, int link, bool begin);
void set_batch_hook(int link, BatchHook fn, void *ctx);
// One packet from the module; never blocks. false when dropped (counted).
bool from_module(int link, const uint8_t *packet, size_t size);
// Room for another packet of the module on link (a transport that can hold
// the module back asks first instead of losing the packet).
bool outbound_room(int link);
// A frame of the module the transport could not read (a bad link header):
// counted as a tx drop.
void drop_from_module(int link);
// A dial-up call of the AT parser carries a link's packets itself while
// it is up: the host's packets go to fn instead of the transport's
// Receiver, and its own go out with from_module(). false when another call
// holds the link. After release_link returns, fn is no longer called.
bool claim_link(int link, Receiver fn, void *ctx);
void release_link(int link);
bool link_claimed(int link);
// Told when a link goes up (with its plan) or down.
using StateListener = void (*)(void *ctx, int link, bool up, const AddressPlan &plan);
void set_state_listener(StateListener fn, void *ctx);

// Control: the "net" command's actions, usable from tests.
bool link_up(int link, std::string &error);
bool link_down(int link, std::string &error);
bool link_is_up(int link);
Stats stats(int link);
// The address plan of the link's backend; false when it has none.
bool link_plan(int link, AddressPlan &out);
// Exact bytes into the module's receive path of link (framed like any
// packet the host sent). false with a reason.
bool inject(int link, const uint8_t *packet, size_t size, std::string &error);

// Registers "net" with the control socket.
void register_control_commands();

}  // namespace modem_net
