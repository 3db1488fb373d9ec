// Shared-memory channels: what clients reach the layer through. Stream
// clients, packet mode, the commands run in a channel's context and the
// ioctls, and the client calls of smd.h. Ownership and locking are written
// at the top of smd.cpp.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "smd_internal.h"
#include "smsm.h"

namespace smd_internal {

// ---- clients: stream clients, packet mode, commands and ioctls ------------

// A client of smd_open_stream, through the engine's interface.
bool user_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  // A client without a get_tx callback simply has nothing to send.
  return c->user.get_tx && c->user.get_tx(c->user.arg, buf, len) != 0;
}
// The outputs are cleared before the call, so a client that has no rx_deliver, or leaves them
// alone, reads as having no receive buffer.
void user_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  *buf = nullptr;
  *size = 0;
  if (c->user.rx_deliver) c->user.rx_deliver(c->user.arg, filled, buf, size);
}
void user_opened(smd_stream_info_type *c) {
  if (c->user.opened) c->user.opened(c->user.arg);
}
const Client kUserClient = {user_get_tx, user_rx_deliver, user_opened};

// Packet mode: a header before each of the client's buffers on transmit;
// on receive the header first (it may come in pieces), then the packet's
// bytes into the client's buffers, or skipped 256 at a time without one.
constexpr uint32_t kSkipStep = 256;

// Alternates between two answers. With no body pending it asks the real client for a buffer,
// returns a header carrying its length and parks the buffer in tx_body; the next call returns that
// body. A 100-byte buffer thus goes out as a header saying 100, then the 100 bytes.
bool packet_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  PacketState &p = c->pkt;
  if (p.tx_body) {
    *buf = p.tx_body;
    *len = p.tx_body_len;
    p.tx_body = nullptr;
    return true;
  }
  uint8_t *b = nullptr;
  uint32_t n = 0;
  while (c->saved_client->get_tx(c, &b, &n)) {
    // Empty buffers are passed over, so no header with length 0 is sent from here.
    if (n == 0) continue;
    std::memset(p.tx_hdr, 0, sizeof p.tx_hdr);
    smem_put32(p.tx_hdr, n);
    p.tx_body = b;
    p.tx_body_len = n;
    *buf = p.tx_hdr;
    *len = SMD_PACKET_HEADER;
    return true;
  }
  return false;
}

uint8_t g_skip[kSkipStep];  // skipped bytes land here; nobody reads them

// Works in two steps: the switch accounts for the bytes that just arrived, then the code below it
// picks where the next bytes go. With filled 0 only the second step runs. For a 250-byte packet
// and 100-byte client buffers, the client gets deliveries of 100, 100 and 50.
void packet_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  PacketState &p = c->pkt;
  if (filled) {
    switch (p.rx_phase) {
      case PktRx::kHeader:
        p.rx_collected += filled;
        // A header may arrive in pieces; until it is whole, the code below offers just its missing
        // tail. A length of 0 leaves the phase at kHeader, so the next header follows directly and
        // the client hears nothing of the empty packet.
        if (p.rx_collected == SMD_PACKET_HEADER) {
          p.rx_collected = 0;
          p.rx_left = smem_le32(p.rx_hdr);
          if (p.rx_left) p.rx_phase = PktRx::kBody;
        }
        break;
      case PktRx::kBody:
        // This cannot wrap below zero as long as filled stays within the size offered, which was
        // capped at rx_left.
        p.rx_left -= filled;
        p.cfill += filled;
        // A buffer goes to the client when it is full or the packet ends, so no buffer mixes bytes
        // of two packets. The buffer the client returns at a packet's end is kept in cbuf for the
        // next packet.
        if (p.cfill == p.csize || p.rx_left == 0) {
          const uint32_t n = p.cfill;
          p.cbuf = nullptr;
          p.cfill = 0;
          c->saved_client->rx_deliver(c, n, &p.cbuf, &p.csize);
        }
        if (p.rx_left == 0) p.rx_phase = PktRx::kHeader;
        break;
      case PktRx::kSkip:
        p.rx_left -= filled;
        if (p.rx_left == 0) p.rx_phase = PktRx::kHeader;
        break;
    }
  }
  if (p.rx_phase == PktRx::kHeader) {
    *buf = p.rx_hdr + p.rx_collected;
    *size = SMD_PACKET_HEADER - p.rx_collected;
    return;
  }
  if (p.rx_phase == PktRx::kBody) {
    // No buffer is held, either at the start of a body or because the last delivery returned none,
    // so the client is asked once more with 0 bytes.
    if (p.cbuf == nullptr) {
      p.cfill = 0;
      c->saved_client->rx_deliver(c, 0, &p.cbuf, &p.csize);
    }
    if (p.cbuf && p.csize) {
      *buf = p.cbuf + p.cfill;
      *size = std::min(p.csize - p.cfill, p.rx_left);
      return;
    }
    // A null or zero-size buffer costs the client the rest of this packet, even if it finds a
    // buffer later; the next packet's body asks again. A 600-byte packet is then skipped as 256,
    // 256 and 88.
    p.cbuf = nullptr;
    p.rx_phase = PktRx::kSkip;
  }
  *buf = g_skip;
  *size = std::min(kSkipStep, p.rx_left);
}

