// The stack's socket calls: create, bind, listen, accept, connect, names,
// the receive and send paths, shutdown and close.
#include <cstring>

#include "ipstack_internal.h"
#include "net_sockcall.h"

namespace net {

namespace {

// The chunk size sock_sendto falls back on when the protocol has no user_mss entry or that entry
// returns 0.
constexpr uint32_t kDefaultMss = 1460;
// The stream send path waits for room instead of sending a small piece
// while this much is still to go and the buffer already holds as much.
constexpr uint32_t kSendLowRoom = 1400;
// Free packet buffers a send leaves to input and the protocols.
constexpr uint32_t kKeepFreeBuffers = 3;
// An urgent send takes this as its room in place of sb_space, so a full send buffer does not by
// itself read as no room.
constexpr uint32_t kUrgentRoom = 1024;

// Lock 4 for the duration of a call; the record is valid while it is held.

int usrreq(net_socket *so, int req, mbuf *m, mbuf *nam, int arg = 0) {
  // Recorded before the protocol is looked up, so it is set even when the request is then refused.
  so->request = static_cast<uint32_t>(req);
  // A PRU_SEND chain is freed here when there is no protocol to take it, so senders hand the chain
  // over and do not free it after an error. For the requests that fill an mbuf (PRU_ACCEPT,
  // PRU_RCVOOB, the name requests) the mbuf stays the caller's to free.
  if (!so->proto || !so->proto->ops.usrreq) {
    if (m && req == PRU_SEND) m_free_chain(m);
    return SE_NOTCONN;
  }
  return so->proto->ops.usrreq(so, req, m, nam, arg);
}

bool may_wait(const net_socket *so, int flags) {
  return !(so->state & SS_NBIO) && !(flags & MSG_DONTWAIT);
}

// The common exit of most calls. It stores the code even when that is 0, so a success also clears
// an older error, and it turns the code into the 0 or -1 the caller sees.
int fail(net_socket *so, int32_t code) {
  so->error = code;
  return code == 0 ? 0 : -1;
}

// Settles the scope of an IPv6 address record: link-local ones carry
// their own scope id (7 or more refused with 11), others use 0.
int settle_scope(net_socket *so, const uint8_t *address, uint32_t length) {
  // A record too short for IPv6 passes unchanged and leaves the socket's scope as it was.
  if (length < SOCKADDR6_LEN) return 0;
  uint32_t scope = 0;
  // The address starts at byte 8 of the record and its scope id at byte 24. An address beginning
  // FE 80 with scope 6 is accepted; with scope 7 it gives SE_INVAL.
  if (address[8] == 0xFE && address[9] == 0x80) {
    std::memcpy(&scope, address + 24, 4);
    if (scope >= 7) return SE_INVAL;
  }
  // The scope is kept on the socket, not passed with the request. Settling an address that is not
  // link-local therefore sets it back to 0.
  sock_ip_opts *o = sock_ip_opts_get(so);
  if (!o) return SE_NOBUFS;
  o->scope_id = scope;
  return 0;
}

// Copies an address mbuf out as the family's record size.
int addr_out(const net_socket *so, const mbuf *a, void *out, int32_t *len) {
  // A caller's buffer that is too small is refused here, not filled in part as in sock_accept and
  // sock_recvfrom, and *len is written only on success.
  const uint32_t size = so->family == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN;
  if (*len < static_cast<int32_t>(size)) return SE_INVAL;
  std::memcpy(out, a->data, size);
  *len = static_cast<int32_t>(size);
  return 0;
}

}  // namespace

// The buffer is zeroed before the copy, so a short address reads as zeros past its end. The caller
// owns the result and frees it once the request has returned; null means no buffer was to be had.
mbuf *sock_addr_mbuf(const void *address, uint32_t length) {
  mbuf *m = m_getnbuf(MT_SONAME, SOCK_ADDR_LEN);
  if (!m) return nullptr;
  std::memset(m->data, 0, SOCK_ADDR_LEN);
  const uint32_t n = length < SOCK_ADDR_LEN ? length : SOCK_ADDR_LEN;
  if (address && n) std::memcpy(m->data, address, n);
  m->len = length;
  return m;
}

// Largest payload one datagram may carry now, which sock_sendto checks against. With 70000
// unreserved bytes the cap gives 65535, and a type 2 socket of a family other than 3 gets 65495.
// With 30 bytes the result is 0, as `less` does not wrap. A raw socket with SO_HDRINCL brings its
// own IP header, so nothing is taken off.
uint32_t sock_max_dgram(const net_socket *so) {
  uint32_t unreserved = pk_unreserved_bytes();
  if (unreserved > 65535) unreserved = 65535;
  auto less = [&](uint32_t n) { return unreserved > n ? unreserved - n : 0; };
  switch (so->type) {
    case 2:
      return less(so->family == 3 ? 64 : 40);
    case 3:
      return (so->options & SO_HDRINCL) ? unreserved : less(so->family == 3 ? 40 : 20);
    case 4:
      return so->family == 2 ? unreserved : 0;
    default:
      return 0;
  }
}

// Reading the error does not clear it, so a second call gives the same answer until another socket
// call stores a new one.
int32_t sock_errno(net_socket *so) {
  SockLock l;
  if (!so || !sock_listed(so)) return SE_BADHANDLE;
  return sock_err_translate(so->error);
}

net_socket *sock_socket(int family, int type, int protocol) {
  SockLock l;
  // Family 11 is accepted with type 4 only and stored as family 2, so the later tests for type 4
  // with family 2 in sock_max_dgram and sock_sendto hold for it.
  if (family == 11) {
    if (type != 4) return nullptr;
    family = 2;
  }
  net_socket *so = so_create(family, type, protocol);
  if (so) so->error = 0;
  return so;
}

int sock_bind(net_socket *so, const void *address, uint32_t length) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  uint8_t zero[SOCK_ADDR_LEN] = {};
  // Without an address the bind uses an all-zero record that carries just the socket's family, at
  // that family's full length.
  if (!address) {
    zero[0] = static_cast<uint8_t>(so->family);
    address = zero;
    length = so->family == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN;
  }
  // The zero record made above skips the scope step, so such a bind leaves the socket's scope id
  // alone.
  if (so->family == 3 && address != zero) {
    const int rc = settle_scope(so, static_cast<const uint8_t *>(address), length);
    if (rc) return fail(so, rc);
  }
  mbuf *nam = sock_addr_mbuf(address, length);
  if (!nam) return fail(so, SE_NOBUFS);
  const int rc = usrreq(so, PRU_BIND, nullptr, nam);
  m_free(nam);
  return fail(so, rc);
}

