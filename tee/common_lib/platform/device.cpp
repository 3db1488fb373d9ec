/*
 * The device and platform services of the trusted OS as thin clients:
 * each function opens its service (as a singleton, or for the one call),
 * makes one invocation with the op and counts of the service's contract,
 * and maps the outcome. Multi-word inputs are packed little-endian 32-bit
 * words (64-bit values as two words, low first).
 */
#include "farrow_internal.h"

// Two of these are not class ids: kFipsFlag is an op number of the self-test service, and
// kInterAppSource is the byte size of the sender buffer in vesk_decapsulate_inter_app_message.
enum {
  kClassMacc = 49,
  kClassTlmm = 45,
  kClassInterrupts = 53,
  kClassTranslate = 54,
  kClassSecureMessage = 26,
  kClassInterApp = 21,
  kFipsFlag = 2,
  kInterAppSource = 128,
};

// A missing service and a service that itself answers -1 both return -1 here, so callers that must
// tell them apart test *opened. It is written on both paths, which is why callers leave their
// variable uninitialised.
static int32_t single(uint32_t cls, uint32_t op, BroltArg *a, uint32_t counts, int *opened) {
  return farrow_invoke_singleton(cls, op, a, counts, opened);
}

/* ---- device information (class 12) ---------------------------------------------------- */
uint32_t vesk_get_device_info_word(void) {
  // Zeroed first, so a service that succeeds without filling all four bytes yields zeros and not
  // stack content.
  uint8_t w[4] = {0};
  BroltArg a[1];
  brolt_out(&a[0], w, 4);
  int opened;
  // Counts hold the number of input buffers in the low four bits and of output buffers in the next
  // four: 0x10 is one output, 0x12 two inputs and one output. A result of 0 is also what a failed
  // call gives.
  return single(TEE_OS_CLASS_DEVICE_INFO, 0, a, 0x10, &opened) == 0 ? farrow_rd32(w) : 0;
}

// The service is given eight bytes to fill, but only the first word is returned; the other four
// bytes are dropped. Failure reads as serial number 0.
uint32_t vesk_read_serial_num(void) {
  uint8_t w[8] = {0};
  BroltArg a[1];
  brolt_out(&a[0], w, 8);
  int opened;
  return single(TEE_OS_CLASS_DEVICE_INFO, 1, a, 0x10, &opened) == 0 ? farrow_rd32(w) : 0;
}

/* An output {buffer, *size} whose size becomes the bytes returned; 1 when the service is missing. */
static int32_t info_out(uint32_t op, BroltArg *a, uint32_t counts, uint32_t *size) {
  int opened;
  const int32_t r = single(TEE_OS_CLASS_DEVICE_INFO, op, a, counts, &opened);
  // Leaves *size at the caller's capacity, since no invocation took place.
  if (!opened) return 1;
  *size = (uint32_t)a[(counts & 0xF)].b.size;
  // *size has been replaced even when r is an error, so callers must check the result before
  // trusting the size. The output was found at index counts & 0xF because inputs come first: 0x10
  // gives a[0], 0x11 gives a[1].
  return r;
}

// *size is the capacity on entry and the returned length afterwards. Result 1 stands for a null
// size as well as for a missing service.
int32_t vesk_get_device_uuid(uint8_t *buffer, uint32_t *size) {
  if (!size) return 1;
  BroltArg a[1];
  brolt_out(&a[0], buffer, *size);
  return info_out(2, a, 0x10, size);
}

// The component number travels as the only input word, so the version lands in the second
// argument, which is the one info_out reads the size from.
static int32_t component_version(uint32_t component, uint8_t *buffer, uint32_t *size) {
  if (!size) return 1;
  uint8_t c[4];
  farrow_wr32(c, component);
  BroltArg a[2];
  brolt_in(&a[0], c, 4);
  brolt_out(&a[1], buffer, *size);
  return info_out(3, a, 0x11, size);
}
int32_t vesk_get_trusted_os_component_version(uint8_t *buffer, uint32_t *size) {
  return component_version(3, buffer, size);
}
int32_t vesk_get_fw_component_version(uint8_t *buffer, uint32_t *size) { return component_version(2, buffer, size); }

