// The connection object, its public operations and the client handshake
// state machine: ClientHello -> ServerHello (or HelloRetryRequest and a
// second ClientHello) -> EncryptedExtensions -> [CertificateRequest] ->
// Certificate -> CertificateVerify -> Finished -> the client's last flight.
//
// A failing handshake step leaves nothing of this call in the output but
// the fatal alert it answers with; a received alert puts the state back to
// start. The port destroys a connection after any error.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"

using namespace tls13;

namespace {

// Drives a client connection from its first ClientHello to the application keys.
// tls13_drive_handshake writes the hello or feeds input record by record, and tls13_dispatch
// checks each message against the current state before passing it to a handler. A handler returns
// TLS13_IN_PROGRESS to go on, 0 when the handshake is complete, or an error, which the driver
// turns into an alert where one is due. Handlers share the connection's schedule, so the order of
// transcript updates and secret derivations is part of the protocol.
constexpr size_t kScratch = 256;

int handle_server_hello(tls13_conn *c, tls13_buf *flight, const uint8_t *msg, size_t len,
                        const tls13_hello_options *opts) {
  tls13_server_hello sh;
  if (int r = tls13_parse_server_hello(c, &sh, msg, len)) return r;
  // The server must echo the session id exactly. Comparing lengths first keeps the byte compare
  // within both buffers.
  if (sh.session_id.len != c->session_id_len ||
      !tls13_equal_ct(sh.session_id.ptr, c->session_id, c->session_id_len))
    return TLS13_ILLEGAL_PARAMETER;
  tls13_schedule *s = c->schedule;
  if (sh.is_hrr) {
    if (c->state == TLS13_ST_WAIT_SH2) return TLS13_UNEXPECTED_MESSAGE;  // one retry at most
    tls13_release_extra_schedules(c);
    if (int r = tls13_schedule_narrow(s, c->suite, 0)) return r;
    // With no output and no peer share, this just discards the key pair made for the first hello.
    if (c->selected_keys) c->selected_keys->complete(&c->selected_keys, 1, nullptr, {});
    if (sh.has_share) {
      for (size_t i = 0; c->config->groups[i]; ++i)
        if (c->config->groups[i]->id == sh.share_group) c->group = c->config->groups[i];
    }
    // TLS 1.3 replaces the first ClientHello with a synthetic message holding its hash. This has
    // to happen before the retry request is added, or the two sides' transcripts differ.
    tls13_transcript_message_hash(s);
    tls13_transcript_update(s, msg, len);
    tls13_msg_writer w;
    tls13_writer_setup(&w, c, flight);
    const int r = tls13_write_client_hello(c, &w, opts, sh.cookie);
    if (r != TLS13_IN_PROGRESS) return r;
    c->state = TLS13_ST_WAIT_SH2;
    return TLS13_IN_PROGRESS;
  }
  const bool psk_refused = (c->hs_flags & 1) && !(c->flags & TLS13_F_PSK_ACCEPTED);
  tls13_release_extra_schedules(c);
  s = c->schedule;
  if (int r = tls13_schedule_narrow(s, c->suite, psk_refused)) return r;
  tls13_block shared{};
  // Without a share the secret stays empty and the schedule advances with no input.
  if (sh.has_share) {
    if (!c->selected_keys) return TLS13_ILLEGAL_PARAMETER;
    if (int r = c->selected_keys->complete(&c->selected_keys, 1, &shared, sh.share)) return r;
  }
  // The handshake traffic secrets cover ClientHello and ServerHello, so this message is hashed
  // before they are derived below.
  tls13_transcript_update(s, msg, len);
  int r = tls13_schedule_advance(s, shared.ptr ? tls13_bytes{shared.ptr, shared.len} : tls13_bytes{});
  // The shared secret is wiped and freed before r is looked at, so a failed advance does not leave
  // it in memory.
  if (shared.ptr) {
    tls13_wipe(shared.ptr, shared.len);
    std::free(shared.ptr);
  }
  // Direction 0 is what the client receives and 1 what it sends; level 2 goes with the handshake
  // secrets and 3 with the application secrets.
  if (!r) r = tls13_install_secret(c, 0, "s hs traffic", 2, 0);
  if (!r) r = tls13_install_secret(c, 1, "c hs traffic", 2, 0);
  if (r) return r;
  c->state = TLS13_ST_WAIT_EE;
  return TLS13_IN_PROGRESS;
}

int handle_finished(tls13_conn *c, tls13_buf *flight, const uint8_t *msg, size_t len) {
  tls13_schedule *s = c->schedule;
  const size_t d = tls13_schedule_hash_kind(s)->digest_size;
  // The body is exactly one digest: with SHA-256 the message must be 36 bytes long.
  if (len != d + 4) return TLS13_DECODE_ERROR;
  uint8_t expect[TLS13_MAX_DIGEST];
  // Uses the server's handshake secret, which the install of "s ap traffic" below replaces, so the
  // check has to come first.
  int r = tls13_verify_data(expect, s, c->dec.secret);
  if (r) return r;
  const bool match = tls13_equal_ct(expect, msg + 4, d);
  tls13_wipe(expect, sizeof expect);
  if (!match) {
    TLS13_MSG("server Finished does not verify");
    return TLS13_DECRYPT_ERROR;
  }
  tls13_transcript_update(s, msg, len);
  uint8_t client_ap[TLS13_MAX_DIGEST];
  r = tls13_schedule_advance(s, {});
  if (!r) r = tls13_install_secret(c, 0, "s ap traffic", 3, 0);
  // Derived now, while the transcript ends at the server's Finished, but kept aside: the client's
  // last flight still goes out under its handshake secret.
  if (!r) r = tls13_derive_secret(s, client_ap, "c ap traffic");
  tls13_msg_writer w;
  tls13_writer_setup(&w, c, flight);
  if (!r && c->cert_requested) {
    r = tls13_send_client_auth(c, &w);
    c->cert_requested = 0;
  }
  if (!r && (c->flags & TLS13_F_SEND_CCS)) {
    // The compatibility change_cipher_spec goes before the protected flight.
    static constexpr uint8_t kCcs[6] = {kCtCcs, 3, 3, 0, 1, 1};
    r = tls13_buf_append(flight, kCcs, sizeof kCcs);
    c->flags &= ~TLS13_F_SEND_CCS;
  }
  if (!r) r = w.begin(&w, kHsFinished);
  const size_t msg_start = w.record_start + kRecordHeader;
  // Reserving may move the buffer, so the next line computes the address from base again instead
  // of keeping a pointer.
  if (!r) r = buf_reserve(flight, d);
  if (!r) r = tls13_verify_data(flight->base + msg_start + 4, s, c->enc.secret);
  if (!r) {
    put_be(flight->base + msg_start + 1, uint32_t(d), 3);
    // The client's Finished joins the transcript too, since the resumption secret of TLS 1.3
    // covers it.
    tls13_transcript_update(s, flight->base + msg_start, d + 4);
    r = w.commit(&w);
  }
  if (!r) {
    // Only after the Finished is committed may the sending side switch. The secret is put in place
    // by hand, and the null label goes with a secret that is already there.
    std::memcpy(c->enc.secret, client_ap, d);
    r = tls13_install_secret(c, 1, nullptr, 3, 0);
  }
  tls13_wipe(client_ap, sizeof client_ap);
  if (r) return r;
  c->state = TLS13_ST_CONNECTED;
  c->sent_ext = 0;
  return 0;
}

}  // namespace