int sock_listen(net_socket *so, int backlog) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  wake_main();
  const int rc = usrreq(so, PRU_LISTEN, nullptr, nullptr);
  if (rc == 0) {
    // An empty queue is a link that points back at the listener itself. sock_accept and so_close
    // compare with the listener to find the end, so these links must be set before either walks
    // them.
    if (!so->q0) so->q0 = so;
    if (!so->q) so->q = so;
    so->options |= SO_LISTENMARK;
    // The backlog is held to 0..5: -3 becomes 0, 3 stays 3 and 10 becomes 5.
    so->qlimit = static_cast<uint8_t>(backlog < 0 ? 0 : backlog > 5 ? 5 : backlog);
  }
  return fail(so, rc);
}

net_socket *sock_accept(net_socket *so, void *address_out, int32_t *length_inout) {
  SockLock l;
  if (sock_check(so) != 0) return nullptr;
  if (!so_listening(so)) {
    so->error = SE_INVAL;
    return nullptr;
  }
  if ((so->state & SS_NBIO) && so->qlen == 0) {
    so->error = SE_WOULDBLOCK;
    return nullptr;
  }
  const uint32_t timeout = so->rcv.timeout;
  // The time left is taken as a signed difference from this deadline, which stays right when the
  // tick counter wraps. A timeout of 0 means waiting without limit, and the deadline is then not
  // looked at.
  const uint32_t deadline = net_now() + timeout;
  while (so->qlen == 0 && so->error == 0) {
    if (so->state & SS_CANTRCVMORE) {
      so->error = SE_ABORTED;
      break;
    }
    uint32_t wait = NET_WAIT_FOREVER;
    if (timeout) {
      const auto left = static_cast<int32_t>(deadline - net_now());
      if (left <= 0) {
        so->error = SE_WOULDBLOCK;
        break;
      }
      wait = static_cast<uint32_t>(left);
    }
    // The listener can be closed during the wait, so sock_check must pass before any of its fields
    // is read again.
    sb_wait(so, &so->rcv, SB_WAIT, false, wait);
    if (sock_check(so) != 0) return nullptr;
  }
  // The address buffer is taken before the child leaves the queue, so a shortage here leaves the
  // connection queued for a later accept.
  mbuf *nam = m_getnbuf(MT_SONAME, SOCK_ADDR_LEN);
  if (!nam) {
    so->error = SE_NOBUFS;
    return nullptr;
  }
  std::memset(nam->data, 0, SOCK_ADDR_LEN);
  // The loop above also ends on an error with nothing queued; the link then still points at the
  // listener and there is no child.
  net_socket *child = so->q != so ? so->q : nullptr;
  if (!child || so->qlen == 0) {
    m_free(nam);
    return nullptr;  // the listener's error says why
  }
  if (!so_qremove(child, 1)) net_panic("accept: child not on the complete queue");
  if (!(child->state & SS_NOFDREF)) net_panic("soaccept: child not closing");
  // A queued child carries SS_NOFDREF because nobody owns it yet. Clearing the flag gives it to
  // the caller; sock_close refuses a socket that still has it.
  child->state &= static_cast<uint16_t>(~SS_NOFDREF);
  const int rc = usrreq(child, PRU_ACCEPT, nam, nullptr);
  if (rc != 0) {
    child->error = rc;
    m_free(nam);
    so->error = rc;
    return nullptr;
  }
  if (address_out && length_inout) {
    // The copy is cut to the caller's buffer but the full length is reported: with room for 8
    // bytes and a 16-byte address, 8 are copied and the length becomes 16.
    const int32_t n = *length_inout < static_cast<int32_t>(nam->len) ? *length_inout
                                                                      : static_cast<int32_t>(nam->len);
    if (n > 0) std::memcpy(address_out, nam->data, static_cast<size_t>(n));
    *length_inout = static_cast<int32_t>(nam->len);
  }
  m_free(nam);
  child->error = 0;
  so->error = 0;
  return child;
}