/* ---- memory ranges and tags (class 15) --------------------------------------------------- */
static void range20(uint8_t in[20], uint64_t start, uint64_t length, uint32_t tag) {
  // A packed 20-byte request: start at offset 0, length at 8, tag at 16. It is built as bytes
  // because a struct with these fields would normally be padded to 24.
  farrow_wr64(in, start);
  farrow_wr64(in + 8, length);
  farrow_wr32(in + 16, tag);
}

int vesk_is_s_tag_area(uint32_t tag, uint64_t start, uint64_t end) {
  // The service takes a length, so `end` is exclusive: 0x1000 to 0x3000 is sent as 0x2000. Without
  // this test a reversed pair would wrap to a huge length. Equal bounds pass and are sent as
  // length 0.
  if (end < start) return 0;
  uint8_t in[20];
  range20(in, start, end - start, tag);
  BroltArg a[1];
  brolt_in(&a[0], in, 20);
  int opened;
  const int32_t r = single(TEE_OS_CLASS_MEMORY_RANGES, 0, a, 0x1, &opened);
  // 0 covers both a refusal by the service and no answer at all; only 1 is a definite reply.
  return opened && r == 0;
}

// Takes a length where vesk_is_s_tag_area takes an end address. As there, 0 also results when the
// service is missing, so it does not prove the opposite of the question asked.
int vesk_is_ns_range(const void *address, uint64_t length) {
  uint8_t in[16];
  farrow_wr64(in, (uint64_t)(uintptr_t)address);
  farrow_wr64(in + 8, length);
  BroltArg a[1];
  brolt_in(&a[0], in, 16);
  int opened;
  const int32_t r = single(TEE_OS_CLASS_MEMORY_RANGES, 1, a, 0x1, &opened);
  return opened && r == 0;
}

uint32_t vesk_vm_mem_count(uint32_t tag) {
  uint8_t in[4], out[4] = {0};
  farrow_wr32(in, tag);
  BroltArg a[2];
  brolt_in(&a[0], in, 4);
  brolt_out(&a[1], out, 4);
  int opened;
  // A count of 0 may also mean that the call failed.
  return single(TEE_OS_CLASS_MEMORY_RANGES, 2, a, 0x11, &opened) == 0 ? farrow_rd32(out) : 0;
}

int32_t vesk_tag_mem(uint32_t tag, uint64_t start, uint64_t size) {
  uint8_t in[20];
  range20(in, start, size, tag);
  BroltArg a[1];
  brolt_in(&a[0], in, 20);
  int opened;
  const int32_t r = single(TEE_OS_CLASS_MEMORY_RANGES, 3, a, 0x1, &opened);
  // Unlike the two range queries, this passes the service's own status through, so 0 is success
  // here and not "no".
  return opened ? r : -1;
}

/* ---- FIPS information ---------------------------------------------------------------------- */
int vesk_get_fips_info(uint32_t kind, void *buffer, size_t size, size_t *written) {
  if (!buffer || !written) return 2;
  // Handled before the size test below because the MAC's length is judged by
  // integrity_get_module_mac; the other kinds produce exactly one 32-bit word.
  if (kind == 0) return integrity_get_module_mac((uint8_t *)buffer, size, written) == 0 ? 0 : 1;
  if (kind > 3 || size != 4) return 2;
  uint32_t v = 0;
  if (kind == 2) {
    // Answered from the library's own context without calling a service: states 1 and 2 report 1,
    // any other state 0.
    const uint32_t s = farrow_ctx()->selftest_state;
    v = s == 1 || s == 2;
  } else {
    /* Kind 1: the status service's FIPS flag is exactly 1; kind 3: the
     * library's FIPS state, which is that flag (non-zero: FIPS mode). */
    uint8_t out[4] = {0};
    BroltArg a[1];
    brolt_out(&a[0], out, 4);
    int opened;
    // Opened for this one call and released again, not kept in the singleton cache. If it fails, v
    // becomes 0 and the function still returns 0, so the caller sees "not set" and no error.
    const int ok = farrow_invoke_once(TEE_OS_CLASS_SELFTEST, kFipsFlag, a, 0x10, &opened) == 0;
    // The two kinds differ for a flag other than 0 and 1: a flag of 2 gives 0 for kind 1 and 1 for
    // kind 3.
    v = kind == 1 ? ok && farrow_rd32(out) == 1 : ok && farrow_rd32(out) != 0;
  }
  farrow_wr32(buffer, v);
  *written = 4;
  return 0;
}

