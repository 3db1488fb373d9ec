// The channel layer's own shared parts (smd.cpp, smd_stream.cpp,
// smd_loopback.cpp, smd_client.cpp, smd_lite.cpp): the channel object with
// its mode operations and client, command records, the layer's state and
// the helpers the files use of each other. Ownership and locking are
// written at the top of smd.cpp.
#pragma once

#include <cstdint>

#include "dsr.h"
#include "smd.h"
#include "smem.h"
#include "smem_list.h"
#include "zelt.h"

namespace smd_internal {

constexpr const char *kFile = "smd";
constexpr uint32_t kContexts = 4;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCmdSignal = 0x2u;

// Events of the state machine.
constexpr int kEvLocalClose = 0, kEvLocalOpen = 1, kEvRemoteOpen = 2, kEvRemoteClose = 3, kEvFlush = 4,
              kEvFlushDone = 5, kEvRemoteReopen = 6;

// The edges by number: {host 0, host 1}.
inline constexpr uint16_t kEdges[SMD_NUM_EDGES][2] = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4},
                                                      {1, 4}, {2, 4}, {3, 4}, {0, 5}, {1, 5}, {2, 5}, {3, 5},
                                                      {4, 5}, {0, 6}, {1, 6}, {2, 6}, {4, 6}};

struct smd_stream_info_type;

// The mode operations of a channel (stream, packet, light), in the order
// the channel object keeps them.
struct ModeOps {
  void (*reset)(smd_stream_info_type *c);
  void (*read)(smd_stream_info_type *c);
  void (*write)(smd_stream_info_type *c);
  void (*flush)(smd_stream_info_type *c);
  void (*dtr_changed)(smd_stream_info_type *c);  // before the DTR callbacks
  void (*drain)(smd_stream_info_type *c);        // pending transmit buffers back to the client unsent
  void (*remote_closed)(smd_stream_info_type *c);
  void (*opened)(smd_stream_info_type *c);
  void (*dtr_drop)(smd_stream_info_type *c);
  uint32_t (*take_tx)(smd_stream_info_type *c);  // the transmit buffer's remainder
  uint32_t (*take_rx)(smd_stream_info_type *c);  // the receive buffer's free count
};

// One half of a channel's shared header, in the byte format (20 bytes) or,
// on an edge with the RPM processor, the word format (44 bytes, every
// field a u32). Fields are named by their byte-format offsets (SMD_H_*);
// flags and signals are 0 or 1 in either format.
struct Half {
  uint8_t *base;
  bool word;

  static bool wide(uint32_t field) {
    return field == SMD_H_STATE || field == SMD_H_READ_INDEX || field == SMD_H_WRITE_INDEX;
  }
  uint32_t get(uint32_t field) const {
    uint8_t *p = base + smd_half_field_offset(field, word);
    if (word || wide(field)) return smem_shared_load32(p);
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
  }
  void set(uint32_t field, uint32_t v) const {
    uint8_t *p = base + smd_half_field_offset(field, word);
    if (word || wide(field)) smem_shared_store32(p, v);
    else __atomic_store_n(p, static_cast<uint8_t>(v), __ATOMIC_RELEASE);
  }
  uint32_t size() const { return word ? SMD_HALF_WORD_SIZE : SMD_HALF_SIZE; }
  // Signals and flags to 0 (DTR through fBLOCKREADINTR).
  void clear_signals_and_flags() const {
    for (uint32_t f = SMD_H_DTR; f <= SMD_H_FBLOCKREADINTR; f++) set(f, 0);
  }
};

// The format of an edge's halves: words when the RPM processor is on it.
inline bool edge_word_format(uint32_t edge) {
  return edge < SMD_NUM_EDGES && (kEdges[edge][0] == SMD_WORD_HOST || kEdges[edge][1] == SMD_WORD_HOST);
}
// The halves of an edge's header: this processor writes the first when it
// is the edge's host 0, the second otherwise.
inline void edge_halves(uint32_t edge, uint8_t *hdr, Half *mine, Half *other) {
  const bool word = edge_word_format(edge);
  const uint32_t size = word ? SMD_HALF_WORD_SIZE : SMD_HALF_SIZE;
  const bool first = kEdges[edge][0] == 0;
  if (mine) *mine = {first ? hdr : hdr + size, word};
  if (other) *other = {first ? hdr + size : hdr, word};
}

// Packet mode's state: the header buffers and where the current packet is.
enum class PktRx { kHeader, kBody, kSkip };
struct PacketState {
  uint8_t tx_hdr[SMD_PACKET_HEADER];
  uint8_t *tx_body;
  uint32_t tx_body_len;
  uint8_t rx_hdr[SMD_PACKET_HEADER];
  uint32_t rx_collected;
  PktRx rx_phase;
  uint32_t rx_left;  // bytes of the current packet still to come
  uint8_t *cbuf;     // the client's receive buffer being filled
  uint32_t csize, cfill;
  smd_value_cb reset_cb;
  void *reset_arg;
};

struct LiteState;

// What a client of a channel gives the stream engine.
struct Client {
  // The next transmit buffer, or false for none.
  bool (*get_tx)(smd_stream_info_type *c, uint8_t **buf, uint32_t *len);
  // filled bytes of the current receive buffer (0: just asking); the next
  // receive buffer or null.
  void (*rx_deliver)(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size);
  void (*opened)(smd_stream_info_type *c);
};

