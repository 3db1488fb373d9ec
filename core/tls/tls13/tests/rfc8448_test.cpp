// The simple 1-RTT handshake of RFC 8448 section 3, replayed through the
// engine: the trace's ClientHello is put in place of ours (transcript, key
// share, empty session id), then the server's records are fed in. Every
// secret the key log sees, the client Finished record, the first
// application record each way and the ticket's resumption PSK must be the
// trace's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tls13_crypto_port.h"
#include "tls13_internal.h"
#include "tls13_test_util.h"

using t13::Bytes;
using t13::hex;
using t13::to_hex;

namespace {

// Checks the engine byte for byte against a published handshake whose messages and keys are kept
// here as hex strings. SetUp lets a new connection write its own ClientHello, throws that away and
// exchanges the connection's inner state for the trace's, which has to happen before the first
// server byte is fed. From there feed passes the server's records in pieces of a chosen size, and
// the tests compare the output buffer, the logged secrets and the stored ticket. The same fixture
// also serves a failing run, in which one record is opened, altered and sealed again.
const char kClientHello[] =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece70000061301130313020100"
    "00910000000b0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000"
    "003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b000302030400"
    "0d0020001e040305030603020308040805080604010501060102010402050206020202002d00020101001c00024001";
// The shared secret can only be computed with the private half of the key share that the trace's
// ClientHello offered.
const char kClientPrivate[] = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
// Like the other records below, this one includes its 5-byte header: type 0x16, version 0303,
// length 0x5a = 90.
const char kServerHelloRecord[] =
    "160303005a020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e269280013010000"
    "2e00330024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
const char kServerFlightRecord[] =
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35edf7869fcf40aa40aa2b8ea73f848a7ca0761"
    "2ef9f945cb960b4068905123ea78b111b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13bd9aefb0e"
    "57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9d7477609aee6e122a4cf51427325250c7d0e50928944"
    "4c9b3a648f1d71035d2ed65b0e3cdd0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd610928d809810e4b7ed1a"
    "8fd991f06aa6248204797e36a6a73b70a2559c09ead686945ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330e"
    "f8190579b3684596c960bd596eea520a56a8d650f563aad27409960dca63d3e688611ea5e22f4415cf9538d51a200c270342"
    "72968a264ed6540c84838d89f72c24461aad6d26f59ecaba9acbbb317b66d902f4f292a36ac1b639c637ce343117b6596222"
    "45317b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e1b7a6c7178af36879018e3f252107f24"
    "3d243dc7339d5684c8b0378bf30244da8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7cca71e4599426f7d461e6"
    "6f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe5a37668936b335583b599186dc5c6918a396fa48"
    "a181d6b6fa4f9d62d513afbb992f2b992f67f8afe67f76913fa388cb5630c8ca01e0c65d11c66a1e2ac4c85977b7c7a6999b"
    "bf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f"
    "60f0504de93b5b845e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5d2af939828fd4ae3794e"
    "44f94df5a631ede42c1719bfdabf0253fe5175be898e750edc53370d2b";
// The length 0x35 = 53 is a 4-byte message header, 32 bytes of verify_data, one content type byte
// and a 16-byte tag.
const char kClientFinishedRecord[] =
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeac"
    "ab6867d726c40546";
const char kTicketRecord[] =
    "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d41d6af8f6b580dcf3d11d63c758db289a0159"
    "40252f55713e061dc13e078891a38efbcf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1b6c0d4a3d03f75e09c30ba1e"
    "62972ac46f75f7b981be63439b2999ce13064615139891d5e4c5b406f16e3fc181a77ca475840025db2f0a77f81b5ab05b94"
    "c01346755f69232c86519d86cbeeac87aac347d143f9605d64f650db4d023e70e952ca49fe5137121c74bc2697687e248746"
    "d6df353005f3bce18696129c8153556b3b6c6779b37bf15985684f";
const char kClientAppRecord[] =
    "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b6297"
    "4e1f5a6292a2977014bd1e3deae63aeebb21694915e4";
const char kServerAppRecord[] =
    "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59a8fcc4"
    "9c4bf2e5f0a21c0047c2abf332540dd032e167c2955d";

// The trace's client key pair in place of the one the engine drew.
struct FixedX25519 {
  // Has to stay the first member: the engine keeps a pointer to head, and complete casts it back
  // to the whole object.
  tls13_group_keys head;
  uint8_t priv[32], pub[32];
  // Does up to two things in one call: computes the shared secret if secret is given, then frees
  // the key pair if release is set. That order matters, since the computation reads the private
  // key. peer is not looked at without secret.
  static int complete(tls13_group_keys **ctx, int release, tls13_block *secret, tls13_bytes peer) {
    auto *k = reinterpret_cast<FixedX25519 *>(*ctx);
    if (secret) {
      // The memory passes to the caller through *secret; nothing here keeps a pointer to it.
      auto *s = static_cast<uint8_t *>(std::malloc(32));
      x25519_mul(s, k->priv, peer.ptr);
      *secret = {s, 32};
    }
    if (release) {
      delete k;
      *ctx = nullptr;
    }
    return 0;
  }
};

// A fixed time keeps the runs repeatable.
struct Clock : tls13_clock_cb {
  uint64_t now = 1000000;
  Clock() { op = [](tls13_clock_cb *s) { return static_cast<Clock *>(s)->now; }; }
};

// A list and not a map, so that the test also checks the order of the secrets and that none is
// logged twice.
struct KeyLog : tls13_key_log_cb {
  std::vector<std::pair<std::string, std::string>> lines;
  KeyLog() {
    op = [](tls13_key_log_cb *s, tls13_conn *, const char *label, const char *, const char *hex) {
      static_cast<KeyLog *>(s)->lines.emplace_back(label, hex);
    };
  }
};

// Holds one ticket; another would replace it.
struct Tickets : tls13_store_ticket_cb {
  Bytes blob;
  Tickets() {
    op = [](tls13_store_ticket_cb *s, tls13_conn *, const uint8_t *b, size_t n) {
      static_cast<Tickets *>(s)->blob.assign(b, b + n);
      return 0;
    };
  }
};

class Rfc8448 : public ::testing::Test {
 protected:
  Clock clock;
  KeyLog log;
  Tickets tickets;
  const tls13_group *groups[2] = {&tls13_group_x25519, nullptr};
  // The same order as the cipher suites in the trace's ClientHello: 1301, 1303, 1302.
  const tls13_suite *suites[4] = {&tls13_suite_aes128_gcm_sha256, &tls13_suite_chacha20_poly1305_sha256,
                                  &tls13_suite_aes256_gcm_sha384, nullptr};
  tls13_config cfg{};
  tls13_conn *c = nullptr;
  uint8_t small[256];
  tls13_buf out;

