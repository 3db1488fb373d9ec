// Pre-shared keys: external keys from the PSK table, or the resumption key
// of a stored ticket; the server's choice among them; NewSessionTicket and
// the ticket blob handed to the port.
//
// The PSK table comes from a flash file: it is read against its length, and
// an entry that runs past the end makes the ClientHello fail with 515
// instead of reading beyond the table.
//
// Ticket blob: u64 time received (ms), u16 group, u16 suite, u24 L, the
// NewSessionTicket body (L bytes, lifetime possibly lowered), u16 S, the
// resumption PSK (S bytes). All big-endian.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"

using namespace tls13;

namespace {

constexpr uint32_t kMaxTicketLifetimeS = 604800;
constexpr size_t kTicketStack = 512;
constexpr size_t kBlobHead = 15;
static_assert(sizeof(tls13_psk_table) == 4, "the PSK table head is two u16 fields");

uint64_t now_ms(tls13_conn *c) { return c->config->clock_ms->op(c->config->clock_ms); }

bool suite_configured(const tls13_conn *c, uint16_t id, const tls13_suite **out) {
  for (size_t i = 0; c->config->suites[i]; ++i)
    if (c->config->suites[i]->id == id) {
      *out = c->config->suites[i];
      return true;
    }
  return false;
}

const tls13_group *group_configured(const tls13_conn *c, uint16_t id) {
  for (size_t i = 0; c->config->groups[i]; ++i)
    if (c->config->groups[i]->id == id) return c->config->groups[i];
  return nullptr;
}

int external_psks(tls13_conn *c, tls13_psk_offer *offer) {
  const tls13_config *cfg = c->config;
  if (cfg->psk_table_len < sizeof(tls13_psk_table)) return TLS13_BAD_CONFIG;
  const uint32_t n = uint32_t(cfg->psk_table->count[0]) << 8 | cfg->psk_table->count[1];
  Reader rd{reinterpret_cast<const uint8_t *>(cfg->psk_table) + sizeof(tls13_psk_table),
            cfg->psk_table_len - sizeof(tls13_psk_table)};
  for (uint32_t i = 0; i < n; ++i) {
    Reader id = rd.vec(2);
    Reader key = rd.vec(2);
    if (!rd.ok) {
      TLS13_MSG("PSK table: entry %d runs past the table's %d bytes", i, cfg->psk_table_len);
      return TLS13_BAD_CONFIG;
    }
    if (offer->count < kMaxPsks) {
      offer->identity[offer->count] = {id.p, id.n};
      offer->key[offer->count] = {key.p, key.n};
      offer->age[offer->count] = 0;
      offer->count++;
    }
  }
  return 0;
}

// 0 with the ticket offered, or the reason it is not (the ClientHello then
// goes out without it).
int ticket_psk(tls13_conn *c, tls13_bytes blob, tls13_psk_offer *offer) {
  Reader rd{blob.ptr, blob.len};
  const uint64_t received = uint64_t(rd.be(4)) << 32 | rd.be(4);
  const uint16_t gid = uint16_t(rd.be(2));
  const uint16_t sid = uint16_t(rd.be(2));
  Reader body = rd.vec(3);
  Reader psk = rd.vec(2);
  if (!rd.ok) return TLS13_BAD_CONFIG;
  const uint32_t lifetime = body.be(4);
  const uint32_t age_add = body.be(4);
  body.vec(1);
  Reader ticket = body.vec(2);
  if (!body.ok || ticket.n == 0 || psk.n > TLS13_MAX_DIGEST) return TLS13_BAD_CONFIG;
  const tls13_suite *suite = nullptr;
  const tls13_group *group = group_configured(c, gid);
  if (!group || !suite_configured(c, sid, &suite)) return TLS13_BAD_CONFIG;
  if (psk.n != suite->hash->digest_size) return TLS13_BAD_CONFIG;
  const uint64_t now = now_ms(c);
  if (lifetime > kMaxTicketLifetimeS || received + uint64_t(lifetime) * 1000 < now) {
    TLS13_MSG("stored ticket expired: lifetime %d s", lifetime);
    tls13_port_drop_session(c);
    return TLS13_BAD_CONFIG;
  }
  offer->identity[0] = {ticket.p, ticket.n};
  offer->key[0] = {psk.p, psk.n};
  offer->age[0] = uint32_t(now - received) + age_add;
  offer->count = 1;
  offer->ticket = 1;
  if (!c->group) c->group = group;
  c->suite = suite;
  return 0;
}

}  // namespace

