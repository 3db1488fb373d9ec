// The engine's private records and the calls between its parts: record
// layer (tls13_record.cpp), key schedule (tls13_schedule.cpp), hello
// messages (tls13_hello.cpp), certificates (tls13_cert.cpp), pre-shared keys
// and tickets (tls13_psk.cpp), groups (tls13_groups.cpp) and the
// connection with its state machine (tls13_conn.cpp).
#ifndef TLS13_INTERNAL_H
#define TLS13_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "err.h"
#include "msg.h"
#include "tls13.h"

// Callers count on this not returning: protect, for one, goes on to use e->aead right after the
// check. __LINE__ expands where the macro is used, so the reported line is that of the failing
// check.
#define TLS13_FATAL(p1, p2) ERR_FATAL_AT("tls13", __LINE__, (p1), (p2), 0)
#define TLS13_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)

namespace tls13 {

constexpr size_t kRecordHeader = 5;
// Counts content only. The inner type byte and the AEAD tag come on top, which is why protected
// records are judged against a higher limit in record_limit.
constexpr size_t kMaxPlainRecord = 16384;
constexpr uint8_t kCtCcs = 20, kCtAlert = 21, kCtHandshake = 22, kCtAppData = 23;
constexpr uint8_t kHsClientHello = 1, kHsServerHello = 2, kHsNewSessionTicket = 4,
                  kHsEncryptedExtensions = 8, kHsCertificate = 11, kHsCertificateRequest = 13,
                  kHsCertificateVerify = 15, kHsFinished = 20, kHsKeyUpdate = 24,
                  kHsMessageHash = 254;
// Bounds both the offer arrays and the extra schedules. external_psks still checks table entries
// past the eighth against the table's length, but does not offer them.
constexpr int kMaxPsks = 8;

// Big-endian reads over a bounded cursor: every read checks what remains,
// so a short message fails as decode_error and never reads past its end.
struct Reader {
  const uint8_t *p;
  size_t n;
  bool ok = true;
  bool take(size_t k, const uint8_t **out) {
    // Failure sticks: once ok is false each later read fails too, so a parser can do a run of
    // reads and test ok once at the end.
    if (!ok || n < k) return ok = false;
    *out = p;
    p += k;
    n -= k;
    return true;
  }
  // Holds at most four bytes; a larger k would shift the first ones out. A failed read gives 0,
  // which only ok tells apart from a real zero.
  uint32_t be(size_t k) {
    const uint8_t *q;
    if (!take(k, &q)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < k; ++i) v = v << 8 | q[i];
    return v;
  }
  // A vector with a k-byte length: a sub-reader over its body.
  Reader vec(size_t k) {
    // With k = 2 and the bytes 00 03 61 62 63 64, the result covers 61 62 63 and this reader is
    // left at 64. A length beyond the remaining bytes marks both readers as failed.
    const size_t len = be(k);
    const uint8_t *q = nullptr;
    if (!take(len, &q)) return Reader{nullptr, 0, false};
    return Reader{q, len, true};
  }
};

// Writes the low k bytes of v, highest first: 300 with k = 2 becomes 01 2C. Higher bytes that do
// not fit are dropped silently, so callers must bound v.
inline void put_be(uint8_t *p, uint32_t v, size_t k) {
  for (size_t i = 0; i < k; ++i) p[i] = uint8_t(v >> (8 * (k - 1 - i)));
}
// Has no bounds check, unlike Reader; the caller must know that k bytes are there.
inline uint32_t get_be(const uint8_t *p, size_t k) {
  uint32_t v = 0;
  for (size_t i = 0; i < k; ++i) v = v << 8 | p[i];
  return v;
}
int buf_put_be(tls13_buf *b, uint32_t v, size_t k);
int buf_reserve(tls13_buf *b, size_t n);  // grows and advances length by n

}  // namespace tls13

// State of one traffic direction. The secret is kept after the cipher is built because a KeyUpdate
// derives the next secret from it.
struct tls13_direction_keys {
  uint8_t secret[TLS13_MAX_DIGEST];
  uint32_t epoch;
  // Owned here and freed by tls13_direction_release. It stays null until a secret is installed,
  // and also when secrets go to the export callback instead.
  tls13_aead *aead;
  // Number of records handled under the current key. It goes into each nonce, so it may restart at
  // 0 only together with a new key.
  uint64_t seq;
};