/* ---- the MAC service (class 49, per call) ---------------------------------------------------- */
enum { kMaccMissing = 6, kMaccInvokeFailed = 77, kMaccBadKind = 5 };

// The caller fills a[0] to a[inputs - 1] and its own output at a[inputs + 1]; the slot between
// them is filled here with the eight-byte status record. The array therefore needs inputs + 2
// entries.
static int32_t macc(uint32_t op, BroltArg *a, uint32_t inputs, uint32_t *written) {
  uint8_t st[8] = {0};
  brolt_out(&a[inputs], st, 8);
  int opened;
  const int32_t r = farrow_invoke_once(kClassMacc, op, a, BROLT_COUNTS(inputs, 2, 0, 0), &opened);
  // Tested before r, because a missing service also gives a non-zero r and would otherwise be
  // reported as kMaccInvokeFailed.
  if (!opened) return kMaccMissing;
  if (r != 0) return kMaccInvokeFailed;
  if (written) *written = farrow_rd32(st);
  // The service's own status, from the second word of the record. *written has already been set
  // from the first word, so it may change even when this status is an error.
  return (int32_t)farrow_rd32(st + 4);
}

int32_t vesk_macc_sign_service_data(const void *data, uint32_t len, void *sig, uint32_t size, uint32_t *written) {
  BroltArg a[3];
  brolt_in(&a[0], data, len);
  // Index 2, not 1: slot 1 is left for the status record that macc adds.
  brolt_out(&a[2], sig, size);
  return macc(0, a, 1, written);
}

int32_t vesk_macc_authenticate_device(const void *x, uint32_t x_len, const void *y, uint32_t y_len, const void *z,
                                      uint32_t z_len, void *sig, uint32_t size, uint32_t *written) {
  BroltArg a[5];
  brolt_in(&a[0], x, x_len);
  brolt_in(&a[1], y, y_len);
  brolt_in(&a[2], z, z_len);
  // With three inputs the status record goes to a[3] and the signature to a[4].
  brolt_out(&a[4], sig, size);
  return macc(1, a, 3, written);
}

int32_t vesk_macc_process_data(const void *x, uint32_t x_len, const void *y, uint32_t y_len, void *out, uint32_t size,
                               uint32_t *written) {
  BroltArg a[4];
  brolt_in(&a[0], x, x_len);
  brolt_in(&a[1], y, y_len);
  brolt_out(&a[3], out, size);
  return macc(2, a, 2, written);
}

int32_t vesk_macc_get_ecc_public_key_point(uint32_t kind, void *buffer, uint32_t size, uint32_t *written) {
  // Other kinds are turned away before the service is opened, so the word sent below can be the
  // constant 1.
  if (kind != 1) return kMaccBadKind;
  uint8_t k[4];
  farrow_wr32(k, 1);
  BroltArg a[3];
  brolt_in(&a[0], k, 4);
  brolt_out(&a[2], buffer, size);
  return macc(3, a, 1, written);
}

/* ---- fuses (class 28) ----------------------------------------------------------------------- */
int vesk_fuse_read(uint32_t address, uint32_t row, uint32_t value[2], uint32_t *status) {
  // Return 0 says only that the invocation succeeded; the outcome of the read itself is in
  // *status, which the caller must check too. On -1 neither output is touched, because the reply
  // arrives in a local buffer first.
  if (!value || !status) return -1;
  uint8_t in[8], out[12] = {0};
  farrow_wr32(in, address);
  farrow_wr32(in + 4, row);
  BroltArg a[2];
  brolt_in(&a[0], in, 8);
  brolt_out(&a[1], out, 12);
  int opened;
  if (single(TEE_OS_CLASS_FUSES, 0, a, 0x11, &opened) != 0) return -1;
  value[0] = farrow_rd32(out);
  value[1] = farrow_rd32(out + 4);
  *status = farrow_rd32(out + 8);
  return 0;
}

int vesk_fuse_write(uint32_t address, const uint32_t value[2], uint32_t unused, uint32_t *status) {
  (void)unused;
  if (!value || !status) return -1;
  // Request words are the address, value[0] and value[1]; the reply is the single status word,
  // separate from the return value as in vesk_fuse_read.
  uint8_t in[12], out[4] = {0};
  farrow_wr32(in, address);
  farrow_wr32(in + 4, value[0]);
  farrow_wr32(in + 8, value[1]);
  BroltArg a[2];
  brolt_in(&a[0], in, 12);
  brolt_out(&a[1], out, 4);
  int opened;
  if (single(TEE_OS_CLASS_FUSES, 1, a, 0x11, &opened) != 0) return -1;
  *status = farrow_rd32(out);
  return 0;
}

