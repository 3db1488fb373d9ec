// Pre-shared keys and tickets: external keys from the PSK table (read
// against its length), the server's choice among them, and tickets: what
// is stored, what is offered again and when a ticket is not offered.
#include <gtest/gtest.h>

#include "scripted_server.h"

using namespace t13;

namespace {

Bytes psk_table(const std::vector<std::pair<std::string, Bytes>> &entries) {
  Bytes t{0, 0};
  put16(t, uint32_t(entries.size()));
  for (const auto &[id, key] : entries) {
    put16(t, uint32_t(id.size()));
    t.insert(t.end(), id.begin(), id.end());
    put16(t, uint32_t(key.size()));
    t += key;
  }
  return t;
}

// Identities and obfuscated ages of a ClientHello's pre_shared_key.
std::vector<std::pair<Bytes, uint32_t>> offered(const ParsedHello &h) {
  std::vector<std::pair<Bytes, uint32_t>> ids;
  auto it = h.exts.find(41);
  if (it == h.exts.end()) return ids;
  tls13::Reader rd{it->second.data(), it->second.size()};
  tls13::Reader list = rd.vec(2);
  while (list.n) {
    tls13::Reader id = list.vec(2);
    const uint32_t age = list.be(4);
    ids.emplace_back(Bytes(id.p, id.p + id.n), age);
  }
  return ids;
}

const Bytes kKey0(32, 0x11), kKey1(32, 0x22);

TEST(Psk, ServerChoosesAmongExternalKeys) {
  const Bytes table = psk_table({{"id0", kKey0}, {"id1", kKey1}});
  struct Case {
    uint16_t index;
    const Bytes *key;
    int expect;
  } cases[] = {{0, &kKey0, 0}, {1, &kKey1, 0}, {2, &kKey1, 47}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.index);
    Client cl;
    cl.cfg.psk_table = reinterpret_cast<const tls13_psk_table *>(table.data());
    cl.cfg.psk_table_len = table.size();
    ScriptedServer srv;
    srv.psk = *k.key;
    srv.psk_index = k.index;
    const Bytes ch = cl.hello();
    const ParsedHello h = parse_client_hello(Bytes(ch.begin() + 5, ch.end()));
    ASSERT_EQ(offered(h).size(), 2u);
    EXPECT_EQ(offered(h)[1].first, (Bytes{'i', 'd', '1'}));
    EXPECT_EQ(cl.feed(srv.answer(ch)), k.expect);
    if (k.expect == 0) {
      EXPECT_TRUE(tls13_used_psk(cl.c));
      EXPECT_TRUE(srv.accept_client_finished(cl.take()));  // the binder-bearing transcript agrees
    }
  }
}

// The table comes from a flash file: an entry that runs past its end is
// refused (515, internal_error on the wire), never read beyond the table.
TEST(Psk, TableEntryPastItsEndIsRefused) {
  Bytes table = psk_table({{"id0", kKey0}, {"id1", kKey1}});
  table.resize(table.size() - 5);
  Client cl;
  cl.cfg.psk_table = reinterpret_cast<const tls13_psk_table *>(table.data());
  cl.cfg.psk_table_len = table.size();
  cl.c = tls13_conn_create(&cl.cfg, 0);
  size_t none = 0;
  EXPECT_EQ(tls13_drive_handshake(cl.c, &cl.out, nullptr, &none, &cl.opts), TLS13_BAD_CONFIG);
  EXPECT_EQ(cl.take(), (Bytes{21, 3, 3, 0, 2, 2, 80}));
}

struct Store : tls13_store_ticket_cb {
  std::vector<Bytes> blobs;
  Store() {
    op = [](tls13_store_ticket_cb *self, tls13_conn *, const uint8_t *b, size_t n) {
      static_cast<Store *>(self)->blobs.emplace_back(b, b + n);
      return 0;
    };
  }
};

Bytes ticket_message(uint32_t lifetime, uint32_t age_add) {
  Bytes body;
  put16(body, lifetime >> 16);
  put16(body, lifetime & 0xFFFF);
  put16(body, age_add >> 16);
  put16(body, age_add & 0xFFFF);
  body += Bytes{1, 7};          // nonce
  body += Bytes{0, 3, 't', 'k', 't'};
  body += Bytes{0, 0};          // no extensions
  return handshake(4, body);
}