struct tls13_schedule_hash {
  const tls13_hash_kind *alg;
  tls13_hash *ctx;
};

struct tls13_schedule {
  // Counts calls to tls13_schedule_advance: 1 is the early secret, 2 the handshake secret, 3 the
  // master secret.
  uint32_t generation;
  const char *prefix;
  uint8_t secret[TLS13_MAX_DIGEST];
  uint32_t hash_count;
  // Slot 0 decides the hash for every derivation; the others only keep transcripts running until
  // the suite is known.
  tls13_schedule_hash hashes[4];
};

// Use is begin, append the body to out, commit. There is one record_start, so messages cannot be
// nested.
struct tls13_msg_writer {
  tls13_buf *out;
  // Points at the connection's live keys, so a secret installed between two messages applies to
  // the next commit.
  tls13_direction_keys *enc;
  uint32_t header_len;
  uint16_t max_record;
  int (*begin)(tls13_msg_writer *w, uint8_t hs_type);
  int (*commit)(tls13_msg_writer *w);
  tls13_conn *conn;
  // An offset rather than a pointer, because out may move when it grows.
  size_t record_start;
};

enum : uint32_t {
  TLS13_F_SERVER = 1u << 0,
  TLS13_F_PSK_ACCEPTED = 1u << 1,
  TLS13_F_SEND_CCS = 1u << 2,
  // Set when the peer asks for an update or the send counter gets high; tls13_write_data acts on
  // it and clears it.
  TLS13_F_KEY_UPDATE_NEEDED = 1u << 3,
  TLS13_F_KEY_UPDATE_REQUEST = 1u << 4,
};

struct tls13_conn {
  tls13_config *config;
  uint32_t state;
  tls13_buf record;
  tls13_buf message;
  tls13_schedule *schedule;
  // Schedules for the offered keys after the first: key i uses extra[i - 1]. tls13_psk_accept
  // swaps the chosen one into schedule and frees the rest.
  tls13_schedule *extra[tls13::kMaxPsks];
  uint16_t extra_count;
  tls13_direction_keys dec;
  tls13_direction_keys enc;
  char *server_name;
  char *protocol;
  const tls13_group *group;
  const tls13_suite *suite;
  uint8_t client_random[32];
  uint16_t offered_versions[4];
  uint32_t flags;
  size_t session_id_len;
  uint8_t session_id[32];
  tls13_group_keys *selected_keys;
  tls13_group_keys **group_keys;  // one slot per configured group
  size_t group_count;
  uint8_t hs_flags;  // bit 0 PSK offered
  uint8_t psk_is_ticket;
  uint16_t psk_count;
  uint8_t cert_requested;
  uint8_t *cr_context;
  size_t cr_context_len;
  uint16_t cr_schemes[16];
  uint32_t cr_scheme_count;
  tls13_cv_verifier verifier;
  void *verifier_ctx;
  // Level and description of the last alert, whether sent or received.
  uint8_t alert_level;
  uint8_t alert_desc;
  uint64_t sent_ext;
  uint8_t empty[1];  // the receive buffers' zero-length first storage
};

// ---- record layer ---------------------------------------------------------
void tls13_writer_setup(tls13_msg_writer *w, tls13_conn *c, tls13_buf *out);
// Reads at most one record from in (buffering a partial one) and handles
// it. plain: where decrypted records go; flight: the writer's buffer for
// messages the handshake sends in answer.
int tls13_read_one_record(tls13_conn *c, tls13_buf *plain, tls13_buf *flight, const uint8_t *in,
                          size_t avail, size_t *consumed, const tls13_hello_options *opts);
int tls13_write_protected_records(tls13_buf *b, uint8_t type, const uint8_t *src, size_t len,
                                  tls13_direction_keys *e, size_t max);
int tls13_write_key_update(tls13_conn *c, tls13_buf *out, uint8_t request);
int tls13_handle_key_update(tls13_conn *c, const uint8_t *msg, size_t len);
void tls13_direction_release(tls13_direction_keys *d);