namespace {
// The connect request itself, once the address is in `nam`: 0 or the
// socket error code.
int so_connect(net_socket *so, mbuf *nam) {
  if (so_listening(so)) return SE_LISTENING;
  // A protocol that needs a connection refuses a second connect. Others drop the present peer
  // first and then take the new one, so a datagram socket can be pointed elsewhere.
  if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) {
    if (so->proto->flags & PR_CONNREQUIRED) return SE_ISCONN;
    if (usrreq(so, PRU_DISCONNECT, nullptr, nullptr) != 0) return SE_ISCONN;
  }
  if (so->type == 1) wake_main();
  return usrreq(so, PRU_CONNECT, nullptr, nam);
}
}  // namespace

int sock_connect(net_socket *so, const void *address, uint32_t length) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  // The error a failed handshake left, reported by the next connect.
  const int32_t earlier = so->error;
  // Cleared so that the handshake wait below, which runs while the error is 0, stops only for an
  // error of this attempt.
  so->error = 0;
  if (so->family == 3) {
    const int rc = settle_scope(so, static_cast<const uint8_t *>(address), length);
    if (rc) return fail(so, rc);
  }
  // A non-blocking caller polls by calling connect again. While the handshake runs it gets
  // SE_INPROGRESS, once connected 0, and after a failure the stored error, or SE_TIMEDOUT when
  // none but SE_INPROGRESS was stored. Reporting the failure clears SS_CONNFAILED, so the call
  // after that makes a new request.
  if (so->state & SS_NBIO) {
    if (so->state & SS_ISCONNECTING) return fail(so, SE_INPROGRESS);
    if (so->state & SS_ISCONNECTED) return 0;
    if (so->state & SS_CONNFAILED) {
      so->state &= static_cast<uint16_t>(~SS_CONNFAILED);
      return fail(so, earlier && earlier != SE_INPROGRESS ? earlier : SE_TIMEDOUT);
    }
  }
  mbuf *nam = sock_addr_mbuf(address, length);
  if (!nam) return fail(so, SE_NOBUFS);
  const int rc = so_connect(so, nam);
  so->error = rc;
  if (rc == 0) {
    if ((so->state & SS_NBIO) && (so->state & SS_ISCONNECTING)) {
      so->error = SE_INPROGRESS;
    } else {
      // The protocol ends this wait by leaving SS_ISCONNECTING or by setting an error. The socket
      // may also be closed meanwhile; then only the address mbuf is still ours to free.
      while ((so->state & SS_ISCONNECTING) && so->error == 0) {
        so_sleep(so, NET_WAIT_FOREVER, SO_WAKE_STATE);
        if (sock_check(so) != 0) {
          m_free(nam);
          return -1;
        }
      }
    }
  }
  // An attempt in progress must keep SS_ISCONNECTING, since the next connect call recognises it by
  // that flag. Every other outcome clears both marks.
  if (so->error != SE_INPROGRESS)
    so->state &= static_cast<uint16_t>(~(SS_ISCONNECTING | SS_CONNFAILED));
  m_free(nam);
  return so->error == 0 ? 0 : -1;
}

namespace {
int name_call(net_socket *so, int req, void *address_out, int32_t *length_inout) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  if (req == PRU_PEERADDR && !(so->state & SS_ISCONNECTED)) return fail(so, SE_NOTCONN);
  mbuf *nam = m_getnbuf(MT_SONAME, SOCK_ADDR_LEN);
  if (!nam) return fail(so, SE_NOBUFS);
  std::memset(nam->data, 0, SOCK_ADDR_LEN);
  // The protocol writes its answer into the first mbuf argument; the second is for addresses
  // handed to it.
  int rc = usrreq(so, req, nam, nullptr);
  if (rc == 0) rc = addr_out(so, nam, address_out, length_inout);
  m_free(nam);
  return fail(so, rc);
}
}  // namespace

int sock_getpeername(net_socket *so, void *address_out, int32_t *length_inout) {
  return name_call(so, PRU_PEERADDR, address_out, length_inout);
}

int sock_getsockname(net_socket *so, void *address_out, int32_t *length_inout) {
  return name_call(so, PRU_SOCKADDR, address_out, length_inout);
}

// ---- receive ----