/* ---- TLMM pins (class 45) ------------------------------------------------------------------ */
static int tlmm(uint32_t op, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len) {
  BroltArg a[2];
  brolt_in(&a[0], in, in_len);
  // Operations without a reply leave a[1] unset; the counts 0x1 chosen below then name only a[0],
  // so the unset slot is not part of the call.
  if (out) brolt_out(&a[1], out, out_len);
  int opened;
  return single(kClassTlmm, op, a, out ? 0x11 : 0x1, &opened) == 0 ? 0 : -1;
}

int vesk_tlmm_get_gpio_id(const char *name, uint32_t *id) {
  if (!name || !id) return -1;
  uint8_t out[4] = {0};
  // The length leaves out the terminating zero: the name "ab" is sent as two bytes.
  if (tlmm(0, (const uint8_t *)name, (uint32_t)strlen(name), out, 4) != 0) return -1;
  *id = farrow_rd32(out);
  return 0;
}
int vesk_tlmm_release_gpio_id(uint32_t id) {
  uint8_t in[4];
  farrow_wr32(in, id);
  return tlmm(1, in, 4, 0, 0);
}
int vesk_tlmm_config_gpio_id(uint32_t id, const uint32_t config[3]) {
  if (!config) return -1;
  uint8_t in[16];
  farrow_wr32(in, id);
  // The three words land at offsets 4, 8 and 12, right behind the id, and fill the 16 bytes
  // exactly.
  for (int i = 0; i < 3; i++) farrow_wr32(in + 4 + 4 * i, config[i]);
  return tlmm(2, in, 16, 0, 0);
}
int vesk_tlmm_gpio_id_out(uint32_t id, uint32_t value) {
  uint8_t in[8];
  farrow_wr32(in, id);
  farrow_wr32(in + 4, value);
  return tlmm(3, in, 8, 0, 0);
}
int vesk_tlmm_gpio_id_in(uint32_t id, uint32_t *value) {
  if (!value) return -1;
  uint8_t in[4], out[4] = {0};
  farrow_wr32(in, id);
  if (tlmm(4, in, 4, out, 4) != 0) return -1;
  *value = farrow_rd32(out);
  return 0;
}
// Further arguments are accepted but not read; only the id and the mode reach the service.
int vesk_tlmm_select_gpio_id_mode(uint32_t id, uint32_t mode, ...) {
  uint8_t in[8];
  farrow_wr32(in, id);
  farrow_wr32(in + 4, mode);
  return tlmm(5, in, 8, 0, 0);
}

/* ---- busy wait, data cache, shared buffers ------------------------------------------------- */
int vesk_spin(uint32_t microseconds) {
  uint8_t in[4];
  farrow_wr32(in, microseconds);
  BroltArg a[1];
  brolt_in(&a[0], in, 4);
  int opened;
  return single(TEE_OS_CLASS_SPIN, 0, a, 0x1, &opened) == 0 ? 0 : -1;
}

// `missing` is the log text for the case that the service cannot be opened. A status from the
// service itself is returned without being logged.
static int32_t dcache(uint32_t op, void *address, uint32_t length, const char *missing) {
  BroltArg a[1];
  brolt_in(&a[0], address, length);
  int opened;
  const int32_t r = single(TEE_OS_CLASS_DCACHE, op, a, op == 2 ? 0x1 : 0x10, &opened);
  if (!opened) {
    vesk_log(VESK_LOG_ERROR, "%s", missing);
    return -1;
  }
  return r;
}
int32_t vesk_dcache_clean_region(void *address, uint32_t length) {
  return dcache(0, address, length, "vesk_dcache.c: vesk_dcache_clean_region: Object is NULL !!");
}
int32_t vesk_dcache_flush_region(void *address, uint32_t length) {
  return dcache(1, address, length, "vesk_dcache.c: vesk_dcache_flush_region: Object is NULL !!");
}
int32_t vesk_dcache_inval_region(void *address, uint32_t length) {
  return dcache(2, address, length, "vesk_dcache.c: vesk_dcache_inval_region: Object is NULL !!");
}