int tls13_psk_setup(tls13_conn *c, const tls13_hello_options *opts, tls13_psk_offer *offer) {
  *offer = {};
  if (c->config->psk_table) return external_psks(c, offer);
  if (opts && opts->session_ticket.ptr && opts->session_ticket.len) {
    if (ticket_psk(c, opts->session_ticket, offer) != 0) *offer = {};
  }
  return 0;
}

void tls13_release_extra_schedules(tls13_conn *c) {
  for (uint16_t i = 0; i < c->extra_count; ++i) {
    tls13_schedule_free(c->extra[i]);
    c->extra[i] = nullptr;
  }
  c->extra_count = 0;
}

int tls13_psk_accept(tls13_conn *c, uint16_t index) {
  if (!(c->hs_flags & 1) || index >= c->psk_count) return TLS13_ILLEGAL_PARAMETER;
  if (index > 0) {
    if (index - 1 >= c->extra_count) return TLS13_ILLEGAL_PARAMETER;
    tls13_schedule *chosen = c->extra[index - 1];
    c->extra[index - 1] = c->schedule;
    c->schedule = chosen;
  }
  c->flags |= TLS13_F_PSK_ACCEPTED;
  tls13_release_extra_schedules(c);
  return 0;
}

int tls13_handle_new_session_ticket(tls13_conn *c, const uint8_t *msg, size_t len) {
  tls13_config *cfg = c->config;
  Reader rd{msg + 4, len - 4};
  const uint32_t lifetime = rd.be(4);
  rd.be(4);
  Reader nonce = rd.vec(1);
  Reader ticket = rd.vec(2);
  if (rd.ok && ticket.n == 0) {
    TLS13_MSG("NewSessionTicket with an empty ticket");
    return TLS13_DECODE_ERROR;
  }
  Reader ex = rd.vec(2);
  if (!rd.ok || rd.n) return TLS13_DECODE_ERROR;
  uint64_t seen = 0;
  while (ex.n) {
    const uint16_t type = uint16_t(ex.be(2));
    Reader d = ex.vec(2);
    if (!ex.ok) return TLS13_DECODE_ERROR;
    if (int r = tls13_check_extension(c, kHsNewSessionTicket, type, &seen, d.p, d.n)) return r;
    if (type == 42) {
      d.be(4);  // max_early_data_size: no early data is sent
      if (!d.ok || d.n) return TLS13_DECODE_ERROR;
    }
  }
  if (!cfg->store_ticket || lifetime == 0 || cfg->psk_table) return 0;

  const size_t body_len = len - 4;
  const size_t d = c->suite->hash->digest_size;
  const size_t total = kBlobHead + body_len + 2 + d;
  uint8_t small[kTicketStack];
  tls13_buf blob;
  tls13_buf_setup(&blob, small, sizeof small);
  int r = tls13_buf_grow(&blob, total);
  if (!r) {
    uint8_t *p = blob.base;
    const uint64_t now = now_ms(c);
    put_be(p, uint32_t(now >> 32), 4);
    put_be(p + 4, uint32_t(now), 4);
    // A handshake without key exchange has no group: the first configured
    // one stands in, so that the blob still decodes.
    put_be(p + 8, c->group ? c->group->id : cfg->groups[0]->id, 2);
    put_be(p + 10, c->suite->id, 2);
    put_be(p + 12, uint32_t(body_len), 3);
    std::memcpy(p + kBlobHead, msg + 4, body_len);
    if (cfg->ticket_lifetime_limit && cfg->ticket_lifetime_limit < lifetime)
      put_be(p + kBlobHead, cfg->ticket_lifetime_limit, 4);
    put_be(p + kBlobHead + body_len, uint32_t(d), 2);
    r = tls13_resumption_secret(c->schedule, p + kBlobHead + body_len + 2, {nonce.p, nonce.n});
    blob.length = total;
    if (!r) r = cfg->store_ticket->op(cfg->store_ticket, c, blob.base, total);
  }
  tls13_buf_wipe_free(&blob);
  return r;
}