int sorecv(net_socket *so, mbuf **address_out, uint8_t *buffer, int32_t *length_inout, int flags) {
  // Nulled first, so an exit without a record leaves the caller no mbuf to free. The result is 0,
  // an error code, or -1 when the socket was closed during the wait. *length_inout counts down the
  // room left, so 0 with the length unchanged means nothing was taken, as at end of stream.
  if (address_out) *address_out = nullptr;
  const bool peek = (flags & MSG_PEEK) != 0;
  const uint32_t timeout = so->rcv.timeout;
  const uint32_t deadline = net_now() + timeout;
  // Urgent data does not come from the receive buffer: the protocol is asked for it in a one-byte
  // mbuf, and the peek flag goes along as the argument.
  if (flags & MSG_OOB) {
    mbuf *m = m_getnbuf(MT_DATA, 1);
    if (!m) return SE_NOBUFS;
    const int rc = usrreq(so, PRU_RCVOOB, m, nullptr, flags & MSG_PEEK);
    if (rc == 0) {
      const uint32_t n = m->len < static_cast<uint32_t>(*length_inout) ? m->len : *length_inout;
      std::memcpy(buffer, m->data, n);
      *length_inout -= static_cast<int32_t>(n);
    }
    m_free(m);
    return rc;
  }
  // Held from here to the exit on top of lock 4. sb_wait is told so by its true argument, where
  // sock_accept, which does not take this lock, passes false.
  net_res_lock(NET_RES_SOCKDATA, NET_WAIT_FOREVER);
  sock_buf *sb = &so->rcv;
  bool waited = false;
  int rc = 0;
  // Queued data comes before any error or end of stream: the checks inside run only while the
  // buffer is empty, so what arrived before a close is still delivered.
  while (!sb->mb) {
    // A would-block code left by an earlier call must not hide the end of the stream, and
    // SE_ISCONN from a repeated connect says nothing about reading.
    if (so->error == SE_WOULDBLOCK && (so->state & SS_CANTRCVMORE)) so->error = 0;
    if (so->error == SE_ISCONN) so->error = 0;
    if (so->error != 0) {
      rc = so->error;
      so->error = 0;
      goto out;
    }
    // Leaves with rc 0 and nothing taken, which sock_recvfrom returns as 0 bytes.
    if (so->state & SS_CANTRCVMORE) goto out;
    if (!(so->state & SS_ISCONNECTED) && (so->proto->flags & PR_CONNREQUIRED)) {
      rc = SE_NOTCONN;
      goto out;
    }
    if (*length_inout == 0) goto out;
    if ((so->state & SS_NBIO) || (flags & MSG_DONTWAIT)) {
      rc = SE_WOULDBLOCK;
      goto out;
    }
    uint32_t wait = 0;
    if (timeout) {
      const auto left = static_cast<int32_t>(deadline - net_now());
      // The timeout counts only after at least one wait. If the deadline is already past on the
      // first round, the wait is 1 tick instead of an immediate SE_WOULDBLOCK.
      if (waited && left <= 0) {
        rc = SE_WOULDBLOCK;
        goto out;
      }
      wait = left > 0 ? static_cast<uint32_t>(left) : 1;
    }
    sb_wait(so, sb, SB_WAIT, true, wait);
    waited = true;
    // The record may be gone, so just the data lock is released and nothing of the socket is
    // touched.
    if (sock_check(so) != 0) {
      net_res_unlock(NET_RES_SOCKDATA);
      return -1;
    }
  }
  {
    mbuf *m = sb->mb;
    uint32_t taken = 0;
    const bool atomic = (so->proto->flags & PR_ATOMIC) != 0;
    // For these protocols each record starts with an address mbuf. A peek copies it and leaves the
    // original queued; a real read unlinks it, takes its length off the buffer count, and passes
    // it to the caller or frees it.
    if (so->proto->flags & PR_ADDR) {
      if (m->type != MT_SONAME) {
        NET_DBG("sorecv: record without address, type %d", m->type);
        net_panic("sorecv: no address");
      }
      if (peek) {
        if (address_out) *address_out = m_get_copy(m->data, m->len, MT_SONAME);
        m = m->chain_next;
      } else {
        sb->cc -= m->len;
        mbuf *a = sb_take_first(sb);
        if (address_out) *address_out = a;
        else m_free(a);
        m = sb->mb;
      }
    }
    // The record being read: its first data mbuf. Without peek sb->mb
    // always is that mbuf; with peek m walks it.
    uint32_t peek_off = 0;
    bool eor = false;
    while (*length_inout > 0 && m && !eor) {
      if (m->type != MT_DATA && m->type != MT_HEADER && m->type != MT_PKTHDR)
        net_panic("sorecv: bad mbuf type");
      so->state &= static_cast<uint16_t>(~SS_RCVATMARK);
      uint32_t avail = m->len - peek_off;
      uint32_t n = avail < static_cast<uint32_t>(*length_inout) ? avail : *length_inout;
      // A read never crosses the urgent mark. With the mark at 10, a 30-byte mbuf and a 100-byte
      // buffer, n is cut to 10 and the loop ends below; the other 20 bytes wait for the next call.
      if (so->oobmark && so->oobmark - taken < n) n = so->oobmark - taken;
      std::memcpy(buffer, m->data + peek_off, n);
      buffer += n;
      *length_inout -= static_cast<int32_t>(n);
      taken += n;
      // Read now, because a fully consumed mbuf is freed before the end-of-record test is over.
      const bool last_of_record = m->pkt && (m->pkt->flags & PKT_F_EOR);
      if (peek) {
        peek_off += n;
        if (peek_off == m->len) {
          peek_off = 0;
          if (atomic && last_of_record) eor = true;
          m = m->chain_next;
        }
      } else {
        // A partly read mbuf is trimmed at its front and stays first in the buffer, so the next
        // read goes on where this one stopped.
        sb->cc -= n;
        m->data += n;
        m->len -= n;
        if (m->len == 0) {
          if (atomic && last_of_record) eor = true;
          mbuf *done = sb_take_first(sb);
          m_free(done);
          m = eor ? nullptr : (sb->mb && sb->mb != m ? sb->mb : nullptr);
          // Inside one record the next data mbuf took the record's place;
          // a stream has one record, so the next mbuf is simply the first.
          if (!eor) m = sb->mb;
        } else {
          m_sync_pkt(m);
        }
      }
      if (so->oobmark && taken >= so->oobmark) break;
    }
    // A datagram longer than the caller's buffer: the rest is gone.
    if (atomic && !peek && !eor) {
      // Dropping up to the end of the record keeps the buffer starting at an address mbuf. With a
      // 60-byte buffer a 100-byte datagram loses its last 40 bytes, and a read of length 0 drops
      // the whole datagram.
      while (sb->mb && sb->mb->type != MT_SONAME) {
        const bool last = sb->mb->pkt && (sb->mb->pkt->flags & PKT_F_EOR);
        sb->cc -= sb->mb->len;
        m_free(sb_take_first(sb));
        if (last) break;
      }
    }
    // The mark is a distance from the front of the buffer, so it shrinks with what was taken: 25
    // less 10 leaves 15. On reaching 0 it becomes the SS_RCVATMARK state. A peek moves nothing and
    // leaves it alone.
    if (!peek && so->oobmark) {
      so->oobmark = so->oobmark > taken ? so->oobmark - taken : 0;
      if (so->oobmark == 0) so->state |= SS_RCVATMARK;
    }
    // Tells the protocol that room has opened. Data can outlive the control block, hence the test
    // of pcb.
    if (!peek && taken && (so->proto->flags & PR_WANTRCVD) && so->pcb)
      usrreq(so, PRU_RCVD, nullptr, nullptr);
  }
out:
  net_res_unlock(NET_RES_SOCKDATA);
  return rc;
}

