// CertificateRequest, the server's Certificate and CertificateVerify, and
// the client's Certificate and CertificateVerify. The engine parses and
// writes the messages and builds the signed input; checking the chain and
// signatures, and choosing and signing with the client's credentials, are
// the configuration's callbacks. Without check_server_chain the server is
// not authenticated: the port installs it whenever a CA list is loaded.
#include <cstdlib>
#include <cstring>

#include "tls13_internal.h"

using namespace tls13;

namespace {

// Handles both sides' certificate authentication during the client's handshake. A
// CertificateRequest stores its schemes on the connection and sets a flag, which later makes the
// Finished step call tls13_send_client_auth. The server's Certificate may leave a verifier on the
// connection, and the following CertificateVerify uses it up. Each accepted message joins the
// transcript at a fixed point, because the signatures cover the transcript as it stood just before
// the CertificateVerify.
constexpr uint16_t kExtSigAlgs = 13, kExtCertAuthorities = 47;
constexpr size_t kMaxCerts = 16, kMaxSchemes = 16, kMaxAuthorities = 16;
constexpr uint16_t kServerSchemes[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806};
constexpr char kServerContext[] = "TLS 1.3, server CertificateVerify";
constexpr char kClientContext[] = "TLS 1.3, client CertificateVerify";

void free_request_context(tls13_conn *c) {
  std::free(c->cr_context);
  c->cr_context = nullptr;
  c->cr_context_len = 0;
}

}  // namespace

int tls13_handle_certificate_request(tls13_conn *c, const uint8_t *msg, size_t len) {
  // Skips the handshake header, one type byte and a three-byte length, so len must be at least 4.
  Reader rd{msg + 4, len - 4};
  Reader ctx = rd.vec(1);
  Reader ex = rd.vec(2);
  if (!rd.ok || rd.n) return TLS13_DECODE_ERROR;
  free_request_context(c);
  if (ctx.n) {
    c->cr_context = static_cast<uint8_t *>(std::malloc(ctx.n));
    if (!c->cr_context) return TLS13_NO_MEMORY;
    std::memcpy(c->cr_context, ctx.p, ctx.n);
    c->cr_context_len = ctx.n;
    // During the main handshake TLS 1.3 requires an empty context, so even a well-formed one ends
    // the connection.
    return TLS13_ILLEGAL_PARAMETER;
  }
  uint64_t seen = 0;
  bool sig_algs = false;
  // These entries point into msg and are valid only while it is, so the callback must copy what it
  // wants to keep.
  tls13_bytes cas[kMaxAuthorities];
  size_t ncas = 0;
  c->cr_scheme_count = 0;
  while (ex.n) {
    const uint16_t type = uint16_t(ex.be(2));
    Reader d = ex.vec(2);
    if (!ex.ok) return TLS13_DECODE_ERROR;
    if (int r = tls13_check_extension(c, kHsCertificateRequest, type, &seen, d.p, d.n)) return r;
    if (type == kExtSigAlgs) {
      Reader list = d.vec(2);
      if (!d.ok || d.n || (list.n & 1)) return TLS13_DECODE_ERROR;
      while (list.n) {
        const uint16_t s = uint16_t(list.be(2));
        // Schemes past the sixteenth are still parsed but dropped.
        if (c->cr_scheme_count < kMaxSchemes) c->cr_schemes[c->cr_scheme_count++] = s;
      }
      sig_algs = true;
    } else if (type == kExtCertAuthorities) {
      Reader list = d.vec(2);
      if (!d.ok || d.n) return TLS13_DECODE_ERROR;
      while (list.n) {
        Reader dn = list.vec(2);
        if (!list.ok) return TLS13_DECODE_ERROR;
        if (ncas < kMaxAuthorities) cas[ncas++] = {dn.p, dn.n};
      }
    }
  }
  // An extension with an empty list passes here with a scheme count of 0; tls13_send_client_auth
  // then fails with the same error.
  if (!sig_algs) return TLS13_MISSING_EXTENSION;
  if (tls13_choose_cert_cb *cb = c->config->choose_client_certificate) {
    if (cb->op(cb, c, c->cr_schemes, c->cr_scheme_count, cas, ncas,
               c->config->client_cert_type == 2) != 0)
      return TLS13_ILLEGAL_PARAMETER;
  }
  c->cert_requested = 1;
  tls13_transcript_update(c->schedule, msg, len);
  return TLS13_IN_PROGRESS;
}

int tls13_handle_certificate(tls13_conn *c, const uint8_t *msg, size_t len) {
  Reader rd{msg + 4, len - 4};
  Reader ctx = rd.vec(1);
  Reader list = rd.vec(3);
  if (!rd.ok || rd.n) return TLS13_DECODE_ERROR;
  if (ctx.n) return TLS13_ILLEGAL_PARAMETER;
  tls13_bytes certs[kMaxCerts];
  size_t count = 0, total = 0;
  while (list.n) {
    Reader cert = list.vec(3);
    Reader ex = list.vec(2);
    if (!list.ok) return TLS13_DECODE_ERROR;
    // Starts afresh for each entry, because extensions belong to a single certificate and may
    // recur on the next one.
    uint64_t seen = 0;
    while (ex.n) {
      const uint16_t type = uint16_t(ex.be(2));
      Reader d = ex.vec(2);
      if (!ex.ok) return TLS13_DECODE_ERROR;
      if (int r = tls13_check_extension(c, kHsCertificate, type, &seen, d.p, d.n)) return r;
    }
    // A list of 20 certificates is parsed to its end, but the callback sees the first 16, so count
    // is 16 and total 20.
    if (count < kMaxCerts) certs[count++] = {cert.p, cert.n};
    ++total;
  }
  if (total == 0) return TLS13_ILLEGAL_PARAMETER;
  tls13_transcript_update(c->schedule, msg, len);
  if (tls13_check_chain_cb *cb = c->config->check_server_chain) {
    if (c->verifier) {  // a second Certificate: drop the first verifier
      // A call with scheme 0 and no data only releases the verifier's context; tls13_conn_destroy
      // does the same.
      c->verifier(c->verifier_ctx, 0, nullptr, 0, nullptr, 0);
      c->verifier = nullptr;
      c->verifier_ctx = nullptr;
    }
    if (int r = cb->op(cb, c, &c->verifier, &c->verifier_ctx, certs, count)) return r;
  }
  return TLS13_IN_PROGRESS;
}

