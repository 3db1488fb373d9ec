// The client state machine against the scripted server: a clean handshake
// with data both ways and key updates, then a table of faults, each ending
// with its result and the alert on the wire.
#include <gtest/gtest.h>

#include "scripted_server.h"

using namespace t13;

namespace {

// Drives a client connection through calls on memory buffers, with a scripted server in the same
// process playing the peer. hello() yields the first record, answer() turns it into the server's
// flight, feed() hands bytes to the client and returns its result, and take() collects what the
// client queued. A result of 0 means the handshake is complete. A value below 256 is the code of
// an alert the client raises, and 256 plus a code reports an alert it received. Tests that go on
// to application data first pass the client's last flight to accept_client_finished(), and faults
// are made by hooks that edit the server's messages.
TEST(Handshake, FirstCallQueuesOneClientHello) {
  Client cl;
  const Bytes ch = cl.hello();
  // Must stop the test on failure, because the next checks index the five-byte record header.
  ASSERT_GT(ch.size(), 5u);
  EXPECT_EQ(ch[0], 22);
  EXPECT_EQ(size_t(ch[3] << 8 | ch[4]), ch.size() - 5);  // exactly one record
  EXPECT_EQ(tls13_conn_state(cl.c), uint32_t(TLS13_ST_WAIT_SH));
  const ParsedHello h = parse_client_hello(Bytes(ch.begin() + 5, ch.end()));
  EXPECT_EQ(h.session_id.size(), 32u);
  EXPECT_EQ(h.x25519_share.size(), 32u);
  // One byte of list length, then the single version 0x0304.
  EXPECT_EQ(h.exts.at(43), (Bytes{2, 3, 4}));
}

TEST(Handshake, CompletesAndCarriesDataBothWaysAcrossKeyUpdates) {
  Client cl;
  ScriptedServer srv;
  const Bytes flight = srv.answer(cl.hello());
  // Zero, not TLS13_IN_PROGRESS: the whole server flight in one call is enough to finish the
  // client's side.
  ASSERT_EQ(cl.feed(flight), 0);
  ASSERT_TRUE(tls13_is_established(cl.c));
  ASSERT_TRUE(srv.accept_client_finished(cl.take()));

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(tls13_write_data(cl.c, &cl.out, hello.data(), hello.size()), 0);
  // open_one returns the inner plaintext, whose last byte is the real content type. It is checked
  // against 23 (application data) and popped before the payload is compared.
  Bytes pt = srv.open_one(cl.take());
  ASSERT_EQ(pt.back(), 23);
  pt.pop_back();
  EXPECT_EQ(pt, hello);

  // The server updates its key and asks for ours: the next write leads
  // with the client's KeyUpdate under the old key.
  Bytes in = srv.seal(22, handshake(24, {1}));
  // The KeyUpdate above is sealed under the old key and the data below under the new one. Moving
  // this call before the first seal or after the second would put a record under a key the client
  // does not expect.
  srv.rekey_send();
  in += srv.seal(23, hello);
  // n goes in as the number of bytes offered and comes back as the number consumed, so it has to
  // be set again before the next read.
  size_t n = in.size();
  ASSERT_EQ(tls13_read_records(cl.c, &cl.out, in.data(), &n), 0);
  EXPECT_EQ(n, in.size());
  EXPECT_EQ(cl.take(), hello);
  ASSERT_EQ(tls13_write_data(cl.c, &cl.out, hello.data(), hello.size()), 0);
  const Bytes two = cl.take();
  // The output holds two records back to back; the first one's size is its five-byte header plus
  // the big-endian length in bytes 3 and 4.
  const size_t first = 5 + (two[3] << 8 | two[4]);
  // KeyUpdate (24), a three-byte length of 1, request 0, then the inner content type 22. Request 0
  // asks for nothing back, so the exchange ends here.
  EXPECT_EQ(srv.open_one(Bytes(two.begin(), two.begin() + first)), (Bytes{24, 0, 0, 1, 0, 22}));
  // Comes after the KeyUpdate is opened, which is still under the old key, and before the data
  // record, which is under the new one.
  srv.rekey_receive();
  pt = srv.open_one(Bytes(two.begin() + first, two.end()));
  ASSERT_FALSE(pt.empty());
  pt.pop_back();
  EXPECT_EQ(pt, hello);

  // 5,000 bytes at a 1,024-byte limit: five records.
  cl.cfg.max_fragment_length = 1024;
  // The limit counts payload bytes: four records of 1024 leave 5000 - 4096 = 904 for the fifth.
  // The inner type byte and the 16-byte tag add 17 to each, giving 1041 and 921.
  const Bytes big(5000, 0x33);
  ASSERT_EQ(tls13_write_data(cl.c, &cl.out, big.data(), big.size()), 0);
  const Bytes recs = cl.take();
  std::vector<size_t> sizes;
  // Steps from header to header; a wrong length in one record would throw off the sizes that
  // follow.
  for (size_t at = 0; at < recs.size(); at += 5 + (recs[at + 3] << 8 | recs[at + 4]))
    sizes.push_back(recs[at + 3] << 8 | recs[at + 4]);
  EXPECT_EQ(sizes, (std::vector<size_t>{1041, 1041, 1041, 1041, 921}));

  // A close_notify ends it: 256, state back to start, the session dropped.
  const int dropped = g_hooks.dropped;
  in = srv.seal(21, {1, 0});
  n = in.size();
  // A received alert is reported as 256 plus its code. close_notify has code 0, hence exactly 256.
  EXPECT_EQ(tls13_read_records(cl.c, &cl.out, in.data(), &n), 256);
  EXPECT_TRUE(tls13_is_idle(cl.c));
  // Compared with the count saved just before the alert, so drops counted earlier do not matter.
  EXPECT_EQ(g_hooks.dropped, dropped + 1);
}

// Every case gets a new connection and completes the handshake first, so the fault meets an
// established client. The expected value is the alert code the read returns.
TEST(Handshake, PostHandshakeRecordFaults) {
  struct Case {
    const char *name;
    std::function<Bytes(ScriptedServer &)> make;
    int expect;
  } cases[] = {
      {"change_cipher_spec after the handshake", [](ScriptedServer &) { return record(20, {1}); }, 40},
      {"zero plaintext", [](ScriptedServer &s) {
         // The content type is the last non-zero byte of the inner plaintext, since zeros after it
         // are padding. With type 0 behind eight zeros there is no such byte, and the record is
         // refused with 10.
         Bytes r = s.seal(0, Bytes(8, 0));
         return r;
       }, 10},
      {"KeyUpdate request 2", [](ScriptedServer &s) { return s.seal(22, handshake(24, {2})); }, 47},
      {"KeyUpdate too long", [](ScriptedServer &s) { return s.seal(22, handshake(24, {0, 0})); }, 50},
      {"ticket with an empty ticket", [](ScriptedServer &s) {
         // Eight bytes for the lifetime and age_add, then a zero nonce length, a zero two-byte
         // ticket length and a zero extensions length. The message is well framed, so the empty
         // ticket is what brings the 50.
         Bytes body(8, 0);
         body += Bytes{0, 0, 0, 0, 0};
         return s.seal(22, handshake(4, body));
       }, 50},
      {"application data in plaintext", [](ScriptedServer &) { return record(23, {1, 2, 3}); }, 20},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Client cl;
    ScriptedServer srv;
    ASSERT_EQ(cl.feed(srv.answer(cl.hello())), 0);
    ASSERT_TRUE(srv.accept_client_finished(cl.take()));
    // Built after the handshake, so that seal() works with the server's keys for application data.
    const Bytes in = k.make(srv);
    size_t n = in.size();
    EXPECT_EQ(tls13_read_records(cl.c, &cl.out, in.data(), &n), k.expect);
  }
}

// Each fault during the handshake: the result, and the fatal alert that is
// then the only output of the call (none for a received alert).
TEST(Handshake, FaultTable) {
  const Bytes sentinel12{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  struct Case {
    const char *name;
    std::function<void(ScriptedServer &)> bend;
    std::function<Bytes(const Bytes &flight)> wire;  // null: the flight as built
    int expect;
  } cases[] = {
      {"downgrade sentinel", [&](ScriptedServer &s) {
         // The sentinel takes the last eight bytes of the 32-byte server random, where a TLS 1.3
         // client looks for it.
         s.on_random = [&](Bytes &r) { std::copy(sentinel12.begin(), sentinel12.end(), r.end() - 8); };
       }, nullptr, 47},
      {"TLS 1.2 ServerHello", [](ScriptedServer &s) {
         // The list starts with supported_versions and has key_share at index 1; this and the
         // cases below rely on that order. Without the first entry the message reads as TLS 1.2,
         // which the client did not offer.
         s.on_sh_exts = [](std::vector<Bytes> &e) { e.erase(e.begin()); };
       }, nullptr, 70},
      {"server_name in ServerHello before supported_versions", [](ScriptedServer &s) {
         s.on_sh_exts = [](std::vector<Bytes> &e) { e.insert(e.begin(), ext(0, {})); };
       }, nullptr, 70},
      {"duplicated key_share after supported_versions", [](ScriptedServer &s) {
         s.on_sh_exts = [](std::vector<Bytes> &e) { e.push_back(e[1]); };
       }, nullptr, 47},
      {"x25519 share of 31 bytes", [](ScriptedServer &s) {
         s.on_sh_exts = [](std::vector<Bytes> &e) {
           // The length field agrees with the 31 bytes that follow, so the message parses and the
           // refusal comes from the share's size.
           Bytes share{0, 0x1d, 0, 31};
           share += Bytes(31, 9);
           e[1] = ext(51, share);
         };
       }, nullptr, 51},
      {"all-zero x25519 share", [](ScriptedServer &s) {
         s.on_sh_exts = [](std::vector<Bytes> &e) {
           // Group and length are both right here, so the 51 can come only from the share's
           // content.
           Bytes share{0, 0x1d, 0, 32};
           share += Bytes(32, 0);
           e[1] = ext(51, share);
         };
       }, nullptr, 51},
      {"share for a group not offered", [](ScriptedServer &s) {
         s.on_sh_exts = [](std::vector<Bytes> &e) {
           // One byte is no valid share for this group either; the result of 47 instead of 51
           // shows that the group itself is what gets refused.
           Bytes share{0, 0x17, 0, 1, 4};
           e[1] = ext(51, share);
         };
       }, nullptr, 47},
      {"EncryptedExtensions answers ALPN never sent", [](ScriptedServer &s) {
         // A well-formed answer: list length 3, name length 2, "h2". It fails because the client
         // never asked.
         s.on_ee_exts = [](std::vector<Bytes> &e) { e.push_back(ext(16, {0, 3, 2, 'h', '2'})); };
       }, nullptr, 110},
      {"early_data in EncryptedExtensions", [](ScriptedServer &s) {
         s.on_ee_exts = [](std::vector<Bytes> &e) { e.push_back(ext(42, {})); };
       }, nullptr, 110},
      {"Certificate with a request context", [](ScriptedServer &s) {
         s.on_cert = [](Bytes &m) {
           // After the four-byte message header, m[4] is the context length and m[5] to m[7] the
           // list length. One context byte goes in at index 5, and the low byte of the message
           // length at m[3] grows with it so that the framing still holds.
           m[4] = 1;
           m.insert(m.begin() + 5, 7);
           m[3] += 1;
         };
       }, nullptr, 47},
      {"empty certificate list", [](ScriptedServer &s) { s.on_cert = [](Bytes &m) { m = handshake(11, {0, 0, 0, 0}); }; },
       nullptr, 47},
      {"certificate list length past its message", [](ScriptedServer &s) { s.on_cert = [](Bytes &m) { m[7] += 1; }; },
       nullptr, 50},
      {"CertificateVerify with rsa_pkcs1_sha256", [](ScriptedServer &s) {
         s.on_cv = [](Bytes &m) {
           // m[4] and m[5] hold the signature scheme, here set to 0x0401; the signature's length
           // follows at m[6] and m[7].
           m[4] = 4;
           m[5] = 1;
         };
       }, nullptr, 47},
      {"CertificateVerify signature past its end", [](ScriptedServer &s) { s.on_cv = [](Bytes &m) { m[7] += 1; }; },
       nullptr, 50},
      {"wrong Finished", [](ScriptedServer &s) { s.on_finished = [](Bytes &m) { m.back() ^= 1; }; }, nullptr, 51},
      {"short Finished", [](ScriptedServer &s) {
         s.on_finished = [](Bytes &m) {
           // The header length shrinks along with the body, so the message is complete but has the
           // wrong size. That gives 50, where a Finished of the right size with a wrong value
           // gives 51.
           m.pop_back();
           m[3] -= 1;
         };
       }, nullptr, 50},
      {"EncryptedExtensions in place of ServerHello", nullptr,
       [](const Bytes &) { return record(22, handshake(8, {0, 0})); }, 10},
      {"ServerHello and EncryptedExtensions in one record", nullptr,
       [](const Bytes &f) {
         // Takes the ServerHello out of its record and appends a second message behind it. Keys
         // change right after the ServerHello, so nothing may follow it in the same plaintext
         // record.
         Bytes body(f.begin() + 5, f.begin() + 5 + (f[3] << 8 | f[4]));
         body += handshake(8, {0, 0});
         return record(22, body);
       }, 10},
      {"change_cipher_spec of value 2", nullptr, [](const Bytes &) { return record(20, {2}); }, 47},
      {"plaintext record over 16,384 bytes", nullptr,
       [](const Bytes &) { return Bytes{22, 3, 3, 0x40, 0x01}; }, 22},
      {"alert record of three bytes", nullptr, [](const Bytes &) { return record(21, {2, 40, 0}); }, 50},
      {"server alert handshake_failure", nullptr, [](const Bytes &) { return record(21, {2, 40}); }, 296},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Client cl;
    ScriptedServer srv;
    if (k.bend) k.bend(srv);
    const Bytes flight = srv.answer(cl.hello());
    // The replacement may be shorter than a real record: the case over 16,384 bytes is a bare
    // header with length 0x4001 (16,385), and that alone must already fail.
    const Bytes in = k.wire ? k.wire(flight) : flight;
    EXPECT_EQ(cl.feed(in), k.expect);
    const Bytes out = cl.take();
    if (k.expect >= 256) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(tls13_is_idle(cl.c));
    } else {
      ASSERT_EQ(out.size(), 7u);
      // A fatal alert (level 2) in a plaintext record, even for faults found in protected
      // messages. For a result of 47 the bytes are 21, 3, 3, 0, 2, 2, 47.
      EXPECT_EQ(out, (Bytes{21, 3, 3, 0, 2, 2, uint8_t(k.expect)}));
    }
  }
}

TEST(Handshake, PartialHeadersWaitForTheRest) {
  Client cl;
  ScriptedServer srv;
  const Bytes flight = srv.answer(cl.hello());
  // Three bytes of a five-byte record header. They count as consumed, so the client has to keep
  // them, and the next feed continues at offset 3 without repeating them.
  size_t n = 3;
  EXPECT_EQ(tls13_drive_handshake(cl.c, &cl.out, flight.data(), &n, &cl.opts), TLS13_IN_PROGRESS);
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(tls13_record_pending(cl.c));
  EXPECT_EQ(cl.feed(Bytes(flight.begin() + 3, flight.end())), 0);
}

// The server's handshake in records of 1 to 100 bytes - the ServerHello
// re-cut as plaintext records, every protected message spread over
// records of that much plaintext - fed in segments of 1 and 1460 bytes:
// each message is whole again before it is handled, headers cut included.
TEST(Handshake, MessagesCutOverRecordsOfAnySizeAreReassembled) {
  for (size_t piece : {1, 2, 3, 4, 7, 100}) {
    for (size_t segment : {1, 1460}) {
      SCOPED_TRACE(testing::Message() << "records of " << piece << ", segments of " << segment);
      Client cl;
      ScriptedServer srv;
      srv.protected_piece = piece;
      const Bytes flight = srv.answer(cl.hello());
      // Despite the name this includes the record header, so it is the offset at which the
      // server's next record starts.
      const size_t sh_len = 5 + (flight[3] << 8 | flight[4]);
      Bytes wire;
      // Starts behind the old header and gives every piece a new one; std::min cuts the last piece
      // at the end of the ServerHello.
      for (size_t at = 5; at < sh_len; at += piece)
        wire += record(22, Bytes(flight.begin() + long(at), flight.begin() + long(std::min(sh_len, at + piece))));
      // Copied as it is, since protected_piece already made the server cut these messages.
      wire += Bytes(flight.begin() + long(sh_len), flight.end());
      int r = TLS13_IN_PROGRESS;
      // Stops at the first result other than in progress, so an early failure reaches the
      // assertion below and is not overwritten by later calls.
      for (size_t at = 0; at < wire.size() && r == TLS13_IN_PROGRESS; at += segment)
        r = cl.feed(Bytes(wire.begin() + long(at), wire.begin() + long(std::min(wire.size(), at + segment))));
      ASSERT_EQ(r, 0);
      EXPECT_TRUE(tls13_is_established(cl.c));
      // Finished covers the transcript, so its acceptance shows that the client hashed whole
      // messages without the record boundaries.
      EXPECT_TRUE(srv.accept_client_finished(cl.take()));
    }
  }
}

// No key share offered: the server asks again for x25519; the second
// ClientHello carries just that share and the transcript restarts with the
// synthetic message_hash.
TEST(Handshake, HelloRetryRequestRestartsTheTranscript) {
  Client cl;
  cl.opts.skip_key_share = 1;
  const Bytes ch1 = cl.hello();
  EXPECT_TRUE(parse_client_hello(Bytes(ch1.begin() + 5, ch1.end())).share_groups.empty());
  static const Bytes kHrr = hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  const ParsedHello h1 = parse_client_hello(Bytes(ch1.begin() + 5, ch1.end()));
  // A retry request is a ServerHello (type 2) recognised by a fixed value in its random field. The
  // rest keeps the usual layout, with the client's session id echoed, a suite and a zero
  // compression byte.
  Bytes body{3, 3};
  body += kHrr;
  body.push_back(uint8_t(h1.session_id.size()));
  body += h1.session_id;
  put16(body, 0x1301);
  body.push_back(0);
  Bytes exts = ext(43, {3, 4});
  // In a retry request key_share names just the wanted group and carries no share.
  exts += ext(51, {0, 0x1d});
  // A cookie of two bytes behind its length; the second ClientHello has to return it unchanged.
  exts += ext(44, {0, 2, 0xab, 0xcd});
  Bytes e;
  put16(e, uint32_t(exts.size()));
  body += e;
  body += exts;
  const Bytes hrr = handshake(2, body);
  ASSERT_EQ(cl.feed(record(22, hrr)), TLS13_IN_PROGRESS);
  EXPECT_EQ(tls13_conn_state(cl.c), uint32_t(TLS13_ST_WAIT_SH2));
  const Bytes ch2 = cl.take();
  const ParsedHello h2 = parse_client_hello(Bytes(ch2.begin() + 5, ch2.end()));
  EXPECT_EQ(h2.share_groups, (std::vector<uint16_t>{0x1d}));
  EXPECT_EQ(h2.exts.at(44), (Bytes{0, 2, 0xab, 0xcd}));

  // The transcript: message_hash(ClientHello1), the retry request, ClientHello2.
  tls13_hash *ref = tls13_sha256.create(&tls13_sha256);
  uint8_t d1[32], mine[32], theirs[32];
  // The transcript covers handshake messages, not record headers, hence the offset of 5 here and
  // for ClientHello2.
  ref->update(ref, ch1.data() + 5, ch1.size() - 5);
  // TLS13_HASH_RESET lets the same object start over for the second hash, while TLS13_HASH_FREE
  // below ends its use.
  ref->final(ref, d1, TLS13_HASH_RESET);
  // The header of the synthetic message: type 254 and a length of 32, the size of the SHA-256
  // digest that takes the place of ClientHello1.
  const uint8_t mh[4] = {0xfe, 0, 0, 0x20};
  ref->update(ref, mh, 4);
  ref->update(ref, d1, 32);
  ref->update(ref, hrr.data(), hrr.size());
  ref->update(ref, ch2.data() + 5, ch2.size() - 5);
  ref->final(ref, theirs, TLS13_HASH_FREE);
  tls13_transcript_hash(cl.c->schedule, mine);
  EXPECT_EQ(to_hex(mine, 32), to_hex(theirs, 32));

  // A second retry request is refused.
  EXPECT_EQ(cl.feed(record(22, hrr)), 10);
}

// Bad input never crashes or wedges the engine: every flight with one byte
// changed ends in a result (an alert, or success when the byte did not
// matter), and the connection is freed cleanly.
TEST(Handshake, MutatedFlightsEndInAResult) {
  constexpr int kMutations = 600;
  for (int i = 0; i < kMutations; ++i) {
    Client cl;
    ScriptedServer srv;
    Bytes flight = srv.answer(cl.hello());
    // The stride spreads the changes over the flight and is the same for a flight of the same
    // size: with 1000 bytes, i = 1 changes bit 1 of byte 919.
    const size_t at = (size_t(i) * 7919u) % flight.size();
    flight[at] ^= uint8_t(1u << (i % 8));
    const int r = cl.feed(flight);
    // In progress is allowed because a changed length can leave the client waiting for bytes that
    // never come. Results from 256 to 511 would report a received alert and fail the test.
    EXPECT_TRUE(r == 0 || r == TLS13_IN_PROGRESS || (r > 0 && r < 256) || r >= 512) << "byte " << at << " result " << r;
  }
}

// Builds the message with a context of the given length and, if asked, a signature_algorithms
// extension. For 20 schemes the list length is 40 and the values are 0x0804, then 0x0901 to
// 0x0913.
Bytes certificate_request(size_t nschemes, bool with_sig_algs, uint8_t context_len = 0) {
  Bytes body{context_len};
  body += Bytes(context_len, 9);
  Bytes exts;
  if (with_sig_algs) {
    Bytes list;
    put16(list, uint32_t(2 * nschemes));
    for (size_t i = 0; i < nschemes; ++i) put16(list, i == 0 ? 0x0804 : uint32_t(0x0900 + i));
    exts = ext(13, list);
  }
  // Written even when there are no extensions, as a length of zero, so that the message without
  // signature_algorithms still parses.
  put16(body, uint32_t(exts.size()));
  body += exts;
  return handshake(13, body);
}

// Records how many schemes the client passes on. op is a plain function without captures, so it
// reaches the object by casting self back; seen stays 0 if the callback is never reached.
struct Chooser : tls13_choose_cert_cb {
  size_t seen = 0;
  Chooser() {
    op = [](tls13_choose_cert_cb *self, tls13_conn *, const uint16_t *, size_t n, const tls13_bytes *, size_t,
            int) {
      static_cast<Chooser *>(self)->seen = n;
      return 0;
    };
  }
};

// Works like Chooser but counts certificates; its result of 0 lets the handshake go on.
struct Chain : tls13_check_chain_cb {
  size_t seen = 0;
  Chain() {
    op = [](tls13_check_chain_cb *self, tls13_conn *, tls13_cv_verifier *, void **, const tls13_bytes *,
            size_t n) {
      static_cast<Chain *>(self)->seen = n;
      return 0;
    };
  }
};

// CertificateRequest: the schemes kept (16 of 20), a missing
// signature_algorithms (109), a request context (47); the client's last
// flight then holds its Certificate and Finished, one record each.
TEST(Handshake, CertificateRequests) {
  struct Case {
    Bytes request;
    int expect;
    size_t schemes_seen;
  } cases[] = {{certificate_request(20, true), 0, 16},
               {certificate_request(1, false), 109, 0},
               {certificate_request(1, true, 2), 47, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.expect);
    Client cl;
    Chooser chooser;
    cl.cfg.choose_client_certificate = &chooser;
    ScriptedServer srv;
    srv.after_ee = {k.request};
    EXPECT_EQ(cl.feed(srv.answer(cl.hello())), k.expect);
    // For the two refused requests this is 0: the client fails before it asks for a certificate.
    EXPECT_EQ(chooser.seen, k.schemes_seen);
    if (k.expect == 0) {
      const Bytes flight = cl.take();
      const size_t first = 5 + (flight[3] << 8 | flight[4]);
      ASSERT_LT(first, flight.size());
      // Certificate (11) with length 4: an empty context and a three-byte list length of zero,
      // then the inner type 22. The callback returned 0 without choosing anything.
      EXPECT_EQ(srv.open_one(Bytes(flight.begin(), flight.begin() + first)),
                (Bytes{11, 0, 0, 4, 0, 0, 0, 0, 22}));  // an empty certificate list
    }
  }
  // After a PSK-accepted EncryptedExtensions only Finished may follow.
  Client cl;
  // Holds the identity "p" and a key of 32 bytes of 1, each behind a two-byte length. The server's
  // psk below has to be the same key, or the PSK would not be accepted.
  const Bytes table{0, 0, 0, 1, 0, 1, 'p', 0, 32, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  cl.cfg.psk_table = reinterpret_cast<const tls13_psk_table *>(table.data());
  cl.cfg.psk_table_len = table.size();
  ScriptedServer srv;
  srv.psk = Bytes(32, 1);
  // The same request form that passes when it has 20 schemes, so the 10 is due to its place after
  // an accepted PSK.
  srv.after_ee = {certificate_request(1, true)};
  EXPECT_EQ(cl.feed(srv.answer(cl.hello())), 10);
}

TEST(Handshake, AtMostSixteenCertificatesReachTheChainCheck) {
  Client cl;
  Chain chain;
  cl.cfg.check_server_chain = &chain;
  ScriptedServer srv;
  srv.on_cert = [](Bytes &m) {
    Bytes list;
    for (int i = 0; i < 20; ++i) {
      // Each entry takes seven bytes: a three-byte length, two bytes of data and an empty
      // extensions field. Twenty of them make a list of 140 bytes.
      put24(list, 2);
      list += Bytes{0x30, 0x00};
      put16(list, 0);
    }
    Bytes body{0};
    put24(body, uint32_t(list.size()));
    body += list;
    m = handshake(11, body);
  };
  // A longer chain is not an error: the surplus certificates are left out and the handshake
  // completes.
  EXPECT_EQ(cl.feed(srv.answer(cl.hello())), 0);
  EXPECT_EQ(chain.seen, 16u);
}

// After 2^24 records under one key the next write first sends a KeyUpdate
// (request 0, still under that key) and the data restarts at sequence 0.
TEST(Handshake, SendingKeyIsUpdatedAfterTwoToTheTwentyFourRecords) {
  Client cl;
  ScriptedServer srv;
  ASSERT_EQ(cl.feed(srv.answer(cl.hello())), 0);
  ASSERT_TRUE(srv.accept_client_finished(cl.take()));
  // Sets the counter directly in place of sending 16,777,216 records. The scripted server is not
  // moved along with it, so the checks below use the counter and the output size.
  cl.c->enc.seq = uint64_t(1) << 24;
  const Bytes data{'x'};
  ASSERT_EQ(tls13_write_data(cl.c, &cl.out, data.data(), 1), 0);
  // The key change resets the sequence to 0 and the one data record brings it to 1.
  EXPECT_EQ(cl.c->enc.seq, 1u);
  const Bytes out = cl.take();
  EXPECT_EQ(out.size(), 2 * 5 + (5 + 1 + 16) + (1 + 1 + 16));  // KeyUpdate record, then data record
}

}  // namespace