  void SetUp() override {
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = suites;
    cfg.key_log = &log;
    cfg.store_ticket = &tickets;
    c = tls13_conn_create(&cfg, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(tls13_set_sni_name(c, "server", 0), 0);
    tls13_buf_setup(&out, small, sizeof small);
    tls13_hello_options opts{};
    size_t none = 0;
    // Makes the engine go through its real first step, so that the connection waits for a
    // ServerHello with its state set up. The hello it wrote is dropped below, as the server's
    // records answer the trace's one.
    ASSERT_EQ(tls13_drive_handshake(c, &out, nullptr, &none, &opts), TLS13_IN_PROGRESS);
    ASSERT_EQ(tls13_conn_state(c), uint32_t(TLS13_ST_WAIT_SH));
    out.length = 0;
    // The trace's ClientHello: its transcript, key pair, session id and the
    // record_size_limit it offered.
    tls13_schedule_free(c->schedule);
    // The old schedule has already taken in our own ClientHello; a new one starts with an empty
    // transcript.
    c->schedule = tls13_schedule_create(nullptr, suites, nullptr);
    // The first stage of the key schedule, with empty input because this handshake uses no PSK.
    ASSERT_EQ(tls13_schedule_advance(c->schedule, {}), 0);
    // The hex begins at the handshake header, type 1 and length 0xc0 = 192, without a record
    // header: the transcript covers handshake messages, not records.
    const Bytes ch = hex(kClientHello);
    tls13_transcript_update(c->schedule, ch.data(), ch.size());
    // Releases the engine's key pair through its own callback without asking for a secret;
    // overwriting the pointer alone would leak it.
    c->group_keys[0]->complete(&c->group_keys[0], 1, nullptr, {});
    auto *k = new FixedX25519;
    const Bytes priv = hex(kClientPrivate);
    std::memcpy(k->priv, priv.data(), 32);
    x25519_mul_base(k->pub, k->priv);
    // The public key is given as a pointer into the same heap object, which FixedX25519::complete
    // deletes on release.
    k->head = {&tls13_group_x25519, {k->pub, 32}, FixedX25519::complete};
    c->group_keys[0] = &k->head;
    // A ServerHello has to echo the client's session id, and the one in the trace echoes an empty
    // one.
    c->session_id_len = 0;
    // Bit 28 is record_size_limit, extension 0x001c, the last one in the trace's ClientHello. A
    // server may answer only extensions that were offered, so it has to count as sent.
    c->sent_ext |= uint64_t(1) << 28;
  }
  void TearDown() override {
    tls13_conn_destroy(c);
    tls13_buf_wipe_free(&out);
  }
  Bytes flight() const { return hex(std::string(kServerHelloRecord) + kServerFlightRecord); }
  // Offers at most step bytes per call and moves on by the number the engine used. It stops at the
  // first result other than TLS13_IN_PROGRESS, and returns that value itself if the input ends
  // first.
  int feed(const Bytes &in, size_t step) {
    int r = TLS13_IN_PROGRESS;
    for (size_t at = 0; at < in.size() && r == TLS13_IN_PROGRESS;) {
      size_t n = std::min(step, in.size() - at);
      r = tls13_drive_handshake(c, &out, in.data() + at, &n, nullptr);
      at += n;
    }
    return r;
  }
};

TEST_F(Rfc8448, SecretsFinishedAndRecords) {
  ASSERT_EQ(feed(flight(), SIZE_MAX), 0);
  EXPECT_TRUE(tls13_is_established(c));
  // Compares the whole buffer, so an extra record before or after the Finished would fail as well.
  EXPECT_EQ(to_hex(out.base, out.length), kClientFinishedRecord);
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc"},
      {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "b3e83ff79522caccdb8f33867a4584613fe335495d39359278f4854fe3703351"},
      {"SERVER_TRAFFIC_SECRET_0", "a11a8c58b1a4e3ef52dd0f7929dd4c7e59f7b8b516b75c7b33317a029206bbb5"},
      {"CLIENT_TRAFFIC_SECRET_0", "9e483d6c12804618f260ff1598b413014cb64d46584db2f69ae3bebf4d5a6f4d"},
  };
  EXPECT_EQ(log.lines, expect);
  EXPECT_EQ(to_hex(c->schedule->secret, 32),
            "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");  // master secret
  // The traffic keys and IVs behind the records above.
  uint8_t key[16], iv[12];
  const Bytes s_hs = hex(expect[0].second);
  // The key takes 16 bytes for AES-128 and the IV 12, both expanded from the server's handshake
  // secret with an empty context.
  tls13_hkdf_expand_label(&tls13_sha256, key, 16, {s_hs.data(), 32}, "key", {}, "tls13 ");
  tls13_hkdf_expand_label(&tls13_sha256, iv, 12, {s_hs.data(), 32}, "iv", {}, "tls13 ");
  EXPECT_EQ(to_hex(key, 16), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(to_hex(iv, 12), "5d313eb2671276ee13000b30");

  // The Finished record is still in the buffer and would spoil the comparison below.
  out.length = 0;
  Bytes data;
  // Fifty bytes, 0 to 49. With the content type byte and the 16-byte tag they give the record
  // length 67 = 0x43.
  for (int i = 0; i < 50; ++i) data.push_back(uint8_t(i));
  ASSERT_EQ(tls13_write_data(c, &out, data.data(), data.size()), 0);
  EXPECT_EQ(to_hex(out.base, out.length), kClientAppRecord);

  // The ticket and the server's application record arrive together; the
  // read stops after the first application data.
  out.length = 0;
  const Bytes in = hex(std::string(kTicketRecord) + kServerAppRecord);
  size_t n = in.size();
  ASSERT_EQ(tls13_read_records(c, &out, in.data(), &n), 0);
  // Both records were used in a single call: the ticket yields no application data, so the read
  // went on to the next record.
  EXPECT_EQ(n, in.size());
  EXPECT_EQ(Bytes(out.base, out.base + out.length), data);
  // 0xc9 = 201 is the length of the ticket message's body, so the blob has 15 + 201 + 2 + 32 = 250
  // bytes, the PSK being the last 32.
  ASSERT_EQ(tickets.blob.size(), 15u + 0xc9 + 2 + 32);
  // The group 001d (x25519) followed by the suite 1301.
  EXPECT_EQ(to_hex(tickets.blob.data() + 8, 4), "001d1301");
  EXPECT_EQ(to_hex(tickets.blob.data() + tickets.blob.size() - 32, 32),
            "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
}

// No header or record arrives whole this way, so the engine has to keep the parts between calls
// and still act on each message once.
TEST_F(Rfc8448, ByteAtATimeGivesTheSameFlight) {
  ASSERT_EQ(feed(flight(), 1), 0);
  EXPECT_EQ(to_hex(out.base, out.length), kClientFinishedRecord);
  EXPECT_EQ(log.lines.size(), 4u);
}

// The server's Finished with one bit changed, sealed again under the
// trace's server handshake key: 51, and the plaintext alert alone goes out.
TEST_F(Rfc8448, WrongServerFinishedIsDecryptError) {
  // Fed alone so that the connection has the server's handshake keys before the next record is
  // opened by hand.
  const Bytes sh = hex(kServerHelloRecord);
  size_t n = sh.size();
  ASSERT_EQ(tls13_drive_handshake(c, &out, sh.data(), &n, nullptr), TLS13_IN_PROGRESS);
  const Bytes rec = hex(kServerFlightRecord);
  Bytes pt(rec.size());
  uint8_t nonce[12];
  // The nonce is the IV combined by XOR with the record number. This is the first record under the
  // key, number 0, so the IV serves unchanged.
  std::memcpy(nonce, c->dec.aead->static_iv, 12);
  // The 5 header bytes are the associated data, and the plaintext is shorter than the record by
  // them and the 16-byte tag: 679 - 21 = 658.
  ASSERT_EQ(c->dec.aead->decrypt(c->dec.aead, pt.data(), rec.data() + 5, rec.size() - 5, nonce, rec.data(), 5),
            rec.size() - 5 - 16);
  pt.resize(rec.size() - 5 - 16);
  pt[pt.size() - 2] ^= 1;  // last byte of verify_data (the content type follows)
  // A separate sealing context from the same secret, so the altered record authenticates and the
  // failure comes from the Finished check, not from decryption.
  tls13_aead *enc = tls13_aead_make(&tls13_suite_aes128_gcm_sha256, nullptr, 1, c->dec.secret);
  // The altered plaintext has the same length, so the original header still fits.
  Bytes bad(rec.begin(), rec.begin() + 5);
  bad.resize(rec.size());
  enc->encrypt_init(enc, nonce, bad.data(), 5);
  size_t w = enc->encrypt_update(enc, bad.data() + 5, pt.data(), pt.size());
  // Puts the tag behind the ciphertext, filling the last 16 bytes of the record.
  enc->encrypt_final(enc, bad.data() + 5 + w);
  enc->dispose(enc);
  std::free(enc);
  n = bad.size();
  EXPECT_EQ(tls13_drive_handshake(c, &out, bad.data(), &n, nullptr), TLS13_DECRYPT_ERROR);
  // An alert record with a 2-byte body: level 2, fatal, and description 0x33 = 51.
  EXPECT_EQ(to_hex(out.base, out.length), "15030300020233");
  EXPECT_EQ(tls13_last_alert_description(c), 51);
}

}  // namespace