// ---- key schedule -----------------------------------------------------------
tls13_schedule *tls13_schedule_create(const tls13_suite *preferred, const tls13_suite *const *offered,
                                      const char *prefix);
void tls13_schedule_free(tls13_schedule *s);
const tls13_hash_kind *tls13_schedule_hash_kind(const tls13_schedule *s);
int tls13_schedule_advance(tls13_schedule *s, tls13_bytes ikm);
int tls13_schedule_narrow(tls13_schedule *s, const tls13_suite *suite, int reset);
void tls13_transcript_update(tls13_schedule *s, const uint8_t *p, size_t n);
int tls13_transcript_hash(tls13_schedule *s, uint8_t *out);
int tls13_transcript_message_hash(tls13_schedule *s);
int tls13_derive_secret(tls13_schedule *s, uint8_t *out, const char *label);
int tls13_derive_secret_empty(tls13_schedule *s, uint8_t *out, const char *label);
int tls13_resumption_secret(tls13_schedule *s, uint8_t *out, tls13_bytes nonce);
int tls13_verify_data(uint8_t *out, tls13_schedule *s, const uint8_t *base_secret);
size_t tls13_cv_input(uint8_t *out, tls13_schedule *s, const char *context);
int tls13_install_secret(tls13_conn *c, int encrypt, const char *label, uint32_t epoch,
                         int skip_notify);
int tls13_next_secret(tls13_conn *c, tls13_direction_keys *d);
void tls13_emit_key_log(tls13_conn *c, const char *label, const uint8_t *secret, size_t len);
tls13_aead *tls13_aead_make(const tls13_suite *suite, const char *prefix, int encrypt,
                            const uint8_t *secret);

// ---- handshake messages -----------------------------------------------------
int tls13_dispatch(tls13_conn *c, tls13_buf *flight, uint8_t type, const uint8_t *msg, size_t len,
                   int ends_record, const tls13_hello_options *opts);
int tls13_write_client_hello(tls13_conn *c, tls13_msg_writer *w, const tls13_hello_options *opts,
                             tls13_bytes cookie);
struct tls13_server_hello {
  int is_hrr;
  tls13_bytes session_id;
  uint16_t suite;
  uint16_t version;
  int has_psk;
  uint16_t psk_index;
  uint16_t share_group;
  tls13_bytes share;
  int has_share;
  tls13_bytes cookie;
};
int tls13_parse_server_hello(tls13_conn *c, tls13_server_hello *r, const uint8_t *msg, size_t len);
int tls13_handle_encrypted_extensions(tls13_conn *c, const uint8_t *msg, size_t len);
int tls13_check_extension(tls13_conn *c, uint8_t msg_type, uint16_t ext, uint64_t *seen,
                          const uint8_t *data, size_t len);
int tls13_handle_certificate_request(tls13_conn *c, const uint8_t *msg, size_t len);
int tls13_handle_certificate(tls13_conn *c, const uint8_t *msg, size_t len);
int tls13_handle_certificate_verify(tls13_conn *c, const uint8_t *msg, size_t len);
int tls13_send_client_auth(tls13_conn *c, tls13_msg_writer *w);
// Pre-shared keys: fills the identities for the ClientHello (0 none).
struct tls13_psk_offer {
  uint16_t count;
  // Identities and keys are views into the PSK table or the ticket blob, not copies, so that
  // storage must outlive the offer.
  tls13_bytes identity[tls13::kMaxPsks];
  tls13_bytes key[tls13::kMaxPsks];
  // 0 for external keys. For a ticket it is the milliseconds since receipt plus the ticket's
  // age_add, wrapping at 32 bits.
  uint32_t age[tls13::kMaxPsks];
  int ticket;
};
int tls13_psk_setup(tls13_conn *c, const tls13_hello_options *opts, tls13_psk_offer *offer);
int tls13_psk_accept(tls13_conn *c, uint16_t index);
int tls13_handle_new_session_ticket(tls13_conn *c, const uint8_t *msg, size_t len);
void tls13_release_extra_schedules(tls13_conn *c);

// ---- groups -------------------------------------------------------------------
void tls13_release_group_keys(tls13_conn *c);

#endif