int tls13_dispatch(tls13_conn *c, tls13_buf *flight, uint8_t type, const uint8_t *msg, size_t len,
                   int ends_record, const tls13_hello_options *opts) {
  TLS13_MSG("handshake message type %d length %d state %d", type, len, c->state);
  const uint32_t st = c->state;
  int r;
  switch (st) {
    case TLS13_ST_WAIT_SH:
    case TLS13_ST_WAIT_SH2:
      // ServerHello must end its record because the keys change right after it; bytes behind it
      // would belong to the old keys. The server's Finished below has the same rule.
      if (type != kHsServerHello || !ends_record) return TLS13_UNEXPECTED_MESSAGE;
      r = handle_server_hello(c, flight, msg, len, opts);
      return r;
    case TLS13_ST_WAIT_EE:
      if (type != kHsEncryptedExtensions) return TLS13_UNEXPECTED_MESSAGE;
      r = tls13_handle_encrypted_extensions(c, msg, len);
      if (r == TLS13_IN_PROGRESS)
        c->state = (c->flags & TLS13_F_PSK_ACCEPTED) ? TLS13_ST_WAIT_FINISHED : TLS13_ST_WAIT_CERT_CR;
      return r;
    case TLS13_ST_WAIT_CERT_CR:
    case TLS13_ST_WAIT_CERT:
      // A request is accepted once, directly after EncryptedExtensions. It moves the state to
      // TLS13_ST_WAIT_CERT, where a second one fails as an unexpected message.
      if (type == kHsCertificateRequest && st == TLS13_ST_WAIT_CERT_CR) {
        r = tls13_handle_certificate_request(c, msg, len);
        if (r == TLS13_IN_PROGRESS) c->state = TLS13_ST_WAIT_CERT;
        return r;
      }
      if (type != kHsCertificate) return TLS13_UNEXPECTED_MESSAGE;
      r = tls13_handle_certificate(c, msg, len);
      if (r == TLS13_IN_PROGRESS) c->state = TLS13_ST_WAIT_CV;
      return r;
    case TLS13_ST_WAIT_CV:
      if (type != kHsCertificateVerify) return TLS13_UNEXPECTED_MESSAGE;
      r = tls13_handle_certificate_verify(c, msg, len);
      if (r == TLS13_IN_PROGRESS) c->state = TLS13_ST_WAIT_FINISHED;
      return r;
    case TLS13_ST_WAIT_FINISHED:
      if (type != kHsFinished || !ends_record) return TLS13_UNEXPECTED_MESSAGE;
      return handle_finished(c, flight, msg, len);
    case TLS13_ST_CONNECTED:
      if (type == kHsNewSessionTicket) return tls13_handle_new_session_ticket(c, msg, len);
      if (type == kHsKeyUpdate) return tls13_handle_key_update(c, msg, len);
      return TLS13_UNEXPECTED_MESSAGE;
    default:
      TLS13_MSG("handshake message type %d ignored in state %d", type, st);
      return 0;
  }
}