int32_t sock_recvfrom(net_socket *so, void *buffer, int32_t length, int flags, void *from,
                      int32_t *fromlen) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  int32_t left = length;
  mbuf *nam = nullptr;
  const int rc = sorecv(so, (from && fromlen) ? &nam : nullptr, static_cast<uint8_t *>(buffer),
                        &left, flags);
  if (rc == -1) return -1;  // closed while waiting
  if (nam) {
    const uint32_t size = so->family == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN;
    // As in accept, the address is cut to the caller's room while *fromlen reports its full size.
    const uint32_t n = static_cast<uint32_t>(*fromlen) < size ? *fromlen : size;
    std::memcpy(from, nam->data, n);
    *fromlen = static_cast<int32_t>(size);
    m_free(nam);
  }
  so->error = rc;
  return rc == 0 ? length - left : -1;
}

// ---- send ----

int so_send(net_socket *so, mbuf *address, const uint8_t *data, int32_t *length_inout, int flags) {
  // Returns 0, an error code, or -1 when the socket was closed during a wait. *length_inout counts
  // down what is still unsent, so the caller works out the amount sent from it.
  const bool wait_ok = may_wait(so, flags);
  const uint32_t timeout = so->snd.timeout;
  uint32_t deadline = timeout ? net_now() + timeout : 0;
  if (*length_inout < 0) return SE_INVAL;
  if (!so->proto) return SE_NOTCONN;
  const bool atomic = (so->proto->flags & PR_ATOMIC) != 0;
  const bool stream = so->type == 1;
  sock_buf *sb = &so->snd;
  // A datagram must fit the send buffer whole. One above the high-water mark never could, and
  // waiting for room would not end.
  if (atomic && static_cast<uint32_t>(*length_inout) > sb->hiwat) return SE_MSGSIZE;
  net_res_lock(NET_RES_SOCKDATA, NET_WAIT_FOREVER);
  int rc = 0;
  // Once something has gone out, a later stall or closed connection returns 0, and the remaining
  // length shows the short send.
  bool sent_some = false;
  // Lets a datagram of length 0 through the loop once; the length test alone would skip it.
  bool first = true;
  while (first || *length_inout > 0) {
    first = false;
    if (so->state & SS_CANTSENDMORE) {
      rc = sent_some ? 0 : SE_CANTSEND;
      break;
    }
    if (!(so->state & SS_ISCONNECTED)) {
      if (so->proto->flags & PR_CONNREQUIRED) {
        rc = sent_some ? 0 : SE_NOTCONN;
        break;
      }
      if (!address) {
        rc = sent_some ? 0 : SE_DESTREQ;
        break;
      }
    }
    const uint32_t remaining = static_cast<uint32_t>(*length_inout);
    const uint32_t room = (flags & MSG_OOB) ? kUrgentRoom : sb_space(sb);
    bool need_room = false;
    if (atomic && remaining > room) need_room = true;
    // With 1460 bytes to go, room for 900 and 5000 queued, the send waits. With 1000 queued the
    // first 900 bytes go in at once.
    if (stream && remaining >= kSendLowRoom && room < kSendLowRoom && sb->cc >= kSendLowRoom)
      need_room = true;
    if (stream && room == 0) need_room = true;
    bool short_bufs = false;
    mbuf *chain = nullptr;
    uint32_t built = 0;
    if (!need_room) {
      if (stream) {
        mbuf **tail = &chain;
        uint32_t left = remaining < room ? remaining : room;
        while (left > 0) {
          // Running short after some pieces are built still sends those pieces. The wait below is
          // reached only by a round that built nothing.
          if (pk_free_count() <= kKeepFreeBuffers) {
            short_bufs = true;
            break;
          }
          // Pieces never take the last quarter of the largest buffers:
          // segments are copies in such buffers, and a send buffer holding
          // every one of them (a send buffer above about 64,000 bytes
          // does) would leave its data with nothing to go out in. A short
          // piece takes the smallest buffer that holds it.
          uint32_t piece = pk_largest_free_size(true);
          if (piece == 0) {
            short_bufs = true;
            break;
          }
          if (piece > left) piece = left;
          mbuf *m = m_getnbuf(MT_HEADER, piece);
          if (!m) {
            short_bufs = true;
            break;
          }
          std::memcpy(m->data, data + built, piece);
          m->len = piece;
          *tail = m;
          tail = &m->chain_next;
          built += piece;
          left -= piece;
        }
        if (built) sb->flags |= SB_COALESCE;
      } else {
        mbuf *m = m_getnbuf(MT_DATA, 0);
        if (!m) {
          short_bufs = true;
        } else {
          // The mbuf points at the caller's own bytes instead of a copy, so they must stay valid
          // and unchanged for as long as the request uses them.
          m->data = const_cast<uint8_t *>(data);
          m->len = remaining;
          chain = m;
          built = remaining;
        }
      }
    }
    // The second condition lets an empty datagram through, which has an mbuf but built no bytes.
    if (built || (chain && !stream)) {
      // The per-call flag is lent to the socket's option for this one request. If the option was
      // already set, dontroute is false and the option is not cleared afterwards.
      const bool dontroute = (flags & MSG_DONTROUTE) && atomic && !(so->options & SO_DONTROUTE);
      if (dontroute) so->options |= SO_DONTROUTE;
      // Datagram requests run without the data lock. It is taken again right after, because the
      // common exit releases it.
      if (!stream) net_res_unlock(NET_RES_SOCKDATA);
      const int r = usrreq(so, (flags & MSG_OOB) ? PRU_SENDOOB : PRU_SEND, chain, address);
      if (!stream) net_res_lock(NET_RES_SOCKDATA, NET_WAIT_FOREVER);
      if (dontroute) so->options &= ~SO_DONTROUTE;
      if (r != 0) {
        rc = r;
        break;
      }
      *length_inout -= static_cast<int32_t>(built);
      data += built;
      sent_some = true;
      // Progress renews the deadline, so the timeout limits each stall and not the whole send.
      if (timeout) deadline = net_now() + timeout;
      if (!stream) break;
      continue;
    }
    // No room or no buffers now.
    if (!wait_ok) {
      // A full stream buffer is SE_WOULDBLOCK; a lack of packet buffers, or a datagram without
      // room, is SE_NOBUFS.
      rc = sent_some ? 0 : (stream && !short_bufs ? SE_WOULDBLOCK : SE_NOBUFS);
      break;
    }
    uint32_t wait = 0;
    if (timeout) {
      const auto left = static_cast<int32_t>(deadline - net_now());
      if (left <= 0) {
        rc = sent_some ? 0 : SE_NOBUFS;
        break;
      }
      wait = static_cast<uint32_t>(left);
    }
    // The wait differs by cause: SB_WAITPKT when packet buffers ran out, SB_WAIT when the send
    // buffer has no room.
    sb_wait(so, sb, short_bufs ? SB_WAITPKT : SB_WAIT, true, wait);
    if (sock_check(so) != 0) {
      net_res_unlock(NET_RES_SOCKDATA);
      return -1;
    }
    // Tested here so that a stream lost during the wait gives SE_CANTSEND; the check at the top of
    // the loop could answer SE_NOTCONN instead.
    if (stream && (!(so->state & SS_ISCONNECTED) || (so->state & SS_CANTSENDMORE))) {
      rc = sent_some ? 0 : SE_CANTSEND;
      break;
    }
  }
  net_res_unlock(NET_RES_SOCKDATA);
  return rc;
}

