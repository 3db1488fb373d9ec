/*
 * Quillon, the crypto trusted application: its properties, the app object
 * CQuillon, the dispatcher add_nums with the crypto-engine clock vote, the
 * handler frame's helpers and the context list.
 *
 * One command per invoke: op 0 of CQuillon with a 4-byte word, the request
 * (u32 command id, then the command's fields) and the response (echo,
 * status, result, then the command's outputs); every field little-endian.
 */
#include <stdarg.h>

#include "quillon_internal.h"
#include "ta_framework.h"

extern "C" {
extern TA_EXPORT const uint32_t ta_acceptBufSize;
extern TA_EXPORT const char *const cmdStr[QUILLON_CMD_COUNT + 1];
extern TA_EXPORT QHandler *ymra_crypto_tz_cmd_handler_func;
const char TA_METADATA[] = "n=Quillon;p=b:9ea409f7c90031,82:6;s=1000";
const char *const TA_APP_NAME = "Quillon";
TA_STANDARD_PROPERTIES("1.0", 12288, 65536, 1)
const uint32_t ta_acceptBufSize = 16384;
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
const TACustomProperty ta_customProperties[1] = {};

const char *const cmdStr[QUILLON_CMD_COUNT + 1] = {
    "RESERVED0", "RESERVED1", "MD_INIT_ID", "MD_UPDATE_ID", "MD_FINAL_ID", "MD_ID", "MD_SETUP_ID", "MD_DEINIT_ID",
    "HMAC_INIT_ID", "HMAC_SETUP_ID", "HMAC_UPDATE_ID", "HMAC_FINAL_ID", "HMAC_ID", "HMAC_RESET_ID",
    "HMAC_DEINIT_ID", "CMAC_INIT_ID", "CMAC_SETUP_ID", "CMAC_UPDATE_ID", "CMAC_FINAL_ID", "CMAC_ID",
    "CMAC_RESET_ID", "CMAC_DEINIT_ID", "RSA_INIT_ID", "RSA_GENERATE_KEY_ID", "RSA_PUBLIC_ID", "RSA_PRIVATE_ID",
    "RSA_ENCRYPT_ID", "RSA_DECRYPT_ID", "RSA_SIGN_ID", "RSA_VERIFY_ID", "RSA_EXTERNAL_KEY_IMPORT_ID",
    "RSA_PUBLIC_KEY_IMPORT_ID", "RSA_PUBLIC_KEY_EXPORT_ID", "RSA_KEYBLOB_EXPORT_ID", "RSA_KEYBLOB_IMPORT_ID",
    "RSA_DEINIT_ID", "ECC_INIT_ID", "ECC_DP_INIT_ID", "ECC_KEYPAIR_GENERATE_ID", "ECDH_SHAREDKEY_DERIVE_ID",
    "ECDSA_SIGN_ID", "ECDSA_VERIFY_ID", "ECC_PUBLIC_KEY_IMPORT_ID", "ECC_PRIVATE_KEY_IMPORT_ID",
    "ECC_PRIVATE_KEY_EXPORT_ID", "ECC_PUBLIC_KEY_EXPORT_ID", "ECC_KEYBLOB_IMPORT_ID", "ECC_KEYBLOB_EXPORT_ID",
    "ECC_DEINIT_ID", "AES_INIT_ID", "AES_GENERATE_KEY_ID", "AES_CBC_ENCDEC_ID", "AES_ECB_ENCDEC_ID",
    "AES_EXTERNAL_KEY_IMPORT_ID", "AES_KEYBLOB_IMPORT_ID", "AES_KEYBLOB_EXPORT_ID", "AES_FREE_ID", "DES_INIT_ID",
    "DES_GENERATE_KEY_ID", "DES_CBC_ENCDEC_ID", "DES_ECB_ENCDEC_ID", "DES_3_2_EXTERNAL_KEY_IMPORT_ID",
    "DES_3_3_EXTERNAL_KEY_IMPORT_ID", "DES_EXTERNAL_KEY_IMPORT_ID", "DES_KEYBLOB_IMPORT_ID",
    "DES_KEYBLOB_EXPORT_ID", "DES_DEINIT_ID", "PRNG_ID", "KEY_EXPORT_ID", "GET_ALGO_ID", "ECC_DP_IMPORT_ID",
    "GET_LOG_ID", "SECURE_MS_ID", "HWKEY_OPTION_ID", "MAX_CMD"};

QHandler *ymra_crypto_tz_cmd_handler_func = nullptr;
}