static int32_t shared_buffer(uint32_t op, const uint8_t *in, uint32_t in_len, int *opened) {
  BroltArg a[1];
  brolt_in(&a[0], in, in_len);
  return single(TEE_OS_CLASS_SHARED_BUFFER, op, a, 0x1, opened);
}

int vesk_register_shared_buffer(const void *address, uint64_t size) {
  uint8_t in[16];
  farrow_wr64(in, (uint64_t)(uintptr_t)address);
  farrow_wr64(in + 8, size);
  int opened;
  const int32_t r = shared_buffer(0, in, 16, &opened);
  if (!opened) {
    vesk_log(VESK_LOG_ERROR, " In vesk_shared_buffer.c: vesk_register_shared_buffer: Object is NULL!!!");
    return -1;
  }
  // Logging does not change the result; the service's status still goes back to the caller.
  if (r != 0) vesk_log(VESK_LOG_ERROR, " In vesk_shared_buffer.c: ISharedBuffer_registerSharedBuffer returned =%d", (int)r);
  return r;
}

int vesk_deregister_shared_buffer(const void *address) {
  uint8_t in[16];
  farrow_wr64(in, (uint64_t)(uintptr_t)address);
  // Keeps the 16-byte request layout of registration, with zero in the place of the size; the
  // buffer is named by its address alone.
  farrow_wr64(in + 8, 0);
  int opened;
  const int32_t r = shared_buffer(1, in, 16, &opened);
  if (!opened) {
    vesk_log(VESK_LOG_ERROR, " In vesk_shared_buffer.c: vesk_deregister_shared_buffer: Object is NULL !!!");
    return -1;
  }
  return r;
}

/* The size is not sent: the trusted OS prepares what was registered at the address. */
static int prepare(uint32_t op, const void *address) {
  uint8_t in[8];
  farrow_wr64(in, (uint64_t)(uintptr_t)address);
  int opened;
  const int32_t r = shared_buffer(op, in, 8, &opened);
  return opened ? r : -1;
}
int vesk_prepare_shared_buf_for_nosecure_read(const void *address, uint64_t size) {
  (void)size;
  return prepare(2, address);
}
int vesk_prepare_shared_buf_for_secure_read(const void *address, uint64_t size) {
  (void)size;
  return prepare(3, address);
}

/* ---- interrupts and address translation ---------------------------------------------------- */
static int interrupt_code(int32_t r) { return r == 0 ? 0 : r == 10 ? -2 : r == 11 ? -3 : -1; }

static int intr(uint32_t op, BroltArg *a, uint32_t counts) {
  int opened;
  const int32_t r = single(kClassInterrupts, op, a, counts, &opened);
  // Statuses 10 and 11 stay recognisable as -2 and -3. Any other failure, say 7, becomes -1 and
  // looks the same as a missing service.
  return opened ? interrupt_code(r) : -1;
}
int vesk_disable_all_interrupts(uint32_t *previous) {
  uint8_t out[4] = {0};
  BroltArg a[1];
  brolt_out(&a[0], out, 4);
  const int r = intr(0, a, 0x10);
  // `previous` may be null, in which case the operation still runs and the old value is dropped.
  // It is left alone on failure.
  if (r == 0 && previous) *previous = farrow_rd32(out);
  return r;
}
int vesk_set_intmask(uint32_t mask) {
  uint8_t in[4];
  farrow_wr32(in, mask);
  BroltArg a[1];
  brolt_in(&a[0], in, 4);
  return intr(1, a, 0x1);
}
int vesk_get_intmask(uint32_t *mask) {
  uint8_t out[4] = {0};
  BroltArg a[1];
  brolt_out(&a[0], out, 4);
  const int r = intr(2, a, 0x10);
  if (r == 0 && mask) *mask = farrow_rd32(out);
  return r;
}

int vesk_trans_ns_addr(uint32_t first, uint32_t second, uint32_t *result) {
  uint8_t in[12], out[8] = {0};
  // The word order differs from the parameter order: first = 0x10 and second = 0x20 are sent as
  // 0x20, 0, 0x10.
  farrow_wr32(in, second);
  farrow_wr32(in + 4, 0);
  farrow_wr32(in + 8, first);
  BroltArg a[2];
  brolt_in(&a[0], in, 12);
  brolt_out(&a[1], out, 8);
  int opened;
  const int32_t r = single(kClassTranslate, 0, a, 0x11, &opened);
  if (!opened) return -1;
  // The reply has eight bytes, of which only the first word is handed on.
  if (r == 0 && result) *result = farrow_rd32(out);
  return interrupt_code(r);
}