int32_t sock_sendto(net_socket *so, const void *buffer, int32_t length, int flags, const void *to,
                    int32_t tolen) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  const auto *data = static_cast<const uint8_t *>(buffer);
  if (so->type == 1) {
    // A stream needs an established connection that is not closing, and the destination address is
    // ignored.
    if (!(so->state & SS_ISCONNECTED) || (so->state & (SS_ISCONNECTING | SS_ISDISCONNECTING)))
      return fail(so, SE_CANTSEND);
    uint32_t mss = so->proto->ops.user_mss ? so->proto->ops.user_mss(so) : 0;
    if (mss == 0) mss = kDefaultMss;
    int32_t sent = 0;
    // The data goes down in pieces of at most one segment: 4000 bytes with an mss of 1460 make
    // 1460, 1460 and 1080.
    while (sent < length) {
      const int32_t chunk = static_cast<int32_t>(
          static_cast<uint32_t>(length - sent) < mss ? static_cast<uint32_t>(length - sent) : mss);
      int32_t left = chunk;
      const int rc = so_send(so, nullptr, data + sent, &left, flags);
      if (rc == -1) return -1;
      sent += chunk - left;
      if (rc != 0) {
        // When a call that may not wait runs out of room after some bytes were queued, it returns
        // their count. The error is reported only if nothing was sent.
        if (sent > 0 && (rc == SE_NOBUFS || rc == SE_WOULDBLOCK) && !may_wait(so, flags)) break;
        return fail(so, rc);
      }
      if (left > 0) break;
    }
    so->error = 0;
    return sent;
  }
  if (so->family == 3 && to) {
    const int rc = settle_scope(so, static_cast<const uint8_t *>(to), static_cast<uint32_t>(tolen));
    if (rc) return fail(so, rc);
  }
  if (so->type < 2 || so->type > 4 || (so->type == 4 && so->family != 2))
    return fail(so, SE_NOSUPPORT);
  // A non-IP socket sends only on the data call it is bound to.
  if (so->type == 4 && !(so->state & SS_ISCONNECTED)) return fail(so, SE_REFUSED);
  // A negative length becomes a huge unsigned value here and is refused as too long.
  if (static_cast<uint32_t>(length) > sock_max_dgram(so)) return fail(so, SE_MSGSIZE);
  mbuf *nam = nullptr;
  if (to && so->type != 4) {
    nam = sock_addr_mbuf(to, static_cast<uint32_t>(tolen));
    if (!nam) return fail(so, SE_NOBUFS);
  }
  int32_t left = length;
  const int rc = so_send(so, nam, data, &left, flags);
  // The socket is closed, so only the address mbuf is freed and no error is stored.
  if (rc == -1) {
    if (nam) m_free(nam);
    return -1;
  }
  if (nam) m_free(nam);
  if (rc != 0) return fail(so, rc);
  so->error = 0;
  return length - left;
}