void packet_opened(smd_stream_info_type *c) {
  if (c->saved_client->opened) c->saved_client->opened(c);
}
const Client kPacketClient = {packet_get_tx, packet_rx_deliver, packet_opened};

// Packet mode is put in by swapping the channel's client table for kPacketClient and keeping the
// real one in saved_client, which the packet functions call. Setting the mode the channel already
// has swaps nothing and keeps a packet in progress.
void set_mode(smd_stream_info_type *c, uint32_t mode) {
  if (mode > SMD_MODE_PACKET) ERR_FATAL_AT(kFile, 1010, c->port, mode, 0);
  const bool to_packet = mode == SMD_MODE_PACKET, was_packet = c->mode == SMD_MODE_PACKET;
  if (to_packet && !was_packet) {
    c->saved_client = c->client;
    c->client = &kPacketClient;
    // Zeroing puts receive back at kHeader with no client buffer held. It also clears reset_cb, so
    // a packet reset callback has to be installed after packet mode is entered.
    std::memset(&c->pkt, 0, sizeof c->pkt);
    c->fill_completely = true;
  } else if (!to_packet && was_packet) {
    c->client = c->saved_client;
    c->saved_client = nullptr;
  }
  c->mode = mode;
}

// The low byte of a port is the channel index and the next byte the host: 0x0203 is host 2,
// channel 3. An out-of-range part is fatal, while a valid port that is not open gives null.
smd_stream_info_type *chan_of(smd_port_id_type port, uint32_t line) {
  const uint32_t index = port & 0xFFu, host = (port >> 8) & 0xFFu;
  if (index >= SMD_CHANNELS || host >= SMD_NUM_HOSTS) ERR_FATAL_AT(kFile, line, port, 0, 0);
  return g.by_port[host][index];
}

smd_stream_info_type *must_chan(smd_port_id_type port, uint32_t line) {
  smd_stream_info_type *c = chan_of(port, line);
  // The 1 tells a port that is not open from a malformed one, which chan_of reports with 0 under
  // the same line number.
  if (c == nullptr) ERR_FATAL_AT(kFile, line, port, 1, 0);
  return c;
}