// One full handshake that receives the given tickets; the stored blobs.
std::vector<Bytes> tickets_after(Client &cl, const std::vector<Bytes> &messages) {
  Store store;
  cl.cfg.store_ticket = &store;
  ScriptedServer srv;
  EXPECT_EQ(cl.feed(srv.answer(cl.hello())), 0);
  EXPECT_TRUE(srv.accept_client_finished(cl.take()));
  for (const Bytes &m : messages) {
    const Bytes rec = srv.seal(22, m);
    size_t n = rec.size();
    EXPECT_EQ(tls13_read_records(cl.c, &cl.out, rec.data(), &n), 0);
  }
  tls13_conn_destroy(cl.c);
  cl.c = nullptr;
  cl.cfg.store_ticket = nullptr;
  return store.blobs;
}

uint32_t blob_lifetime(const Bytes &b) { return tls13::get_be(b.data() + 15, 4); }

TEST(Psk, TicketsStoredWithinTheLifetimeLimit) {
  Client cl;
  cl.cfg.ticket_lifetime_limit = 3600;
  const std::vector<Bytes> blobs = tickets_after(cl, {ticket_message(86400, 1), ticket_message(0, 2)});
  ASSERT_EQ(blobs.size(), 1u);  // lifetime 0 is not stored
  EXPECT_EQ(blob_lifetime(blobs[0]), 3600u);
  EXPECT_EQ(tls13::get_be(blobs[0].data() + 8, 4), 0x001D1301u);

  // With a PSK table a ticket is neither stored nor offered.
  const Bytes table = psk_table({{"id0", kKey0}});
  Client with_table;
  with_table.cfg.psk_table = reinterpret_cast<const tls13_psk_table *>(table.data());
  with_table.cfg.psk_table_len = table.size();
  ScriptedServer srv;
  srv.psk = kKey0;
  Store store;
  with_table.cfg.store_ticket = &store;
  with_table.opts.session_ticket = {blobs[0].data(), blobs[0].size()};
  const Bytes ch = with_table.hello();
  EXPECT_EQ(offered(parse_client_hello(Bytes(ch.begin() + 5, ch.end())))[0].first, (Bytes{'i', 'd', '0'}));
  ASSERT_EQ(with_table.feed(srv.answer(ch)), 0);
  ASSERT_TRUE(srv.accept_client_finished(with_table.take()));
  const Bytes rec = srv.seal(22, ticket_message(600, 3));
  size_t n = rec.size();
  EXPECT_EQ(tls13_read_records(with_table.c, &with_table.out, rec.data(), &n), 0);
  EXPECT_TRUE(store.blobs.empty());
}

// A stored ticket is offered with its obfuscated age (modulo 2^32) while
// it lives; once its lifetime ran out it is not offered and the port drops
// the session.
TEST(Psk, StoredTicketOfferedWhileItLives) {
  Client first;
  const std::vector<Bytes> blobs = tickets_after(first, {ticket_message(60, 4294963200u)});
  ASSERT_EQ(blobs.size(), 1u);
  struct Case {
    uint64_t later_ms;
    bool offered;
  } cases[] = {{10000, true}, {61000, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.later_ms);
    Client cl;
    cl.clock.now = first.clock.now + k.later_ms;
    cl.opts.session_ticket = {blobs[0].data(), blobs[0].size()};
    Store store;
    cl.cfg.store_ticket = &store;
    const int dropped = g_hooks.dropped;
    const Bytes ch = cl.hello();
    const auto ids = offered(parse_client_hello(Bytes(ch.begin() + 5, ch.end())));
    if (k.offered) {
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(ids[0].first, (Bytes{'t', 'k', 't'}));
      EXPECT_EQ(ids[0].second, 5904u);
      EXPECT_EQ(g_hooks.dropped, dropped);
    } else {
      EXPECT_TRUE(ids.empty());
      EXPECT_EQ(g_hooks.dropped, dropped + 1);
    }
  }
}

}  // namespace