int32_t sock_send_packet(net_socket *so, pkt_buf *p, int flags, const void *to, int32_t tolen) {
  SockLock l;
  if (sock_check(so) != 0) {
    pk_free(p);
    return -1;
  }
  // Read before the packet is handed on, as it may no longer exist when the length is returned.
  const auto length = static_cast<int32_t>(p->total_len);
  if (so->type == 1) {
    if (!so->proto->ops.send_packet) {
      pk_free(p);
      return fail(so, SE_NOTCONN);
    }
    // Results -21 and -22 are tried again with the same packet, after sleeps of up to a
    // millisecond. After 1000 sleeps, about a second at most, the call gives up with SE_NOBUFS.
    for (int tries = 0;; ++tries) {
      const int r = so->proto->ops.send_packet(so, p);
      if (r == 0) return so->error = 0, length;
      if (r == -23) return fail(so, SE_CANTSEND);
      if (r != -22 && r != -21) return fail(so, SE_NOTCONN);
      if (!may_wait(so, flags)) return fail(so, SE_WOULDBLOCK);
      if (tries >= 1000) return fail(so, SE_NOBUFS);
      so_sleep(so, NET_STACK_TIME_PER_S / 1000, SO_WAKE_SND);
      if (sock_check(so) != 0) return -1;
    }
  }
  // The destination must be given here even on a connected datagram socket.
  if (!to || tolen < static_cast<int32_t>(SOCKADDR4_LEN)) {
    pk_free(p);
    return fail(so, SE_INVAL);
  }
  if (!so->pcb) {
    pk_free(p);
    return fail(so, SE_NOTCONN);
  }
  // Datagram sockets: the UDP request takes a data mbuf over the packet.
  mbuf *m = m_wrap(p, MT_DATA);
  // Until the wrap succeeds the packet is freed by itself. From then on it belongs to the mbuf,
  // and freeing m is enough.
  if (!m) {
    pk_free(p);
    return fail(so, SE_NOBUFS);
  }
  mbuf *nam = sock_addr_mbuf(to, static_cast<uint32_t>(tolen));
  if (!nam) {
    m_free(m);
    return fail(so, SE_NOBUFS);
  }
  const int r = usrreq(so, PRU_SEND, m, nam);
  m_free(nam);
  if (r == -34) return fail(so, SE_NOTCONN);
  if (r != 0) return fail(so, SE_INVAL);
  so->error = 0;
  return length;
}