int tls13_handle_certificate_verify(tls13_conn *c, const uint8_t *msg, size_t len) {
  Reader rd{msg + 4, len - 4};
  const uint16_t scheme = uint16_t(rd.be(2));
  Reader sig = rd.vec(2);
  if (!rd.ok) return TLS13_DECODE_ERROR;
  bool known = false;
  for (uint16_t s : kServerSchemes) known |= (s == scheme);
  // Tested before the trailing bytes, so an unknown scheme is reported as illegal_parameter even
  // when the message is also too long.
  if (!known) return TLS13_ILLEGAL_PARAMETER;
  if (rd.n) return TLS13_DECODE_ERROR;
  uint8_t input[227];
  // Must run before this message enters the transcript: the server signed the hash up to and
  // including its Certificate.
  const size_t n = tls13_cv_input(input, c->schedule, kServerContext);
  tls13_transcript_update(c->schedule, msg, len);
  int r = 0;
  if (c->verifier) {
    r = c->verifier(c->verifier_ctx, scheme, input, n, sig.p, sig.n);
    c->verifier = nullptr;  // used once; it released its context
    c->verifier_ctx = nullptr;
  }
  tls13_wipe(input, sizeof input);
  return r ? r : TLS13_IN_PROGRESS;
}

int tls13_send_client_auth(tls13_conn *c, tls13_msg_writer *w) {
  tls13_config *cfg = c->config;
  if (c->cr_scheme_count == 0) return TLS13_MISSING_EXTENSION;
  const tls13_bytes rc = {c->cr_context, c->cr_context_len};
  tls13_buf *b = w->out;
  int r;
  if (tls13_write_cert_cb *cb = cfg->write_client_certificate) {
    // This branch neither hashes nor commits anything itself, so the callback gets the writer and
    // the schedule to do so.
    r = cb->op(cb, c, w, c->schedule, rc);
  } else {
    r = w->begin(w, kHsCertificate);
    // An offset rather than a pointer, because the appends below may move the buffer.
    const size_t msg_start = w->record_start + kRecordHeader;
    if (!r) r = buf_put_be(b, uint32_t(rc.len), 1);
    if (!r) r = tls13_buf_append(b, rc.ptr, rc.len);
    const size_t list = b->length;
    if (!r) r = buf_put_be(b, 0, 3);
    for (uint32_t i = 0; !r && i < cfg->client_chain_count; ++i) {
      r = buf_put_be(b, uint32_t(cfg->client_chain[i].len), 3);
      if (!r) r = tls13_buf_append(b, cfg->client_chain[i].ptr, cfg->client_chain[i].len);
      if (!r) r = buf_put_be(b, 0, 2);
    }
    if (!r) {
      // The lengths are known only now. One 500-byte certificate gives a list of 3 + 500 + 2 = 505
      // bytes and, with an empty context, a message body of 1 + 3 + 505 = 509.
      put_be(b->base + list, uint32_t(b->length - list - 3), 3);
      put_be(b->base + msg_start + 1, uint32_t(b->length - msg_start - 4), 3);
      // The transcript takes the plaintext message without its record header, so it is updated
      // before the commit.
      tls13_transcript_update(c->schedule, b->base + msg_start, b->length - msg_start);
      r = w->commit(w);
    }
  }
  if (r) return r;
  if (tls13_sign_cb *sign = cfg->sign_client_verify) {
    uint8_t input[227];
    // By now the transcript includes the client's own Certificate, which this signature has to
    // cover.
    const size_t n = tls13_cv_input(input, c->schedule, kClientContext);
    r = w->begin(w, kHsCertificateVerify);
    const size_t msg_start = w->record_start + kRecordHeader;
    if (!r) r = buf_put_be(b, 0, 4);  // scheme and length, filled in below
    const size_t sig_start = b->length;
    uint16_t scheme = 0;
    if (!r) r = sign->op(sign, c, &scheme, b, input, n, c->cr_schemes, c->cr_scheme_count);
    tls13_wipe(input, sizeof input);
    if (r) return r;
    // The four reserved bytes sit just before sig_start. A 256-byte signature gives a length field
    // of 256 and a message length of 260.
    put_be(b->base + sig_start - 4, scheme, 2);
    put_be(b->base + sig_start - 2, uint32_t(b->length - sig_start), 2);
    put_be(b->base + msg_start + 1, uint32_t(b->length - msg_start - 4), 3);
    tls13_transcript_update(c->schedule, b->base + msg_start, b->length - msg_start);
    if ((r = w->commit(w))) return r;
  }
  free_request_context(c);
  return 0;
}