// Posts a command to a context (its signal, or at once for the interrupt's).
void smd_cmd_post(uint32_t context, const Cmd &what) {
  {
    zelt_pimutex_guard l(g.mutex);
    // Process commands carry nothing but the port, so one waiting in the queue serves later nudges
    // too. Other commands have their own arguments or callbacks and are queued each time.
    if (what.cmd == SMD_CMD_PROCESS)
      for (auto *q = static_cast<Cmd *>(smem_list_first(&g.ctx[context].queue)); q;
           q = static_cast<Cmd *>(smem_list_next(&g.ctx[context].queue, q)))
        if (q->cmd == SMD_CMD_PROCESS && q->port == what.port) return;  // one is queued
    auto *cmd = static_cast<Cmd *>(smem_list_first(&g.free_cmds));
    if (cmd == nullptr) ERR_FATAL_AT(kFile, 1030, what.cmd, what.port, 0);
    // The copy that follows overwrites the whole record, its list link included, so the record
    // must be off the free list before it and linked into the queue only after it.
    smem_list_remove(&g.free_cmds, cmd);
    *cmd = what;
    smem_list_append(&g.ctx[context].queue, cmd);
  }
  // The guard's block has ended, so commands run here do not execute under that lock. In an
  // at_once context the command, with its callbacks, can finish before this function returns.
  if (g.ctx[context].at_once) run_commands(g.ctx[context]);
  else zelt_signal_set(&g.ctx[context].sig, kCmdSignal);
}

// A close or flush for the channel's context, with its callback.
void post_to_channel(smd_port_id_type port, uint32_t what, smd_done_cb cb, void *arg, bool flag) {
  // The context to post to is read from the channel, so the open command must already have run; a
  // port that is not open is fatal here.
  smd_stream_info_type *c = must_chan(port, 1040);
  Cmd cmd{};
  cmd.cmd = what;
  cmd.port = port;
  cmd.done = cb;
  cmd.done_arg = arg;
  cmd.flag = flag;
  smd_cmd_post(c->context, cmd);
}

// The order matters: the value is stored before the fSTATE flag, so a far side that sees the flag
// finds the new signal, and the interrupt comes last.
void set_sig(smd_stream_info_type *c, uint32_t off, uint8_t v) {
  c->mine.set(off, v);
  c->mine.set(SMD_H_FSTATE, 1);
  smd_notify(c);
}

smd_value_cb must_cb(smd_stream_info_type *c, const smd_ioctl_arg &a, uint32_t line) {
  if (a.cb == nullptr) ERR_FATAL_AT(kFile, line, c->port, 0, 0);
  return a.cb;
}

void fix_xfer_type(smd_stream_info_type *c, uint32_t type) {
  if (type != SMD_XFER_STREAM && type != SMD_XFER_PACKET) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: port 0x%x: bad transfer type %u", (unsigned)c->port,
                (unsigned)type);
    return;
  }
  uint8_t *e = g.tables[c->host] + c->index * SMD_ALLOC_ENTRY_SIZE;
  // The allocation table is shared between processors, so the test for an unset type and the write
  // are done under one lock. The first side to set a type wins, and a mismatch is only logged,
  // after the lock is released.
  smem_spin_lock(SMEM_LOCK_ALLOC);
  const uint32_t t = smem_le32(e + SMD_AE_OFF_TYPE);
  const uint32_t have = (t & SMD_TYPE_XFER_MASK) >> SMD_TYPE_XFER_SHIFT;
  if (have == 0) smem_put32(e + SMD_AE_OFF_TYPE, (t & ~SMD_TYPE_XFER_MASK) | type << SMD_TYPE_XFER_SHIFT);
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  if (have != 0 && have != type)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: port 0x%x: transfer type %u, not %u", (unsigned)c->port,
                (unsigned)have, (unsigned)type);
}

