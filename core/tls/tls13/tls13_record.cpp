// Record layer (RFC 8446 section 5): reading and reassembling records and
// handshake messages from arbitrary input chunks, AEAD protection with the
// per-direction sequence numbers, splitting outgoing data at the maximum
// fragment length, alerts, application data and KeyUpdate.
//
// Complete records are handled in place in the caller's input; only a
// partial record is copied into the connection's record buffer, and only a
// partial handshake message into its message buffer. Both are wiped and
// returned to their empty first storage as soon as they are complete, on
// error and when the connection is freed.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"

using namespace tls13;

namespace {

// The old storage has to be given up before setup points the buffer at the connection's own
// zero-length one, or the pointer to it would be lost.
void recv_reset(tls13_conn *c, tls13_buf *b) {
  tls13_buf_reset(b);
  tls13_buf_setup(b, c->empty, 0);
}

// XORs the 64-bit sequence number into the last eight bytes of the static IV. For seq 0x0102 the
// last byte is XORed with 02 and the one before it with 01. This needs a nonce of 8 to 16 bytes,
// which tls13_aead_make enforces.
void make_nonce(const tls13_direction_keys *d, uint8_t *nonce) {
  const tls13_aead *a = d->aead;
  const uint32_t n = a->alg->nonce_len;
  std::memcpy(nonce, a->static_iv, n);
  for (int i = 0; i < 8; ++i) nonce[n - 1 - i] ^= uint8_t(d->seq >> (8 * i));
}

// Protects plaintext at out+5 (already there, or copied from src) with the
// header at out; answers the fragment length, 0 when the AEAD fails.
size_t protect(tls13_direction_keys *e, uint8_t *rec, const uint8_t *src, size_t len, uint8_t type) {
  if (!e->aead) TLS13_FATAL(len, type);
  tls13_aead *a = e->aead;
  // The fragment is the content, one byte for the real type, and the tag: 100 bytes with a 16-byte
  // tag give 117. The header must carry this final length before encryption starts, because it is
  // authenticated as additional data.
  const size_t frag = len + 1 + a->alg->tag_len;
  rec[0] = kCtAppData;
  rec[1] = 3;
  rec[2] = 3;
  put_be(rec + 3, uint32_t(frag), 2);
  uint8_t nonce[16];
  make_nonce(e, nonce);
  // The counter moves on before the cipher runs, so even a failed attempt does not leave its nonce
  // to be used again under the same key.
  e->seq += 1;
  a->encrypt_init(a, nonce, rec, kRecordHeader);
  uint8_t *o = rec + kRecordHeader;
  size_t w = a->encrypt_update(a, o, src, len);
  // The real content type is encrypted behind the data; the outer header shows application data
  // for whatever is inside.
  w += a->encrypt_update(a, o + w, &type, 1);
  const size_t t = a->encrypt_final(a, o + w);
  tls13_wipe(nonce, sizeof nonce);
  if (w != len + 1 || t != a->alg->tag_len) return 0;
  return w + t;
}

// Appends a record header and a handshake header with both lengths zero. The caller then appends
// the message body, and writer_commit fills in the lengths once the size is known.
int writer_begin(tls13_msg_writer *w, uint8_t hs_type) {
  w->record_start = w->out->length;
  const uint8_t head[9] = {kCtHandshake, 3, 3, 0, 0, hs_type, 0, 0, 0};
  return tls13_buf_append(w->out, head, sizeof head);
}

// Fills the handshake length, then seals or finalises the record.
int writer_commit(tls13_msg_writer *w) {
  tls13_buf *b = w->out;
  const size_t s = w->record_start;
  // Includes the four-byte handshake header. A KeyUpdate has one byte of content, so body is 5 and
  // the handshake length written below is 1.
  const size_t body = b->length - s - kRecordHeader;
  put_be(b->base + s + kRecordHeader + 1, uint32_t(body - 4), 3);
  const size_t max = w->max_record ? w->max_record : kMaxPlainRecord;
  if (w->enc && w->enc->aead) {
    const uint8_t type = b->base[s];
    const size_t extra = 1 + w->enc->aead->alg->tag_len;
    // A message that fits one record is sealed in place. rec is taken only after the buffer has
    // grown, since growing may move the storage.
    if (body <= max) {
      if (int r = tls13_buf_grow(b, extra)) return r;
      uint8_t *rec = b->base + s;
      const size_t n = protect(w->enc, rec, rec + kRecordHeader, body, type);
      if (n != body + extra) TLS13_FATAL(n, body);
      b->length = s + kRecordHeader + n;
      return 0;
    }
    // Too long for one record: each fragment needs its own header and tag, which would overwrite
    // the following plaintext if done in place. The body is therefore copied out, the buffer
    // rewound to the record start, and the copy split. A body of 20000 with the default limit
    // becomes fragments of 16384 and 3616.
    auto *copy = static_cast<uint8_t *>(std::malloc(body));
    if (!copy) return TLS13_NO_MEMORY;
    std::memcpy(copy, b->base + s + kRecordHeader, body);
    tls13_wipe(b->base + s, b->length - s);
    b->length = s;
    const int r = tls13_write_protected_records(b, type, copy, body, w->enc, max);
    tls13_wipe(copy, body);
    std::free(copy);
    return r;
  }
  // Plaintext messages are not split, so one that exceeds a single record stops here.
  if (body > kMaxPlainRecord) TLS13_FATAL(body, 0);
  put_be(b->base + s + 3, uint32_t(body), 2);
  return 0;
}

// Gives the largest length a record header may announce. With no configured limit and an allowance
// of 45, a protected record may announce 16429 bytes and other types 16384. handle_record also
// passes the handshake type to get the limit without the allowance for decrypted content.
size_t record_limit(const tls13_conn *c, uint8_t type) {
  size_t limit = c->config->max_fragment_length ? c->config->max_fragment_length : kMaxPlainRecord;
  // Before a suite is chosen nothing protected can be read; a peer's early
  // type-23 record is then judged against the plain limit (and refused as
  // unexpected) instead of stopping the system.
  if (type == kCtAppData && c->suite) limit += tls13_record_allowance(c);
  return limit & 0xFFFF;
}

// Hands the complete handshake messages of one record to the dispatcher;
// a message that runs past the record waits in the message buffer.
int handshake_fragment(tls13_conn *c, tls13_buf *flight, const uint8_t *p, size_t n,
                       const tls13_hello_options *opts) {
  int r = TLS13_IN_PROGRESS;
  while (n > 0) {
    tls13_buf *m = &c->message;
    // n < 4 is tested before get_be, so the length bytes are read only when they are present. Once
    // bytes are waiting in the buffer, everything goes through it until that message is complete,
    // even if the record holds further whole messages.
    if (m->length > 0 || n < 4 || n < 4 + get_be(p + 1, 3)) {
      // Reassembly: the header first, then the body.
      size_t need = 4 - (m->length < 4 ? m->length : 4);
      // The header is already buffered, so this is what the body still lacks: with 10 bytes held
      // of a message whose length field says 20, need is 14.
      if (m->length >= 4) need = 4 + get_be(m->base + 1, 3) - m->length;
      if (m->length < 4) {
        const size_t take = n < need ? n : need;
        if ((r = tls13_buf_append(m, p, take))) break;
        p += take;
        n -= take;
        if (m->length < 4) return TLS13_IN_PROGRESS;
        // The buffer holds exactly the four header bytes at this point, so the whole body is still
        // to come.
        need = get_be(m->base + 1, 3);
      }
      const size_t take = n < need ? n : need;
      if ((r = tls13_buf_append(m, p, take))) break;
      p += take;
      n -= take;
      if (m->length < 4 + get_be(m->base + 1, 3)) {
        TLS13_MSG("handshake message continues: %d of %d", m->length, 4 + get_be(m->base + 1, 3));
        return TLS13_IN_PROGRESS;
      }
      // n == 0 tells the dispatcher that the message ended exactly at the record's end. The buffer
      // is reset only after the call, because the message is read straight from it.
      r = tls13_dispatch(c, flight, m->base[0], m->base, m->length, n == 0, opts);
      recv_reset(c, m);
    } else {
      const size_t len = 4 + get_be(p + 1, 3);
      r = tls13_dispatch(c, flight, p[0], p, len, len == n, opts);
      p += len;
      n -= len;
    }
    if (r != 0 && r != TLS13_IN_PROGRESS) break;
  }
  // A failed message must not leave a fragment behind that the next record would be appended to.
  if (r != 0 && r != TLS13_IN_PROGRESS) recv_reset(c, &c->message);
  return r;
}

int handle_record(tls13_conn *c, tls13_buf *plain, tls13_buf *flight, const uint8_t *hdr,
                  const uint8_t *body, size_t n, const tls13_hello_options *opts) {
  const uint8_t type = hdr[0];
  const bool post = c->state >= TLS13_ST_CONNECTED;
  if (type == kCtCcs) {
    if (post) return TLS13_HANDSHAKE_FAILURE;
    // Before the connection is up, a change_cipher_spec record with the single byte 1 is dropped
    // without effect; other contents are refused.
    return (n == 1 && body[0] == 1) ? TLS13_IN_PROGRESS : TLS13_ILLEGAL_PARAMETER;
  }
  const size_t mark = plain->length;
  const uint8_t *pt = body;
  size_t len = n;
  uint8_t inner = type;
  bool decrypted = false;
  if (c->dec.aead && type != kCtAlert) {
    if (type != kCtAppData) return TLS13_HANDSHAKE_FAILURE;
    // Plaintext is written behind the existing length, which moves forward only if the record
    // turns out to be application data. On the other paths discard wipes it, and the caller sees
    // no change in length.
    if (int r = tls13_buf_grow(plain, n + kRecordHeader)) return r;
    uint8_t nonce[16];
    make_nonce(&c->dec, nonce);
    uint8_t *o = plain->base + mark;
    const size_t got = c->dec.aead->decrypt(c->dec.aead, o, body, n, nonce, hdr, kRecordHeader);
    tls13_wipe(nonce, sizeof nonce);
    if (got == SIZE_MAX) return TLS13_BAD_RECORD_MAC;
    // Counts only records that passed authentication, keeping the counter in step with the peer's.
    c->dec.seq += 1;
    len = got;
    while (len > 0 && o[len - 1] == 0) --len;
    // Padding zeros follow the type byte. The bytes 68 69 17 00 00 shrink to three, giving type 23
    // and two bytes of content. A record of zeros alone has no type and is refused.
    if (len == 0) {
      tls13_wipe(o, got);
      return TLS13_UNEXPECTED_MESSAGE;
    }
    inner = o[--len];
    tls13_wipe(o + len, got - len);
    if (len > record_limit(c, kCtHandshake)) {
      // The header's allowance covers the AEAD's overhead, not more
      // plaintext: a record whose content passes the limit is refused.
      tls13_wipe(o, len);
      return TLS13_RECORD_OVERFLOW;
    }
    pt = o;
    decrypted = true;
  }
  auto discard = [&] {
    if (decrypted) tls13_wipe(plain->base + mark, len);
    plain->length = mark;
  };
  int r;
  // Messages split over records may not be interleaved with other content, so a different type
  // arriving while a partial message waits is an error.
  if (inner == kCtHandshake || c->message.length > 0) {
    r = inner == kCtHandshake ? handshake_fragment(c, flight, pt, len, opts) : TLS13_DECODE_ERROR;
    discard();
    return r;
  }
  if (inner == kCtAlert) {
    if (len != 2) {
      discard();
      return TLS13_DECODE_ERROR;
    }
    // Copied first, because discard wipes the plaintext that pt may point to.
    const uint8_t desc = pt[1];
    discard();
    // The level byte received is not used: each alert is recorded as fatal, drops the stored
    // session and returns the state to the start.
    c->alert_level = 2;
    c->alert_desc = desc;
    tls13_port_drop_session(c);
    c->state = TLS13_ST_START;
    return TLS13_PEER_ALERT + desc;
  }
  if (inner == kCtAppData && post && decrypted) {
    plain->length = mark + len;
    return 0;
  }
  discard();
  return TLS13_UNEXPECTED_MESSAGE;
}

}  // namespace