/* ---- secure messages (class 26) ------------------------------------------------------------ */
static int secure_message(uint32_t op, uint32_t id1, uint32_t id2, const void *in, uint32_t in_len, void *out,
                          uint32_t *out_len) {
  // Checked before anything is packed, because the capacity is read through it below.
  if (!out_len) return -1;
  uint8_t ids[8];
  farrow_wr32(ids, id1);
  farrow_wr32(ids + 4, id2);
  BroltArg a[3];
  brolt_in(&a[0], ids, 8);
  brolt_in(&a[1], in, in_len);
  brolt_out(&a[2], out, *out_len);
  int opened;
  // A missing service and a failed operation are not told apart, and *out_len then still holds the
  // capacity. Only success replaces it with the length produced.
  if (single(kClassSecureMessage, op, a, 0x12, &opened) != 0) return -1;
  *out_len = (uint32_t)a[2].b.size;
  return 0;
}
int vesk_secure_message(uint32_t id1, uint32_t id2, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  return secure_message(0, id1, id2, in, in_len, out, out_len);
}
int vesk_authenticate_decrypt_message(uint32_t id1, uint32_t id2, const void *in, uint32_t in_len, void *out,
                                      uint32_t *out_len) {
  return secure_message(1, id1, id2, in, in_len, out, out_len);
}

/* ---- inter-application message protection (class 21) ---------------------------------------- */
#define IAM_MISSING 0xFF000FFFu
#define IAM_NULL_DEST 0xFF000FFCu
#define IAM_NULL_MESSAGE 0xFF000FFEu
#define IAM_NULL_OUTPUT 0xFF000FFDu
#define IAM_NULL_SOURCE 0xFF000FF3u

static uint32_t iam_code(int32_t r) {
  if (r == 0) return 0;
  // Statuses 2 and 11 would come out of the subtraction below as IAM_NULL_DEST and
  // IAM_NULL_SOURCE, so they are folded into IAM_MISSING together with the other listed values and
  // anything outside 0 to 28.
  if (r < 0 || r > 28 || r == 2 || r == 3 || r == 11 || r == 21 || r == 25 || r == 26) return IAM_MISSING;
  // Status 28 gives 0xFF000FE2. Status 1 gives 0xFF000FFD, the same value as IAM_NULL_OUTPUT.
  return 0xFF000FFEu - (uint32_t)r;
}

uint32_t vesk_encapsulate_inter_app_message(const char *dest, const void *msg, uint32_t len, void *out,
                                            uint32_t *out_len) {
  if (!dest) return IAM_NULL_DEST;
  if (!msg) return IAM_NULL_MESSAGE;
  if (!out || !out_len) return IAM_NULL_OUTPUT;
  BroltArg a[3];
  // The destination name is sent without its terminating zero.
  brolt_in(&a[0], dest, strlen(dest));
  brolt_in(&a[1], msg, len);
  brolt_out(&a[2], out, *out_len);
  int opened;
  const int32_t r = single(kClassInterApp, 0, a, 0x12, &opened);
  if (!opened) return IAM_MISSING;
  if (r == 0) *out_len = (uint32_t)a[2].b.size;
  return iam_code(r);
}

uint32_t vesk_decapsulate_inter_app_message(char source[128], const void *msg, uint32_t len, void *out,
                                            uint32_t *out_len) {
  if (!source) return IAM_NULL_SOURCE;
  if (!msg) return IAM_NULL_MESSAGE;
  if (!out || !out_len) return IAM_NULL_OUTPUT;
  BroltArg a[3];
  brolt_in(&a[0], msg, len);
  // The full 128 bytes are offered whatever the caller passed, since an array parameter is just a
  // pointer and its declared size is not checked. The number of bytes filled in is not reported
  // back.
  brolt_out(&a[1], source, kInterAppSource);
  brolt_out(&a[2], out, *out_len);
  int opened;
  const int32_t r = single(kClassInterApp, 1, a, 0x21, &opened);
  if (!opened) return IAM_MISSING;
  // The counts 0x21 mean one input and two outputs, so the message length is in a[2]; a[1] is the
  // sender. On failure *out_len keeps the capacity.
  if (r == 0) *out_len = (uint32_t)a[2].b.size;
  return iam_code(r);
}