// An ioctl in the channel's context.
void run_ioctl(smd_stream_info_type *c, uint32_t n, smd_ioctl_arg &a) {
  switch (n) {
    case SMD_IOCTL_SET_CD: return set_sig(c, SMD_H_CD, 1);
    case SMD_IOCTL_CLR_CD: return set_sig(c, SMD_H_CD, 0);
    case SMD_IOCTL_SET_RI: return set_sig(c, SMD_H_RI, 1);
    case SMD_IOCTL_CLR_RI: return set_sig(c, SMD_H_RI, 0);
    case SMD_IOCTL_SET_CTS:
    case SMD_IOCTL_CLR_CTS:
      // CTS follows the client only while receive flow control is on. Setting it also asks for a
      // read, since data may have piled up while the client held it off.
      if (c->rx_fc) set_sig(c, SMD_H_CTS, n == SMD_IOCTL_SET_CTS);
      if (n == SMD_IOCTL_SET_CTS) c->read_kick = true;
      return;
    case SMD_IOCTL_SET_DTR: return set_sig(c, SMD_H_DTR, 1);
    case SMD_IOCTL_CLR_DTR: return set_sig(c, SMD_H_DTR, 0);
    case SMD_IOCTL_DTR_CB:
      c->dtr_cb = must_cb(c, a, 1100);
      // The callback runs at once only if DTR is already up; installing it while DTR is down is
      // silent. The CD, RI and CTS callbacks below are instead called with either value.
      if (c->sigs[0]) c->dtr_cb(nullptr, 1);
      return;
    case SMD_IOCTL_DTR_CB_OFF: c->dtr_cb = nullptr; return;
    case SMD_IOCTL_SET_FC:
      c->tx_fc_mode = a.value;
      c->rx_fc_mode = a.value2;
      c->tx_fc = a.value == SMD_FC_ON;
      c->rx_fc = a.value2 == SMD_FC_ON;
      // With receive flow control off, SET_CTS no longer reaches the far side, so CTS is raised
      // here; otherwise an earlier CLR_CTS would hold the sender off for good.
      if (!c->rx_fc) set_sig(c, SMD_H_CTS, 1);
      return;
    // At least 4 bytes of the ring stay free: with a fifo of 8192, a request for 9000 becomes
    // 8188.
    case SMD_IOCTL_SET_MAX_FILL: c->max_fill = std::min(a.value, c->fifo - 4); return;
    case SMD_IOCTL_NOP: return;
    case SMD_IOCTL_SET_XFER_TYPE: return fix_xfer_type(c, a.value);
    case SMD_IOCTL_DTR_CB_ARG:
      c->dtr_arg_cb = must_cb(c, a, 1120);
      c->dtr_cb_arg = a.cb_arg;
      if (c->sigs[0]) c->dtr_arg_cb(a.cb_arg, 1);
      return;
    case SMD_IOCTL_DTR_CB_ARG_OFF: c->dtr_arg_cb = nullptr; return;
    case SMD_IOCTL_CD_CB:
    case SMD_IOCTL_RI_CB:
    case SMD_IOCTL_CTS_CB: {
      // Installed and called once with the signal as it is.
      const uint32_t i = n == SMD_IOCTL_CD_CB ? 2 : n == SMD_IOCTL_RI_CB ? 3 : 1;
      // The index i follows the order of sigs (DTR, CTS, CD, RI), so one piece of code fills the
      // matching callback slot for all three signals.
      smd_value_cb &cb = i == 2 ? c->cd_cb : i == 3 ? c->ri_cb : c->cts_cb;
      void *&arg = i == 2 ? c->cd_cb_arg : i == 3 ? c->ri_cb_arg : c->cts_cb_arg;
      cb = a.cb;
      arg = a.cb_arg;
      signal_cb(cb, arg, c->sigs[i]);
      return;
    }
    case SMD_IOCTL_CD_CB_OFF: c->cd_cb = nullptr; return;
    case SMD_IOCTL_RI_CB_OFF: c->ri_cb = nullptr; return;
    case SMD_IOCTL_CTS_CB_OFF: c->cts_cb = nullptr; return;
    case SMD_IOCTL_SET_DRAIN_BYTE: c->drain_byte = (uint8_t)a.value; return;
    case SMD_IOCTL_SET_FILL_COMPLETELY:
      // Packet mode turns this on for itself, so the request is ignored there.
      if (c->mode != SMD_MODE_PACKET) c->fill_completely = a.value != 0;
      return;
    case SMD_IOCTL_SET_MODE: return set_mode(c, a.value);
    case SMD_IOCTL_TAKE_TX: {
      // The callback is checked before the buffer is taken, because it is the only way the
      // remainder gets back to the client. The channel's fields are cleared before it is called,
      // so it finds the channel without a transmit buffer.
      const smd_value_cb cb = must_cb(c, a, 1150);
      const uint32_t left = c->ops->take_tx(c);
      c->tx_buf = nullptr;
      c->tx_left = 0;
      return cb(a.cb_arg, left);
    }
    case SMD_IOCTL_TAKE_RX: {
      const smd_value_cb cb = must_cb(c, a, 1157);
      const uint32_t free_bytes = c->ops->take_rx(c);
      c->rx_buf = nullptr;
      c->rx_free = c->rx_size = 0;
      return cb(a.cb_arg, free_bytes);
    }
    case SMD_IOCTL_PACKET_RESET_CB:
      c->pkt.reset_cb = a.cb;
      c->pkt.reset_arg = a.cb_arg;
      return;
    // The GET numbers do not come here, as smd_ioctl answers them through read_ioctl first.
    default: ERR_FATAL_AT(kFile, 1168, c->port, n, 0);
  }
}