// Leaves secret, epoch and seq alone. tls13_install_secret depends on that, as it has already put
// the new secret in place when it calls this.
void tls13_direction_release(tls13_direction_keys *d) {
  if (d->aead) {
    const uint32_t size = d->aead->alg->ctx_size;
    d->aead->dispose(d->aead);
    tls13_wipe(d->aead, size);
    std::free(d->aead);
    d->aead = nullptr;
  }
}

void tls13_writer_setup(tls13_msg_writer *w, tls13_conn *c, tls13_buf *out) {
  *w = {out, &c->enc, uint32_t(kRecordHeader), c->config->max_fragment_length, writer_begin,
        writer_commit, c, out->length};
}

// Splits src into records of at most max bytes, with 0 meaning the default. An empty src writes
// nothing and succeeds. src must lie outside b, since headers and tags would overwrite it. On
// failure the records already finished stay in b.
int tls13_write_protected_records(tls13_buf *b, uint8_t type, const uint8_t *src, size_t len,
                                  tls13_direction_keys *e, size_t max) {
  if (!b || !e || (!src && len)) return TLS13_BAD_CONFIG;
  if (!e->aead) return TLS13_BAD_CONFIG;
  if (max == 0) max = kMaxPlainRecord;
  const size_t extra = 1 + e->aead->alg->tag_len;
  while (len > 0) {
    const size_t chunk = len < max ? len : max;
    if (int r = tls13_buf_grow(b, kRecordHeader + chunk + extra)) return r;
    uint8_t *rec = b->base + b->length;
    const size_t n = protect(e, rec, src, chunk, type);
    if (n == 0) return TLS13_NO_MEMORY;
    b->length += kRecordHeader + n;
    src += chunk;
    len -= chunk;
  }
  return 0;
}

