// The request handlers: generate, import, export, characteristics, and
// the begin/update/finish/abort of operations; the operation-handle table;
// the use checks made at begin.
#include "morvane_internal.h"

namespace {

// A handle of 0 marks a free entry. The table points at the context without owning it: clearing an
// entry does not release op, which end_operation does separately.
struct HandleEntry {
  uint64_t handle;
  km_operation *op;
};
HandleEntry g_handles[KM_MAX_HANDLES];

// The usage table: a random tag (0 marks a free entry), the key and its
// record, which the table owns.
struct UsageEntry {
  uint64_t tag;
  uint64_t key_id;
  KmUsage *rec;
};
UsageEntry g_usage[KM_MAX_USAGE];

const KmAlgorithmEntry *const kAlgorithms[] = {&km_rsa_entry, &km_ec_entry, &km_aes_entry, &km_hmac_entry};

// The caller's identity: every key is bound to it, so a request without
// one is refused.
int32_t bind_caller(BroltObject creds, km_operation *op) {
  // Whatever code getAppId gives, the handlers see KM_E_INVALID_ARGUMENT; the original code
  // survives in the log line. This must come before a blob is sealed or opened, because the
  // sealing key depends on the caller's identity.
  const int32_t r = getAppId(creds, op);
  if (r == 0) return 0;
  KM_LOG("genKeyHandler call to getAppId failed with err: %d", (int)r);
  return KM_E_INVALID_ARGUMENT;
}

// Fills op->rot; the OS version and patch level that km_boot_state also reports are dropped here,
// whereas add_kmta_origin_tags stores them in a new key.
void fill_boot_state(km_operation *op) {
  uint32_t v, p;
  km_boot_state(op->rot, &v, &p);
}

// Stamps a new key with what the caller may not choose. It runs after parseGenImportKey, so its
// assignments replace whatever parsing left in these fields. genKeyHandler passes origin 0 and
// importKeyHandler passes 2.
int32_t add_kmta_origin_tags(uint32_t origin, km_operation *op) {
  KmKeyblob &b = op->keyblob;
  static const uint8_t kFormat[16] = {'D', 'K', 'M', 'K', 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  memcpy(b.format, kFormat, 16);
  b.p.usage = {1, 0};
  b.p.origin = {1, origin};
  // The id feeds the derivation of the blob's sealing key, so without random bytes no key is made.
  // The failure is logged under "addkeyId" by calling km_log_fail directly, as KM_FAIL would print
  // this function's name.
  if (!km_random(&b.key_id, 8)) {
    km_log_fail("addkeyId", __LINE__, KM_E_UNKNOWN);
    return KM_E_UNKNOWN;
  }
  // Generated keys are recorded in the rollback table when it is open (it
  // never is here): a full table leaves the key without the mark.
  b.p.rollback_resistant = 0;
  // Imported keys (origin 2) skip the store and stay unmarked. For a generated key, 0 sets the
  // mark, KM_E_KEY_MAX_OPS_EXCEEDED is tolerated, and any other code fails the request before a
  // blob is written.
  if (origin == 0 && km_rpmb_opened()) {
    const int32_t r = km_add_key_id_rpmb(b.key_id);
    if (r == 0) b.p.rollback_resistant = 1;
    else if (r != KM_E_KEY_MAX_OPS_EXCEEDED) return km_log_fail("addkeyId", __LINE__, r), r;
  }
  b.p.creation_date = {1, km_current_date()};
  uint32_t v, p;
  km_boot_state(op->rot, &v, &p);
  b.p.os_version = {1, v};
  b.p.os_patch = {1, p};
  return 0;
}

}  // namespace

int32_t km_check_key_id(km_operation *op, uint8_t skip) {
  // The mark comes from the key's own header, so an unmarked key passes without a lookup. Begin
  // sets skip for a public operation; getKeyCharacteristics passes 0 and so exempts nothing.
  if (!op->keyblob.p.rollback_resistant || skip) return 0;
  KM_LOG("operation->keyblob.keyId: %llu", (unsigned long long)op->keyblob.key_id);
  const int32_t r = km_check_key_id_rpmb(op->keyblob.key_id);
  if (r) KM_LOG("Failed in km_check_key_id_rpmb:%d", (int)r);
  return r;
}

namespace {

// Characteristics: a map of nine integer entries from the packed header.
int32_t serializeGetCharacteristics(km_operation *op, km_out_buffer *rsp) {
  // The full 395 header bytes are demanded although the encoder below is capped at 160. This check
  // is what keeps that fixed cap inside the caller's buffer.
  if (rsp->buffer_size < KM_HEADER_BYTES) {
    KM_LOG("%s: rsplen less than required length rsplen: %u required_len: %u", "serializeGetCharacteristics",
           (unsigned)rsp->buffer_size, (unsigned)KM_HEADER_BYTES);
    return KM_E_INSUFFICIENT_BUFFER;
  }
  // A null buffer with a sufficient stated size succeeds, with data_length left as it was.
  if (!rsp->data) return 0;
  memset(rsp->data, 0, rsp->buffer_size);
  uint8_t hdr[KM_HEADER_BYTES];
  // The values are read back from the packed header by byte offset, so a change to the layout
  // km_write_key_header produces must be carried into the offsets below.
  km_write_key_header(op, hdr);
  CborEncoder e;
  cbor_encode_open(&e, rsp->data, 160);
  cbor_open_map(&e, CBOR_NO_LABEL);
  cbor_add_int(&e, 51, km_rd32(hdr + 53));
  cbor_add_int(&e, 52, km_rd32(hdr + 58));
  struct List {
    int64_t label;
    uint32_t at, count_at;
  };
  // Label, offset of the first element, offset of the count. The count directly follows a fixed
  // array of 32-bit slots: for label 53, 28 + 5 * 4 = 48; for label 54, 86 + 8 * 4 = 118.
  const List lists[] = {{53, 28, 48}, {54, 86, 118}, {55, 122, 154}, {56, 62, 82}};
  for (const List &l : lists) {
    cbor_open_array(&e, l.label);
    const uint32_t n = km_rd32(hdr + l.count_at);
    for (uint32_t i = 0; i < n; i++) cbor_add_int(&e, CBOR_NO_LABEL, km_rd32(hdr + l.at + 4 * i));
    cbor_close(&e);
  }
  cbor_add_int(&e, 57, km_rd32(hdr + 165));
  // This entry is a single byte in the header, unlike the 32-bit values around it and the 64-bit
  // one at 170.
  cbor_add_int(&e, 58, hdr[158]);
  cbor_add_int(&e, 59, (int64_t)km_rd64(hdr + 170));
  cbor_close(&e);
  uint32_t n = 0;
  if (cbor_finish(&e, &n) == 0) rsp->data_length = n;
  return 0;
}

// Returns the nonce to the caller of an encryption. It runs after the algorithm's begin and so
// reports the nonce as begin left it. With no nonce, or for another purpose, it succeeds without
// touching rsp, which may then be null.
int32_t serializeBegin(km_operation *op, km_out_buffer *rsp) {
  const KmAlgCtx &a = op->alg;
  if (!a.nonce.data || !a.nonce.len || a.purpose.v != KM_PURPOSE_ENCRYPT) return 0;
  if (a.nonce.len > KM_NONCE_MAX) return KM_E_INSUFFICIENT_BUFFER;
  if (!rsp || !rsp->data) return KM_E_INVALID_ARGUMENT;
  CborEncoder e;
  cbor_encode_open(&e, rsp->data, rsp->buffer_size);
  cbor_open_map(&e, CBOR_NO_LABEL);
  cbor_add_bytes(&e, 58, a.nonce.data, a.nonce.len);
  cbor_close(&e);
  uint32_t n = 0;
  const int r = cbor_finish(&e, &n);
  // Encoder code 1 is reported as a buffer that is too small. Any other code becomes 11, a
  // positive value outside KmError, so callers must test for nonzero rather than for negative.
  if (r == 1) return KM_E_INSUFFICIENT_BUFFER;
  if (r) return 11;
  rsp->data_length = n;
  return 0;
}

// A presented blob into a fresh context bound to the caller.
int32_t open_blob(BroltObject creds, const uint8_t *blob, uint32_t len, km_operation **out) {
  // On success the caller owns the context and must release it. On failure it is released here and
  // *out is not written.
  km_operation *op = km_operation_new();
  if (!op) return KM_E_MEMORY;
  int32_t r = bind_caller(creds, op);
  if (!r) {
    fill_boot_state(op);
    r = deserializeKeyBlobCommon(blob, len, op);
  }
  if (r) {
    km_operation_release(op);
    return r;
  }
  *out = op;
  return 0;
}

// A begin request into the context: the begin parameters, the purpose and
// the presented blob.
int32_t deserializeBegin(uint32_t purpose, const uint8_t *blob, uint32_t blen, const uint8_t *params, uint32_t plen,
                         km_operation *op) {
  const int32_t r = parseBeginInputs(params, plen, op);
  if (r) return r;
  // Set after parsing, so the purpose argument of the request wins over anything parseBeginInputs
  // may have left there.
  op->alg.purpose = {1, purpose};
  KM_LOG("operation->algCtx.purpose: %u", (unsigned)purpose);
  fill_boot_state(op);
  return deserializeKeyBlobCommon(blob, blen, op);
}

// The table entry goes first: op->handle must be read while op is still alive, and no entry may
// keep pointing at a released context. The caller must not use op afterwards.
void end_operation(km_operation *op) {
  km_remove_operation(op->handle);
  km_operation_release(op);
}

}  // namespace

const KmAlgorithmEntry *km_find_algorithm(uint32_t algorithm) {
  // An entry without a generate function counts as absent, even for the operations that do not
  // generate.
  for (int i = 3; i >= 0; i--)
    if (kAlgorithms[i] && kAlgorithms[i]->algorithm == algorithm && kAlgorithms[i]->generate) return kAlgorithms[i];
  return nullptr;
}

uint64_t km_add_handle(km_operation *op) {
  for (HandleEntry &e : g_handles) {
    if (e.handle) continue;
    uint64_t h = 0;
    // A random value of 0 would read as a free entry, so it is refused like a failed generator.
    // Both cases end in the same 0 as a full table, which begin reports as
    // KM_E_TOO_MANY_OPERATIONS.
    if (!km_random(&h, 8) || !h) break;
    e.handle = h;
    e.op = op;
    return h;
  }
  KM_LOG("free handle not found");
  return 0;
}

km_operation *km_find_operation(uint64_t handle) {
  // Free entries hold 0, so 0 must not be looked up as a handle.
  if (!handle) return nullptr;
  for (HandleEntry &e : g_handles)
    if (e.handle == handle) return e.op;
  return nullptr;
}

// Forgets the handle without releasing the context, which stays with the caller. An unknown handle
// changes nothing.
void km_remove_operation(uint64_t handle) {
  if (!handle) return;
  for (HandleEntry &e : g_handles)
    if (e.handle == handle) e = HandleEntry{};
}

uint64_t km_add_handle_velocity(uint64_t key_id, KmUsage *rec) {
  // No search is made for an existing record of key_id. Callers should try km_find_usage first,
  // since with duplicates it returns the record in the lowest entry.
  for (UsageEntry &e : g_usage) {
    if (e.tag) continue;
    uint64_t t = 0;
    if (!km_random(&t, 8) || !t) break;
    e = UsageEntry{t, key_id, rec};
    return t;
  }
  KM_LOG("free handle not found");
  return 0;
}

KmUsage *km_find_usage(uint64_t key_id) {
  for (UsageEntry &e : g_usage)
    if (e.tag && e.key_id == key_id) return e.rec;
  return nullptr;
}

void km_purge_usage(uint64_t now) {
  // The comparison is strict and a time of 0 means not recorded. With now at 5000, a record from
  // 4999 is wiped and freed, while those holding 5000 or 0 stay.
  for (UsageEntry &e : g_usage)
    if (e.tag && e.rec && e.rec->time_last_op && e.rec->time_last_op < now) {
      km_wipe_free(e.rec, sizeof *e.rec);
      e = UsageEntry{};
    }
}

void km_clear_tables(void) {
  for (HandleEntry &e : g_handles) e = HandleEntry{};
  // Records are wiped and freed whatever their age, including those without a recorded time that
  // km_purge_usage keeps.
  for (UsageEntry &e : g_usage) {
    if (e.rec) km_wipe_free(e.rec, sizeof *e.rec);
    e = UsageEntry{};
  }
}

int32_t genKeyHandler(const uint8_t *params, uint32_t plen, BroltObject creds, km_out_buffer *rsp) {
  km_operation *op = km_operation_new();
  if (!op) return KM_FAIL(KM_E_MEMORY), KM_E_MEMORY;
  // From here r holds the first failure and the later steps are skipped. e is null only when r is
  // set, so e->generate is reached with a valid entry, and the single release below serves success
  // and failure alike.
  int32_t r = bind_caller(creds, op);
  if (!r) r = parseGenImportKey(params, plen, op);
  if (!r) r = add_kmta_origin_tags(0, op);
  const KmAlgorithmEntry *e = r ? nullptr : km_find_algorithm(op->keyblob.p.algorithm.v);
  if (!r && !e) r = KM_E_UNSUPPORTED_ALGORITHM;
  if (!r) r = e->generate(op);
  if (!r) r = serializeKeyBlob(rsp->data, rsp->buffer_size, op, &rsp->data_length);
  if (r) KM_FAIL(r);
  km_operation_release(op);
  return r;
}

int32_t importKeyHandler(const uint8_t *params, uint32_t plen, uint32_t format, const uint8_t *data, uint32_t dlen,
                         BroltObject creds, km_out_buffer *rsp) {
  km_operation *op = km_operation_new();
  if (!op) return KM_FAIL(KM_E_MEMORY), KM_E_MEMORY;
  int32_t r = bind_caller(creds, op);
  if (!r) r = parseGenImportKey(params, plen, op);
  // Origin 2 keeps an imported key out of the rollback table. The rest of the chain matches
  // genKeyHandler, with the algorithm's import slot supplying the key.
  if (!r) r = add_kmta_origin_tags(2, op);
  const KmAlgorithmEntry *e = r ? nullptr : km_find_algorithm(op->keyblob.p.algorithm.v);
  if (!r && !e) r = KM_E_UNSUPPORTED_ALGORITHM;
  if (!r) r = e->import(format, op, data, dlen);
  if (!r) r = serializeKeyBlob(rsp->data, rsp->buffer_size, op, &rsp->data_length);
  if (r) KM_FAIL(r);
  km_operation_release(op);
  return r;
}

int32_t exportKeyHandler(const uint8_t *blob, uint32_t blen, uint32_t format, BroltObject creds, km_out_buffer *rsp) {
  km_operation *op = nullptr;
  int32_t r = open_blob(creds, blob, blen, &op);
  if (r) return KM_FAIL(r), r;
  const KmAlgorithmEntry *e = km_find_algorithm(op->keyblob.p.algorithm.v);
  r = e ? e->export_key(format, op, rsp->data, rsp->buffer_size, &rsp->data_length) : KM_E_UNSUPPORTED_ALGORITHM;
  if (r) KM_FAIL(r);
  km_operation_release(op);
  return r;
}

int32_t getKeyCharacteristics(const uint8_t *blob, uint32_t blen, BroltObject creds, km_out_buffer *rsp) {
  km_operation *op = nullptr;
  int32_t r = open_blob(creds, blob, blen, &op);
  if (r) return KM_FAIL(r), r;
  // Checked before anything is encoded, so a marked key that the opened store does not hold yields
  // an error and no characteristics.
  r = km_check_key_id(op, 0);
  if (!r) r = serializeGetCharacteristics(op, rsp);
  if (r) KM_FAIL(r);
  km_operation_release(op);
  return r;
}

int32_t operation_begin_handler(uint32_t purpose, const uint8_t *blob, uint32_t blen, const uint8_t *params,
                                uint32_t plen, BroltObject creds, km_out_buffer *rsp, uint64_t *handle) {
  km_operation *op = km_operation_new();
  if (!op) return KM_FAIL(KM_E_MEMORY), KM_E_MEMORY;
  int32_t r = bind_caller(creds, op);
  if (!r) r = deserializeBegin(purpose, blob, blen, params, plen, op);
  const KmAlgorithmEntry *e = r ? nullptr : km_find_algorithm(op->keyblob.p.algorithm.v);
  if (!r && !e) r = KM_E_UNSUPPORTED_ALGORITHM;
  // No algorithm work has started yet, so releasing the context is enough. Failures after this
  // point must also call the algorithm's abort.
  if (r) {
    KM_FAIL(r);
    km_operation_release(op);
    return r;
  }
  uint8_t is_public = 0;
  // Must be known before the next two checks, as a public operation is exempt from both the
  // rollback lookup and the user authentication.
  r = e->is_public_operation(op, &is_public);
  if (!r) r = km_check_key_id(op, is_public);
  if (!r) r = user_auth_begin(op, is_public);
  if (!r) r = e->begin(op);
  if (!r) r = serializeBegin(op, rsp);
  if (!r) {
    // The handle is issued last, so no failed begin leaves an entry behind. Once it is stored, the
    // context lives until finish, abort or a failed update ends it.
    op->handle = km_add_handle(op);
    if (!op->handle) r = KM_E_TOO_MANY_OPERATIONS;
  }
  if (r) {
    KM_FAIL(r);
    // Abort needs the context to drop the algorithm's working state, so it comes before the
    // release.
    e->abort(op);
    km_operation_release(op);
    return r;
  }
  *handle = op->handle;
  return 0;
}

// The running operation of a handle, and the request's data with an empty
// range as none.
int32_t deserializeUpdate(uint64_t handle, const uint8_t **data, uint32_t *len, km_operation **op) {
  *op = km_find_operation(handle);
  if (!*op) return KM_FAIL(KM_E_INVALID_OPERATION_HANDLE), KM_E_INVALID_OPERATION_HANDLE;
  // If either half of the pair is empty, both are cleared, so the algorithms see a real range or
  // null with length 0, never a mixture.
  if (!*data || !*len) *data = nullptr, *len = 0;
  return 0;
}
int32_t deserializeFinish(uint64_t handle, const uint8_t **data, uint32_t *len, const uint8_t **sig, uint32_t *sig_len,
                          km_operation **op) {
  const int32_t r = deserializeUpdate(handle, data, len, op);
  if (r) return r;
  if (!*sig || !*sig_len) *sig = nullptr, *sig_len = 0;
  KM_LOG("input_length: %u", (unsigned)*len);
  KM_LOG("signature_length: %u", (unsigned)*sig_len);
  return 0;
}
int32_t deserializeAbort(uint64_t handle, km_operation **op) {
  *op = km_find_operation(handle);
  return *op ? 0 : (KM_FAIL(KM_E_INVALID_OPERATION_HANDLE), KM_E_INVALID_OPERATION_HANDLE);
}

int32_t operation_update_handler(uint64_t handle, const uint8_t *data, uint32_t len, km_out_buffer *rsp,
                                 uint32_t *consumed) {
  km_operation *op = nullptr;
  if (const int32_t d = deserializeUpdate(handle, &data, &len, &op)) return d;
  const KmAlgorithmEntry *e = km_find_algorithm(op->keyblob.p.algorithm.v);
  uint8_t is_public = 0;
  int32_t r = e ? e->is_public_operation(op, &is_public) : KM_E_UNSUPPORTED_ALGORITHM;
  if (!r) r = user_auth_update(op, is_public);
  uint8_t *out = rsp && rsp->data && rsp->buffer_size ? rsp->data : nullptr;
  // out_len goes in as the capacity and comes back as the bytes produced: a 64-byte buffer passes
  // 64, and an update that yields 16 bytes sets data_length to 16. Without a usable buffer the
  // algorithm gets null and 0.
  uint32_t out_len = out ? rsp->buffer_size : 0, used = 0;
  if (!r) r = e->update(op, data, len, out, &out_len, &used);
  // Any failure ends the operation, so the handle is invalid afterwards and the caller has to
  // begin again instead of retrying the update.
  if (r) {
    KM_FAIL(r);
    if (e) e->abort(op);
    if (out) km_wipe(out, rsp->buffer_size);
    end_operation(op);
    return r;
  }
  if (rsp) rsp->data_length = out_len;
  *consumed = used;
  return 0;
}

int32_t operation_finish_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *sig,
                                 uint32_t sig_len, km_out_buffer *rsp) {
  km_operation *op = nullptr;
  if (const int32_t d = deserializeFinish(handle, &data, &len, &sig, &sig_len, &op)) return d;
  const KmAlgorithmEntry *e = km_find_algorithm(op->keyblob.p.algorithm.v);
  uint8_t is_public = 0;
  int32_t r = e ? e->is_public_operation(op, &is_public) : KM_E_UNSUPPORTED_ALGORITHM;
  if (!r) r = user_auth_finish(op, is_public);
  uint8_t *out = rsp && rsp->data && rsp->buffer_size ? rsp->data : nullptr;
  uint32_t out_len = out ? rsp->buffer_size : 0;
  if (!r) r = e->finish(op, data, len, sig, sig_len, out, &out_len);
  // No early return here: unlike update, finish falls through to the shared ending, so the handle
  // is gone whether or not it succeeded. A failure also reports a data_length of 0.
  if (r) {
    KM_FAIL(r);
    if (out) km_wipe(out, rsp->buffer_size);  // nothing unverified leaves a failed finish
    out_len = 0;
  }
  if (rsp) rsp->data_length = out_len;
  // Run after success too, to drop working state the algorithm may still hold. Its result is
  // ignored so that r remains the outcome of the finish.
  if (e) e->abort(op);
  end_operation(op);
  return r;
}

int32_t operation_abort_handler(uint64_t handle) {
  km_operation *op = nullptr;
  if (const int32_t d = deserializeAbort(handle, &op)) return d;
  const KmAlgorithmEntry *e = km_find_algorithm(op->keyblob.p.algorithm.v);
  // The algorithm's code is passed on to the caller, but the operation is ended whatever that code
  // is.
  const int32_t r = e ? e->abort(op) : KM_E_UNSUPPORTED_ALGORITHM;
  end_operation(op);
  return r;
}