// The reads answered at once in the caller's thread; false for the others.
bool read_ioctl(smd_stream_info_type *c, uint32_t n, smd_ioctl_arg &a) {
  // Answers come from the channel object, not from shared memory. A setter still queued has not
  // taken effect, so GET_MAX_FILL right after SET_MAX_FILL may give the old value.
  switch (n) {
    case SMD_IOCTL_GET_CD: a.out = c->sigs[2]; return true;
    case SMD_IOCTL_GET_RI: a.out = c->sigs[3]; return true;
    case SMD_IOCTL_GET_DTR: a.out = c->sigs[0]; return true;
    case SMD_IOCTL_GET_CTS: a.out = c->sigs[1]; return true;
    case SMD_IOCTL_GET_FC:
      a.out = c->tx_fc_mode;
      a.out2 = c->rx_fc_mode;
      return true;
    case SMD_IOCTL_GET_MAX_FILL: a.out = c->max_fill; return true;
    case SMD_IOCTL_GET_DRAIN_BYTE: a.out = c->drain_byte; return true;
    case SMD_IOCTL_GET_FILL_COMPLETELY: a.out = c->fill_completely; return true;
    default: return false;
  }
}


// ---- commands ---------------------------------------------------------------

void run_command(const Cmd &cmd) {
  switch (cmd.cmd) {
    case SMD_CMD_OPEN:
    case SMD_CMD_OPEN_LITE: {
      const bool lite = cmd.cmd == SMD_CMD_OPEN_LITE;
      if (cmd.flag) smsm_state_set(smsm_entry_get(1), SMSM_SMD_LOOPBACK);
      // No channel will take over the light state this command carries, so it is freed here.
      if (chan_of(cmd.port, 1300)) {  // open already: a second open changes nothing
        free_lite(cmd.lite);
        return;
      }
      smd_stream_open(cmd.port, cmd.edge, cmd.name, cmd.fifo, cmd.context, lite ? &kLiteClient : &kUserClient, false,
                      false, lite ? &kLiteOps : &kStreamOps, &cmd.client, cmd.lite);
      return;
    }
    case SMD_CMD_CLOSE: {
      smd_stream_info_type *c = must_chan(cmd.port, 1310);
      // The callback is stored before any event runs, since the close may complete inside the
      // state machine.
      c->closed_cb = cmd.done;
      c->closed_arg = cmd.done_arg;
      if (cmd.flag && my_state(c) == SMD_SS_OPENED) smd_stream_state_machine(c, kEvFlush);
      // The flush event may already have ended the channel, so alive is tested again.
      if (c->alive) smd_stream_state_machine(c, kEvLocalClose);
      return;
    }
    case SMD_CMD_FLUSH: {
      smd_stream_info_type *c = must_chan(cmd.port, 1318);
      c->flushed_cb = cmd.done;
      c->flushed_arg = cmd.done_arg;
      c->ops->flush(c);
      if (c->alive) run_kicks(c);
      return;
    }
    case SMD_CMD_IOCTL: {
      smd_stream_info_type *c = must_chan(cmd.port, 1325);
      smd_ioctl_arg a = cmd.ioarg;
      run_ioctl(c, cmd.ioctl, a);
      // The count drops only after the ioctl has taken effect, and before process, which would
      // otherwise still see it as pending.
      __atomic_sub_fetch(&c->pending_ioctls, 1, __ATOMIC_RELEASE);
      if (c->alive) {
        process(c);  // what the receive path left for the ioctl
        run_kicks(c);
      }
      return;
    }
    case SMD_CMD_LOOPBACK: return loopback_command();
    case SMD_CMD_PROCESS: {
      // A client's nudge: new buffers to send or to fill.
      smd_stream_info_type *c = chan_of(cmd.port, 1345);
      // The channel may have closed between the nudge and now, so a missing one is ignored here,
      // unlike for close, flush and ioctl.
      if (c == nullptr) return;
      // Reading and writing are requested only while the far side is opened or flushing.
      c->write_kick = c->read_kick = remote_open(c);
      process(c);
      return;
    }
    default:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "smd: unknown command %u dropped", (unsigned)cmd.cmd);
  }
}

}  // namespace smd_internal