int tls13_read_one_record(tls13_conn *c, tls13_buf *plain, tls13_buf *flight, const uint8_t *in,
                          size_t avail, size_t *consumed, const tls13_hello_options *opts) {
  *consumed = 0;
  tls13_buf *rb = &c->record;
  // Fast path for input that starts at a record boundary. If the record is not complete, nothing
  // has been consumed yet and the buffered path below starts it afresh.
  if (rb->length == 0 && avail >= kRecordHeader) {
    const size_t len = get_be(in + 3, 2);
    const size_t limit = record_limit(c, in[0]);
    if (len > limit) {
      TLS13_MSG("record of %d bytes over the limit %d", len, limit);
      return TLS13_RECORD_OVERFLOW;
    }
    if (avail >= kRecordHeader + len) {
      *consumed = kRecordHeader + len;
      return handle_record(c, plain, flight, in, in + kRecordHeader, len, opts);
    }
  }
  size_t used = 0;
  // Collects the header first so the length can be checked before any body is stored. A record of
  // 105 bytes arriving as 3, 50 and 52 leaves 3, then 53 bytes in the buffer, and is handled on
  // the third call.
  if (rb->length < kRecordHeader) {
    const size_t take = avail < kRecordHeader - rb->length ? avail : kRecordHeader - rb->length;
    if (int r = tls13_buf_append(rb, in, take)) return r;
    used = take;
    *consumed = used;
    if (rb->length < kRecordHeader) return TLS13_IN_PROGRESS;
    const size_t len = get_be(rb->base + 3, 2);
    const size_t limit = record_limit(c, rb->base[0]);
    if (len > limit) {
      TLS13_MSG("record of %d bytes over the limit %d", len, limit);
      recv_reset(c, rb);
      return TLS13_RECORD_OVERFLOW;
    }
  }
  const size_t total = kRecordHeader + get_be(rb->base + 3, 2);
  const size_t need = total - rb->length;
  const size_t take = avail - used < need ? avail - used : need;
  if (int r = tls13_buf_append(rb, in + used, take)) return r;
  used += take;
  *consumed = used;
  if (rb->length < total) return TLS13_IN_PROGRESS;
  const int r = handle_record(c, plain, flight, rb->base, rb->base + kRecordHeader,
                              total - kRecordHeader, opts);
  // The body handed to handle_record lies in this buffer, so it can be released only afterwards,
  // whatever the result was.
  recv_reset(c, rb);
  return r;
}