struct smd_stream_info_type {
  smem_list_link_type link;  // first: the context lists link through it
  smd_port_id_type port;
  uint32_t edge, host, index, context;
  char name[SMD_NAME_SIZE];
  uint32_t fifo;
  Half mine, other;                 // this side's half and the other side's
  uint8_t *tx_ring, *rx_ring;
  uint32_t write_idx, read_idx;     // this ring's write index, the other ring's read index
  uint32_t last_remote;
  bool tx_fc, rx_fc, fill_completely;
  uint8_t sigs[4];                  // the other side's DTR, CTS, CD, RI
  uint32_t max_fill;
  uint32_t pending_ioctls;
  uint8_t *tx_buf;
  uint32_t tx_left;
  uint8_t *rx_buf;
  uint32_t rx_size, rx_free;
  bool open_pending, flush_requested, close_requested, read_kick, write_kick, listed, alive;
  const Client *client;
  const ModeOps *ops;
  uint32_t mode;                 // SMD_MODE_*
  uint32_t tx_fc_mode, rx_fc_mode;
  uint8_t drain_byte;            // ioctl 39
  smd_stream_client user;        // a client of smd_open_stream
  smd_done_cb closed_cb, flushed_cb;
  void *closed_arg, *flushed_arg;
  smd_value_cb dtr_cb, dtr_arg_cb, cd_cb, ri_cb, cts_cb;
  void *dtr_cb_arg, *cd_cb_arg, *ri_cb_arg, *cts_cb_arg;
  const Client *saved_client;    // the stream client behind packet mode
  PacketState pkt;
  LiteState *lite;
};

struct Cmd {
  smem_list_link_type link;
  uint32_t cmd;
  smd_port_id_type port;
  // Arguments: an open's, a close's or flush's callback, an ioctl's.
  char name[SMD_NAME_SIZE];
  uint32_t edge, fifo, context;
  bool flag;
  smd_stream_client client;
  LiteState *lite;
  smd_done_cb done;
  void *done_arg;
  uint32_t ioctl;
  smd_ioctl_arg ioarg;
};

inline uint32_t my_state(const smd_stream_info_type *c) { return c->mine.get(SMD_H_STATE); }
inline uint32_t remote_state(const smd_stream_info_type *c) { return c->other.get(SMD_H_STATE); }
inline bool remote_open(const smd_stream_info_type *c) {
  const uint32_t s = remote_state(c);
  return s == SMD_SS_OPENED || s == SMD_SS_FLUSHING;
}

// A context: its command queue and signal, its channels by host.
struct Context {
  const char *name;
  smem_list_type queue;
  zelt_signal_t sig;
  smem_list_type chans[SMD_NUM_HOSTS];
  bool at_once;
};

struct Layer {
  zelt_mutex_t mutex;
  uint8_t *tables[SMD_NUM_HOSTS];
  smem_list_type free_cmds;
  smem_list_type free_chans;
  Cmd cmds[SMD_CMD_BUFFERS];
  Context ctx[kContexts];
  dsr_obj *dsr[SMD_NUM_HOSTS];
  smd_stream_info_type *by_port[SMD_NUM_HOSTS][SMD_CHANNELS];
  bool started;
};

// smd.cpp
extern Layer g;
uint8_t *alloc_item(uint32_t host, uint32_t item, uint32_t size, bool must);  // must: stops the system on failure
uint8_t *lookup_item(uint32_t host, uint32_t item, uint32_t *size);
void smd_send_interrupt(uint32_t host);
void smd_notify(smd_stream_info_type *c);                    // barrier, then the other side's interrupt
void check_index(uint32_t v, uint32_t fifo, uint32_t line);  // stops the system when v >= fifo
void list_add(smd_stream_info_type *c);
void free_chan(smd_stream_info_type *c);
void run_commands(Context &x);

// smd_stream.cpp
extern const ModeOps kStreamOps;
void smd_stream_state_machine(smd_stream_info_type *c, int ev);
void stream_write(smd_stream_info_type *c);
void consumed_notify(smd_stream_info_type *c);  // fTAIL when the other side wants it
void nothing(smd_stream_info_type *c);
void signal_cb(smd_value_cb cb, void *arg, uint32_t v);
void run_kicks(smd_stream_info_type *c);
void process(smd_stream_info_type *c);  // one channel, in its context
void process_host(Context &x, uint32_t host);
smd_stream_info_type *smd_stream_open(smd_port_id_type port, uint32_t edge, const char *name, uint32_t fifo,
                                      uint32_t context, const Client *client, bool tx_fc, bool rx_fc,
                                      const ModeOps *ops = &kStreamOps, const smd_stream_client *user = nullptr,
                                      LiteState *lite = nullptr);

// smd.cpp: the incoming interrupt's entry (context word: the host).
void isr_entry(uintptr_t host);

// smd_irq.cpp: the per-processor interrupt table, from each host's
// incoming line (kNone: none); run once by smd_init.
void smd_irq_table_init(const uint32_t *lines);

// smd_loopback.cpp
void smd_loopback_request(uint32_t, uint32_t old_state, uint32_t new_state, void *);
void loopback_command();  // command 6

// smd_client.cpp
smd_stream_info_type *chan_of(smd_port_id_type port, uint32_t line);  // null when not open
void smd_cmd_post(uint32_t context, const Cmd &what);
void run_command(const Cmd &cmd);

// smd_lite.cpp
extern const ModeOps kLiteOps;
extern const Client kLiteClient;
void free_lite(LiteState *l);

}  // namespace smd_internal