using namespace smd_internal;

extern "C" {

// The port is allocated in the caller's thread and returned, while the channel itself is opened
// later by the posted command. The client structure is copied, so only what its arg points to must
// outlive the call.
smd_port_id_type smd_open_stream(const char *name, uint32_t edge, uint32_t xfer_type, uint32_t fifo,
                                 uint32_t context, const smd_stream_client *client, int set_bit23) {
  if (name == nullptr || client == nullptr || context >= kContexts) ERR_FATAL_AT(kFile, 1400, context, 0, 0);
  Cmd cmd{};
  cmd.cmd = SMD_CMD_OPEN;
  cmd.port = smd_alloc_channel(name, edge, xfer_type);
  // The record was zeroed, so copying at most SMD_NAME_SIZE - 1 bytes leaves a terminating zero; a
  // longer name is cut here, though smd_alloc_channel got it whole.
  std::strncpy(cmd.name, name, SMD_NAME_SIZE - 1);
  cmd.edge = edge;
  cmd.fifo = fifo;
  cmd.context = context;
  cmd.client = *client;
  cmd.flag = set_bit23 != 0;
  smd_cmd_post(context, cmd);
  return cmd.port;
}

// The return value says only that the command was posted; completion is reported through the
// callback.
int smd_close(smd_port_id_type port, smd_done_cb closed, void *arg, int flush_first) {
  post_to_channel(port, SMD_CMD_CLOSE, closed, arg, flush_first != 0);
  return 0;
}

int smd_flush(smd_port_id_type port, smd_done_cb flushed, void *arg) {
  post_to_channel(port, SMD_CMD_FLUSH, flushed, arg, false);
  return 0;
}

int smd_ioctl(smd_port_id_type port, uint32_t number, smd_ioctl_arg *arg) {
  smd_stream_info_type *c = must_chan(port, 1463);
  if (number >= SMD_IOCTL_LIMIT) ERR_FATAL_AT(kFile, 1464, port, number, 0);
  // A null arg stands for all zeros. A GET made that way succeeds, but its answer is lost with
  // this local.
  smd_ioctl_arg none{};
  smd_ioctl_arg &a = arg ? *arg : none;
  if (read_ioctl(c, number, a)) return 0;
  Cmd cmd{};
  cmd.cmd = SMD_CMD_IOCTL;
  cmd.port = port;
  cmd.ioctl = number;
  cmd.ioarg = a;
  // Counted before posting, because an at_once context runs the ioctl inside smd_cmd_post;
  // counting afterwards would let the decrement take 0 to 0xFFFFFFFF.
  __atomic_add_fetch(&c->pending_ioctls, 1, __ATOMIC_RELEASE);
  smd_cmd_post(c->context, cmd);
  return 0;
}

int smd_process(smd_port_id_type port) {
  smd_stream_info_type *c = must_chan(port, 1478);
  Cmd cmd{};
  cmd.cmd = SMD_CMD_PROCESS;
  cmd.port = port;
  smd_cmd_post(c->context, cmd);
  return 0;
}

}  // extern "C"