int tls13_write_key_update(tls13_conn *c, tls13_buf *out, uint8_t request) {
  const size_t entry = out->length;
  tls13_msg_writer w;
  tls13_writer_setup(&w, c, out);
  int r = w.begin(&w, kHsKeyUpdate);
  if (!r) r = tls13_buf_append(out, &request, 1);
  if (!r) r = w.commit(&w);
  // The message must be sealed under the old key, since the peer switches only after reading it.
  // If switching fails, the sealed message is taken back out of the buffer.
  if (!r) r = tls13_next_secret(c, &c->enc);
  if (r) {
    tls13_wipe(out->base + entry, out->length - entry);
    out->length = entry;
  }
  return r;
}

int tls13_handle_key_update(tls13_conn *c, const uint8_t *msg, size_t len) {
  if (len != 5) return TLS13_DECODE_ERROR;
  if (msg[4] > 1) return TLS13_ILLEGAL_PARAMETER;
  // Records after this message use the peer's new key, so the receive side switches at once. The
  // answer to a request is only flagged and goes out with the next tls13_write_data.
  if (int r = tls13_next_secret(c, &c->dec)) return r;
  if (msg[4] == 1) {
    if (c->config->export_traffic_secret) return TLS13_UNEXPECTED_MESSAGE;
    c->flags |= TLS13_F_KEY_UPDATE_NEEDED;
  }
  return 0;
}