namespace {

QHandler g_handlers[QUILLON_CMD_COUNT];
bool g_registered = false;

struct Node {
  Node *next;
  void *ctx;
};
Node *g_head = nullptr;

void tz_app_register_cmd_handlers() {
  if (!g_registered) {
    q_register_md(g_handlers);
    q_register_sym(g_handlers);
    q_register_ecc(g_handlers);
    q_register_rsa(g_handlers);
    q_register_script(g_handlers);
    g_registered = true;
  }
  ymra_crypto_tz_cmd_handler_func = g_handlers;
}

void change_crypto_engine_freq(bool on) {
  /* A refused vote only slows the engine down: the command still runs. */
  (void)vesk_set_bandwidth("CE_TEST", 7, 1, on ? 3 : 0, 0);
}

/* The dispatcher: 0 when the command id was dispatched (whatever the
 * command's own status), non-zero otherwise. */
int32_t add_nums(const uint8_t *req, uint32_t req_len, uint8_t *rsp, uint32_t rsp_len) {
  if (!req || !rsp || rsp_len < QUILLON_RSP_HEADER) {
    change_crypto_engine_freq(false);
    return -1;
  }
  if (req_len < 4) {
    q_wr32(rsp + 4, (uint32_t)-6);
    change_crypto_engine_freq(false);
    return -1;
  }
  const uint32_t id = q_rd32(req);
  if (id >= QUILLON_CMD_COUNT) {
    change_crypto_engine_freq(false);
    return 10;
  }
  q_wr32(rsp, id);
  const QHandler h = ymra_crypto_tz_cmd_handler_func ? ymra_crypto_tz_cmd_handler_func[id] : nullptr;
  if (!h) {
    q_wr32(rsp + 4, (uint32_t)-1);
    change_crypto_engine_freq(false);
    return 0;
  }
  change_crypto_engine_freq(true);
  h(req, req_len, rsp, rsp_len);
  change_crypto_engine_freq(false);
  return 0;
}

struct QuillonObj {
  uint32_t refs;
};

int32_t CQuillon_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  auto *self = static_cast<QuillonObj *>(context);
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN: self->refs++; return 0;
    case BROLT_OP_RELEASE:
      if (--self->refs == 0) vesk_free(self);
      return 0;
    case 0:
      if (counts != BROLT_COUNTS(2, 1, 0, 0) || a[0].b.size != 4) return TEE_OS_EINVAL;
      return add_nums(static_cast<const uint8_t *>(a[1].b.ptr), (uint32_t)a[1].b.size,
                      static_cast<uint8_t *>(a[2].b.ptr), (uint32_t)a[2].b.size) == 0
                 ? 0
                 : 4;
    case 1:
      if (counts != BROLT_COUNTS(1, 0, 0, 0) || a[0].b.size != 4) return TEE_OS_EINVAL;
      (void)add_nums(nullptr, 0, nullptr, 0);
      return 4;
    default: return TEE_OS_EINVAL;
  }
}

int32_t CQuillon_open(BroltObject *out) {
  auto *self = static_cast<QuillonObj *>(vesk_realloc(nullptr, sizeof(QuillonObj)));
  if (!self) return TEE_OS_ENOMEM;
  /* The count starts high: the trusted OS and the client each drop
   * references the app object never took. */
  self->refs = 4096;
  *out = BroltObject{CQuillon_invoke, self};
  return 0;
}

/* What both hooks that hand out the app object run: the handler table is
 * published again on every open. */
int32_t CAppLegacyTest_open(BroltObject *out) {
  tz_app_register_cmd_handlers();
  return CQuillon_open(out);
}

}  // namespace

/* ---- the handler frame -------------------------------------------------------------- */
int32_t ymra_utility_gen_checkPointers(int count, ...) {
  va_list ap;
  va_start(ap, count);
  int32_t r = 1;
  for (int i = 0; i < count; i++)
    if (!va_arg(ap, const void *)) r = -1;
  va_end(ap);
  return r;
}