// ---- shutdown and close ----

int sock_shutdown(net_socket *so, int how) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  int rc = 0;
  if (how == 0 || how == 2) so_rcv_flush(so);
  if (how == 1 || how == 2) rc = usrreq(so, PRU_SHUTDOWN, nullptr, nullptr);
  // The shutdown request may have freed the record, so it must be found listed before its fields
  // are read.
  if (!sock_listed(so)) return rc == 0 ? 0 : -1;
  // With no control block left, nothing else would release the record, so the shutdown frees it
  // and the socket is gone for the caller.
  if (!so->pcb) {
    so->state |= SS_NOFDREF;
    sofree(so);
    return rc == 0 ? 0 : -1;
  }
  if (how == 0 || how == 1) so->error = rc;
  return rc == 0 ? 0 : -1;
}

namespace {
// Closes a listed socket under lock 4: aborts what waits on a listening
// socket, disconnects (lingering when asked) and detaches; 0 or the first
// error code.
int so_close(net_socket *so) {
  int rc = 0;
  if (so_listening(so)) {
    // Round 0 empties q0 and round 1 q, the queue of complete connections. Removing the head moves
    // the link on, and the walk ends when it points back at the listener. A child with a control
    // block is aborted through its protocol; one without is freed directly.
    for (int which = 0; which < 2; ++which) {
      net_socket *net_socket::*link = which ? &net_socket::q : &net_socket::q0;
      while (so->*link && so->*link != so) {
        net_socket *c = so->*link;
        so_qremove(c, which);
        c->state |= SS_NOFDREF;
        if (c->pcb) usrreq(c, PRU_ABORT, nullptr, nullptr);
        else sofree(c);
      }
    }
  }
  if (so->type == 1 && so->pcb) {
    if ((so->state & SS_ISCONNECTED) && !(so->state & SS_ISDISCONNECTING)) {
      rc = usrreq(so, PRU_DISCONNECT, nullptr, nullptr);
      if (rc == 0 && (so->options & SO_LINGER)) {
        // A non-blocking socket whose disconnect is already under way does not linger.
        if (!((so->state & SS_NBIO) && (so->state & SS_ISDISCONNECTING))) {
          // The linger time is in seconds: 5 allows five seconds' worth of stack ticks. The wait
          // ends earlier when the connection is down or the control block is gone.
          const uint32_t deadline = net_now() + so->linger * NET_STACK_TIME_PER_S;
          while ((so->state & SS_ISCONNECTED) && so->pcb) {
            const auto left = static_cast<int32_t>(deadline - net_now());
            if (left <= 0) break;
            so_sleep(so, static_cast<uint32_t>(left), SO_WAKE_STATE);
            if (sock_check(so) != 0) return 0;
          }
        }
      } else if (rc == 0 && so->snd.cc > 0) {
        // TCP drains what is queued and detaches later; told that the
        // owner is gone, it may give the bytes back at once instead (the
        // record is then freed).
        so->state |= SS_NOFDREF;
        usrreq(so, PRU_ORPHANED, nullptr, nullptr);
        return 0;
      }
    }
    // Tested again because the disconnect or the linger wait may have dropped the control block.
    // The detach result counts only if no earlier error is held.
    if (so->pcb) {
      so->state |= SS_NOFDREF;
      const int d = usrreq(so, PRU_DETACH, nullptr, nullptr);
      if (rc == 0) rc = d;
    }
  } else if (so->pcb) {
    // Set before the detach, so the protocol's side finds the socket ownerless and can free the
    // record.
    so->state |= SS_NOFDREF;
    rc = usrreq(so, PRU_DETACH, nullptr, nullptr);
  }
  // The detach may have freed the record already (sofree of a closing
  // socket without control block): touch it only while it is listed.
  if (sock_listed(so)) {
    so->state |= SS_NOFDREF;
    sofree(so);
  }
  return rc;
}
}  // namespace

int sock_close(net_socket *so) {
  SockLock l;
  // The list is searched before the state is read, so a stale pointer is not followed. SS_NOFDREF
  // means the socket was already closed or has not been accepted yet, and either way the close
  // fails.
  if (!sock_listed(so) || (so->state & SS_NOFDREF)) return -1;
  return so_close(so) == 0 ? 0 : -1;
}

}  // namespace net