extern "C" {

int tls13_read_records(tls13_conn *c, tls13_buf *out, const uint8_t *in, size_t *in_len) {
  if (!c || !out || !in_len) TLS13_FATAL(0, 0);
  if (c->state < 12) TLS13_FATAL(c->state, 0);
  const size_t start = out->length;
  size_t done = 0;
  int r = 0;
  // Stops once a record has yielded data, so one call returns the content of at most one
  // application record. in_len comes back as the bytes used, and the caller passes the rest again.
  // Empty application records do not end the loop.
  while (done < *in_len && out->length == start) {
    size_t used = 0;
    r = tls13_read_one_record(c, out, out, in + done, *in_len - done, &used, nullptr);
    done += used;
    if (r == TLS13_IN_PROGRESS) r = 0;
    if (r) break;
    if (used == 0) break;
  }
  *in_len = done;
  return r;
}

int tls13_write_data(tls13_conn *c, tls13_buf *out, const uint8_t *data, size_t len) {
  if (!c || !out || !c->enc.aead) TLS13_FATAL(0, 0);
  // After 2^24 records under one key a KeyUpdate is sent ahead of the data; installing the new
  // secret sets the counter back to 0.
  if (c->enc.seq >= (uint64_t(1) << 24)) c->flags |= TLS13_F_KEY_UPDATE_NEEDED;
  if (c->flags & TLS13_F_KEY_UPDATE_NEEDED) {
    const uint8_t req = (c->flags & TLS13_F_KEY_UPDATE_REQUEST) ? 1 : 0;
    if (int r = tls13_write_key_update(c, out, req)) return r;
    // Cleared only once the update has been written, so a failed one is tried again on the next
    // call.
    c->flags &= ~(TLS13_F_KEY_UPDATE_NEEDED | TLS13_F_KEY_UPDATE_REQUEST);
  }
  return tls13_write_protected_records(out, kCtAppData, data, len, &c->enc,
                                       c->config->max_fragment_length);
}

int tls13_write_alert(tls13_conn *c, tls13_buf *out, uint8_t level, uint8_t description) {
  if (!c || !out) TLS13_FATAL(0, 0);
  c->alert_level = level;
  c->alert_desc = description;
  const uint8_t body[2] = {level, description};
  if (c->enc.aead && c->state > TLS13_ST_WAIT_FINISHED)
    return tls13_write_protected_records(out, kCtAlert, body, 2, &c->enc, 0);
  const uint8_t rec[7] = {kCtAlert, 3, 3, 0, 2, level, description};
  return tls13_buf_append(out, rec, sizeof rec);
}

// Tells of a partly received record only; a partial handshake message in the message buffer does
// not count. A null connection gives 0.
int tls13_record_pending(const tls13_conn *c) { return c && c->record.length > 0; }

uint8_t tls13_record_allowance(const tls13_conn *c) {
  if (!c || !c->suite) TLS13_FATAL(0, 0);
  // A 32-byte digest gives 32 + 5 + 8 = 45, or 37 for suite 0x1303; a 48-byte digest gives 61. The
  // sum must fit the one-byte return value.
  const uint32_t a = c->suite->hash->digest_size + 5 + (c->suite->id == 0x1303 ? 0 : 8);
  if (a >= 256) TLS13_FATAL(a, 0);
  return uint8_t(a);
}

}  // extern "C"