bool q_fits(const QIo &io, uint64_t req_end, uint64_t rsp_end) {
  if (ymra_utility_gen_checkPointers(2, io.req, io.rsp) != 1) return false;
  if (req_end > io.req_len || rsp_end > io.rsp_len) {
    q_status(io, -7);
    q_result(io, -1);
    return false;
  }
  return true;
}

bool q_blob_request(const QIo &io, uint32_t *b) {
  if (!q_fits(io, 13, 12)) return false;
  *b = q_rd32(io.req + 8);
  return q_fits(io, *b ? 12ull + *b : ~0ull, 12);
}

void q_answer_create(const QIo &io, int32_t result, uint32_t id) {
  q_result(io, result);
  q_status(io, result == 1 ? 0 : -1);
  q_wr32(io.rsp + 12, result == 1 ? id : 0xFFFFFFFFu);
}

void q_answer(const QIo &io, int32_t result) {
  q_status(io, -1);
  q_result(io, result);
  if (result == 1) q_status(io, 0);
}

void q_answer_free(const QIo &io, int32_t (*op)(uint32_t), uint32_t scratch_bytes) {
  void *scratch = vesk_malloc(scratch_bytes);
  if (!scratch) {
    q_status(io, -10);
    q_result(io, 0);
    return;
  }
  const int32_t r = op(q_rd32(io.req + 4));
  vesk_free(scratch);
  q_result(io, r);
  if (r == 1) q_status(io, 0);
}

/* ---- context list ------------------------------------------------------------------- */
int tz_crypto_create_new_ymra_node(void *ctx) {
  Node *n = static_cast<Node *>(vesk_malloc(sizeof(Node)));
  if (!n) return 0;
  uint32_t id = g_head ? static_cast<QCtxHead *>(g_head->ctx)->id + 1 : 1;
  /* Past the top the ids start again from 1: a wrapped id must still be
   * unique among the live contexts. */
  if (id == 0 || id == 0xFFFFFFFFu) id = 1;
  while (tz_crypto_find_ctx_by_id(id)) id++;
  static_cast<QCtxHead *>(ctx)->id = id;
  n->ctx = ctx;
  n->next = g_head;
  g_head = n;
  return 1;
}

void *tz_crypto_find_ctx_by_id(uint32_t id) {
  for (Node *n = g_head; n; n = n->next)
    if (static_cast<QCtxHead *>(n->ctx)->id == id) return n->ctx;
  return nullptr;
}

uint32_t tz_crypto_find_alg_by_id(uint32_t id) {
  const auto *h = static_cast<const QCtxHead *>(tz_crypto_find_ctx_by_id(id));
  return h ? h->kind : 0;
}

/* The same two by the address of an id, as the commands hold it. */
uint32_t ymra_crypto_get_algo(const uint32_t *id) { return tz_crypto_find_alg_by_id(*id); }
void *ymra_crypto_retrieve_ctx(const uint32_t *id) { return tz_crypto_find_ctx_by_id(*id); }

void *q_find(uint32_t id, uint32_t kind) {
  auto *h = static_cast<QCtxHead *>(tz_crypto_find_ctx_by_id(id));
  return h && h->kind == kind ? h : nullptr;
}

int tz_crypto_free_ymra_node(void *ctx) {
  for (Node **p = &g_head; *p; p = &(*p)->next) {
    if ((*p)->ctx == ctx) {
      Node *n = *p;
      *p = n->next;
      vesk_free(n);
      return 1;
    }
  }
  return 0;
}

/* ---- random bytes, wiping ---------------------------------------------------------- */
bool q_random(void *out, uint32_t n) { return n == 0 || vesk_prng_getdata(out, n) == n; }

void q_wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

void q_wipe_free(void *p, size_t n) {
  if (!p) return;
  q_wipe(p, n);
  vesk_free(p);
}

/* ---- framework hooks ---------------------------------------------------------------- */
extern "C" {
void tz_app_init(void) { tz_app_register_cmd_handlers(); }
void tz_app_shutdown(void) {}
int32_t tz_module_open(uint32_t, BroltObject, BroltObject *out) { return CAppLegacyTest_open(out); }
void tz_app_cmd_handler(void *, uint32_t, void *) {}
int32_t app_getAppObject(BroltObject, BroltObject *out) { return CAppLegacyTest_open(out); }
}