extern "C" {

tls13_conn *tls13_conn_create(tls13_config *cfg, int server) {
  if (!cfg || !cfg->clock_ms) TLS13_FATAL(0, 0);
  auto *c = static_cast<tls13_conn *>(std::calloc(1, sizeof(tls13_conn)));
  if (!c) return nullptr;
  c->config = cfg;
  // No storage yet, but base must not be null, or the first append would fail instead of
  // allocating.
  tls13_buf_setup(&c->record, c->empty, 0);
  tls13_buf_setup(&c->message, c->empty, 0);
  // This writes to the caller's configuration, so the setting also holds for later connections
  // made from it.
  if (cfg->max_fragment_length == 0 && !cfg->max_fragment_length_disabled)
    cfg->max_fragment_length_disabled = 1;
  if (cfg->flags & compat_ccs) c->flags |= TLS13_F_SEND_CCS;
  c->sent_ext = uint64_t(1) << 44;  // cookie: answered only by a retry request
  if (server) {
    c->flags |= TLS13_F_SERVER;
    c->state = TLS13_ST_SERVER_START;
  } else {
    void (*rnd)(uint8_t *, size_t) = cfg->fill_random ? cfg->fill_random : tls13_fill_random;
    rnd(c->client_random, 32);
    rnd(c->session_id, 32);
    c->session_id_len = 32;
    size_t n = 0;
    while (cfg->groups && cfg->groups[n]) ++n;
    c->group_count = n;
    // Asks for at least one slot, because calloc may return null for a zero count and that would
    // look like lack of memory.
    c->group_keys = static_cast<tls13_group_keys **>(std::calloc(n ? n : 1, sizeof(void *)));
    if (!c->group_keys) {
      std::free(c);
      return nullptr;
    }
  }
  // Counted once nothing can fail any more, so each +1 is matched by the -1 in tls13_conn_destroy.
  if (cfg->count_connections) cfg->count_connections->op(cfg->count_connections, +1);
  return c;
}

void tls13_conn_destroy(tls13_conn *c) {
  if (!c) return;
  tls13_buf_reset(&c->record);
  tls13_buf_reset(&c->message);
  tls13_schedule_free(c->schedule);
  tls13_release_extra_schedules(c);
  tls13_direction_release(&c->dec);
  tls13_direction_release(&c->enc);
  std::free(c->server_name);
  std::free(c->protocol);
  // A server connection never gets these allocations in tls13_conn_create.
  if (!(c->flags & TLS13_F_SERVER)) {
    tls13_release_group_keys(c);
    std::free(c->group_keys);
    std::free(c->cr_context);
  }
  if (c->verifier) c->verifier(c->verifier_ctx, 0, nullptr, 0, nullptr, 0);
  // Saved first, because the wipe clears c->config and the counter is still needed after the free.
  tls13_config *cfg = c->config;
  tls13_wipe(c, sizeof *c);
  std::free(c);
  if (cfg->count_connections) cfg->count_connections->op(cfg->count_connections, -1);
}

tls13_config *tls13_conn_config(tls13_conn *c) { return c ? c->config : nullptr; }
tls13_bytes tls13_conn_client_random(tls13_conn *c) { return {c->client_random, 32}; }

int tls13_set_sni_name(tls13_conn *c, const char *name, size_t len) {
  // The old name goes first, so name must not point at the stored copy, and a failed allocation
  // leaves no name set. A len of 0 means that name is null-terminated.
  std::free(c->server_name);
  c->server_name = nullptr;
  if (!name) return 0;
  if (len == 0) len = std::strlen(name);
  c->server_name = static_cast<char *>(std::malloc(len + 1));
  if (!c->server_name) return TLS13_NO_MEMORY;
  std::memcpy(c->server_name, name, len);
  c->server_name[len] = 0;
  return 0;
}

// Relies on the numeric order of the states: one placed above TLS13_ST_CONNECTED counts as
// established.
int tls13_is_established(const tls13_conn *c) { return c->state >= TLS13_ST_CONNECTED; }
int tls13_is_idle(const tls13_conn *c) { return c->state == TLS13_ST_START; }
int tls13_used_psk(const tls13_conn *c) { return (c->flags & TLS13_F_PSK_ACCEPTED) != 0; }
void tls13_restart(tls13_conn *c) { c->state = TLS13_ST_START; }
uint32_t tls13_conn_state(const tls13_conn *c) { return c->state; }
uint8_t tls13_last_alert_level(const tls13_conn *c) { return c->alert_level; }
uint8_t tls13_last_alert_description(const tls13_conn *c) { return c->alert_desc; }
void tls13_set_last_alert_level(tls13_conn *c, uint8_t v) { c->alert_level = v; }
void tls13_set_last_alert_description(tls13_conn *c, uint8_t v) { c->alert_desc = v; }

int tls13_drive_handshake(tls13_conn *c, tls13_buf *out, const uint8_t *in, size_t *in_len,
                          const tls13_hello_options *opts) {
  if (!c || !out || c->state >= TLS13_ST_CONNECTED) TLS13_FATAL(c ? c->state : 0, 0);
  // Marks where this call's output begins, so that a failure removes only its own bytes and keeps
  // what the caller had queued.
  const size_t entry = out->length;
  int r;
  size_t done = 0;
  if (c->state == TLS13_ST_START) {
    if ((in_len && *in_len) || !c->config->groups || !c->config->groups[0]) TLS13_FATAL(0, 0);
    tls13_msg_writer w;
    tls13_writer_setup(&w, c, out);
    r = tls13_write_client_hello(c, &w, opts, {});
    if (r == TLS13_IN_PROGRESS) c->state = TLS13_ST_WAIT_SH;
  } else {
    if (!in_len) TLS13_FATAL(c->state, 1);
    uint8_t small[kScratch];
    tls13_buf plain;
    tls13_buf_setup(&plain, small, sizeof small);
    r = TLS13_IN_PROGRESS;
    // Stops at the record that completes the handshake. If the server's Finished ends at byte 550
    // of 600, *in_len comes back as 550 and the other 50 remain for the caller.
    while (r == TLS13_IN_PROGRESS && done < *in_len) {
      size_t used = 0;
      r = tls13_read_one_record(c, &plain, out, in + done, *in_len - done, &used, opts);
      done += used;
      TLS13_MSG("handshake record: %d bytes consumed, result %d", used, r);
      if (plain.length) TLS13_FATAL(plain.length, c->state);
      // Nothing consumed means no progress is possible with this input; without the break the loop
      // would spin.
      if (used == 0) break;
    }
    tls13_buf_wipe_free(&plain);
  }
  if (r != 0 && r != TLS13_IN_PROGRESS) {
    tls13_wipe(out->base + entry, out->length - entry);
    out->length = entry;
    // Codes below TLS13_PEER_ALERT are alert descriptions and are sent as they are. Those from
    // there up to TLS13_MISSING_ARG produce no alert, so a received alert is not answered with
    // another.
    if (r < TLS13_PEER_ALERT || r >= TLS13_MISSING_ARG) {
      // A callback's own negative failure is reported as internal_error.
      const uint8_t desc = (r > 0 && r < TLS13_PEER_ALERT) ? uint8_t(r) : uint8_t(TLS13_INTERNAL_ERROR);
      // If the alert cannot be written, the output is cut back again, so no partial record is left
      // in it.
      if (tls13_write_alert(c, out, 2, desc) != 0) out->length = entry;
    }
  }
  if (in_len) *in_len = done;
  return r;
}

}  // extern "C"
