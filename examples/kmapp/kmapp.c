/* kmapp: an application module that uses the key master (class 121)
 * through the object-invocation requests (ymra_tee_api.h) with its own
 * credentials, and writes each output to "/mod/kmapp/":
 *  - ec.spki, ec.sig: a P-256 key generated, its SubjectPublicKeyInfo, an
 *    ECDSA-SHA256 signature (r || s) of "/mod/kmapp/msg.bin";
 *  - rsa.spki, rsa.sig, rsa.blob: an RSA-2048 key for PSS signatures and
 *    OAEP decryption, its SubjectPublicKeyInfo, an RSA-PSS-SHA256
 *    signature (salt 32) of the message, and its key blob kept for a
 *    later start;
 *  - p8.sig: the P-256 PKCS#8 key "/mod/kmapp/ec.p8" imported, its
 *    ECDSA-SHA256 signature of the message;
 *  - aes.nonce, aes.ct: the raw key "/mod/kmapp/aes.key" imported,
 *    AES-256-GCM of the message (the nonce the key master chose; the
 *    ciphertext with its 16-byte tag appended);
 *  - hmac.mac: the raw key "/mod/kmapp/hmac.key" imported, HMAC-SHA256 of
 *    the message.
 * A start that finds "/mod/kmapp/oaep.ct" (made by the host with the
 * exported RSA key: OAEP, SHA-256 label hash, MGF1 with SHA-1) only
 * decrypts it with the kept "rsa.blob" and writes "oaep.pt".
 * One console line per step, "kmapp: <step> <result>"; last "kmapp: done".
 */
#include "ymra_fs_api.h"
#include "ymra_tee_api.h"
#include "zelt_module.h"

#define DIR "/mod/kmapp/"
#define MAX_FILE 2048u

static uint8_t g_msg[MAX_FILE], g_key[MAX_FILE], g_blob[2048], g_out[1024], g_begin[64], g_params[64];
static uint32_t g_msg_len, g_word, g_flag;
static ymra_tee_arg g_args[8];
static int32_t g_svc = YMRA_TEE_NO_OBJECT;

static uint32_t addr32(const void *p) { return (uint32_t)(uintptr_t)p; }
static ymra_tee_arg buf(const void *p, uint32_t n) {
  ymra_tee_arg a = {addr32(p), n};
  return a;
}

static int32_t invoke(int32_t id, uint32_t op, uint32_t counts) {
  ymra_tee_invoke rec = {op, counts, 0, sizeof(ymra_tee_arg), addr32(g_args)};
  const int32_t rc = zm_request(YMRA_TEE_INVOKE, (uintptr_t)id, (uintptr_t)&rec, 0);
  return rc ? rc : rec.result;
}

static uint32_t read_file(const char *path, uint8_t *out) {
  const int32_t fd = ymra_fs_api_open(path, YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint32_t n = 0;
  int32_t got;
  while (n < MAX_FILE && (got = ymra_fs_api_read(fd, out + n, MAX_FILE - n)) > 0) n += (uint32_t)got;
  ymra_fs_api_close(fd);
  return n;
}

static void write_file(const char *name, const uint8_t *data, uint32_t n) {
  char path[64] = DIR;
  uint32_t i = sizeof DIR - 1;
  while (*name && i < sizeof path - 1) path[i++] = *name++;
  path[i] = 0;
  const int32_t fd = ymra_fs_api_open(path, YMRA_FS_API_O_WRONLY | YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC, 0644);
  if (fd < 0) return;
  ymra_fs_api_write(fd, data, n);
  ymra_fs_api_close(fd);
}

static uint32_t set_params(const uint8_t *map, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) g_params[i] = map[i];
  return n;
}

/* Generate (format 0xFFFFFFFF) or import: the blob's length, 0 on failure. */
static uint32_t make_key(const uint8_t *map, uint32_t n, uint32_t format, uint32_t key_len, int32_t *rc) {
  const uint32_t p = set_params(map, n);
  g_args[0] = buf(g_params, p);
  if (format == 0xFFFFFFFFu) {
    g_args[1] = buf(g_blob, sizeof g_blob);
    *rc = invoke(g_svc, YMRA_KM_GENERATE, 0x11);
    return *rc ? 0 : g_args[1].b;
  }
  g_word = format;
  g_args[1] = buf(&g_word, 4);
  g_args[2] = buf(g_key, key_len);
  g_args[3] = buf(g_blob, sizeof g_blob);
  *rc = invoke(g_svc, YMRA_KM_IMPORT, 0x13);
  return *rc ? 0 : g_args[3].b;
}

static int32_t export_key(uint32_t blob_len, const char *name) {
  g_word = YMRA_KM_FORMAT_X509;
  g_args[0] = buf(g_blob, blob_len);
  g_args[1] = buf(&g_word, 4);
  g_args[2] = buf(g_out, sizeof g_out);
  const int32_t rc = invoke(g_svc, YMRA_KM_EXPORT, 0x12);
  if (rc == 0) write_file(name, g_out, g_args[2].b);
  return rc;
}

/* A whole operation: begin (op 4 or 5) with the map, then for a cipher one
 * update, then finish; every output byte in g_out. */
static int32_t operation(uint32_t op, uint32_t purpose, uint32_t blob_len, const uint8_t *map, uint32_t n,
                         uint32_t *out_len) {
  const uint32_t p = set_params(map, n);
  g_word = purpose;
  g_args[0] = buf(&g_word, 4);
  g_args[1] = buf(g_blob, blob_len);
  g_args[2] = buf(g_params, p);
  g_args[3] = buf(g_begin, sizeof g_begin);
  g_args[4].a = (uint32_t)YMRA_TEE_NO_OBJECT;
  g_args[4].b = 0;
  const uint32_t slot = op == YMRA_KM_BEGIN_SIGN ? 3 : 4;
  if (op == YMRA_KM_BEGIN_SIGN) {
    g_args[3].a = (uint32_t)YMRA_TEE_NO_OBJECT;
    g_args[3].b = 0;
  }
  int32_t rc = invoke(g_svc, op, op == YMRA_KM_BEGIN_SIGN ? 0x1003 : 0x1013);
  if (rc) return rc;
  const int32_t o = (int32_t)g_args[slot].a;
  *out_len = 0;
  const uint8_t empty[1] = {0xA0};
  if (op == YMRA_KM_BEGIN_CIPHER) {
    g_args[0] = buf(g_msg, g_msg_len);
    g_args[1] = buf(empty, 1);
    g_args[2] = buf(g_out, sizeof g_out);
    g_args[3] = buf(&g_flag, 4);
    rc = invoke(o, YMRA_KM_UPDATE, 0x22);
    if (rc == 0) *out_len = g_args[2].b;
    g_args[0] = buf(g_msg, 0);
  } else {
    g_args[0] = buf(g_msg, g_msg_len);
  }
  if (rc == 0) {
    g_args[1] = buf(empty, 1);
    g_args[2] = buf(g_out + *out_len, sizeof g_out - *out_len);
    rc = invoke(o, YMRA_KM_FINISH, 0x12);
    if (rc == 0) *out_len += g_args[2].b;
  }
  zm_request(YMRA_TEE_RELEASE, (uintptr_t)o, 0, 0);
  return rc;
}

/* {51: 3, 52: 256, 53: [2], 54: [4]} */
static const uint8_t kEcGen[] = {0xA4, 0x18, 0x33, 0x03, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x81, 0x02,
                                 0x18, 0x36, 0x81, 0x04};
/* {51: 1, 52: 2048, 59: 65537, 53: [2, 1], 54: [4], 55: [3, 2]} */
static const uint8_t kRsaGen[] = {0xA6, 0x18, 0x33, 0x01, 0x18, 0x34, 0x19, 0x08, 0x00, 0x18, 0x3B, 0x1A, 0x00,
                                  0x01, 0x00, 0x01, 0x18, 0x35, 0x82, 0x02, 0x01, 0x18, 0x36, 0x81, 0x04, 0x18,
                                  0x37, 0x82, 0x03, 0x02};
/* {51: 3, 53: [2], 54: [4]} */
static const uint8_t kEcImport[] = {0xA3, 0x18, 0x33, 0x03, 0x18, 0x35, 0x81, 0x02, 0x18, 0x36, 0x81, 0x04};
/* {51: 32, 53: [0], 56: [32], 55: [1], 60: 128} */
static const uint8_t kAesImport[] = {0xA5, 0x18, 0x33, 0x18, 0x20, 0x18, 0x35, 0x81, 0x00, 0x18, 0x38, 0x81,
                                     0x18, 0x20, 0x18, 0x37, 0x81, 0x01, 0x18, 0x3C, 0x18, 0x80};
/* {51: 128, 53: [2], 54: [4], 60: 256} */
static const uint8_t kHmacImport[] = {0xA4, 0x18, 0x33, 0x18, 0x80, 0x18, 0x35, 0x81, 0x02, 0x18, 0x36, 0x81,
                                      0x04, 0x18, 0x3C, 0x19, 0x01, 0x00};
static const uint8_t kSha256[] = {0xA1, 0x18, 0x36, 0x04};                           /* {54: 4} */
static const uint8_t kPss[] = {0xA2, 0x18, 0x36, 0x04, 0x18, 0x37, 0x03};           /* {54: 4, 55: 3} */
static const uint8_t kGcm[] = {0xA3, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80, 0x18, 0x37, 0x01};
static const uint8_t kMac256[] = {0xA1, 0x18, 0x3C, 0x19, 0x01, 0x00};                /* {60: 256} */
static const uint8_t kOaep[] = {0xA2, 0x18, 0x36, 0x04, 0x18, 0x37, 0x02};          /* {54: 4, 55: 2} */

static void sign_step(const char *what, const char *file, uint32_t blob_len, const uint8_t *map, uint32_t n) {
  uint32_t len = 0;
  const int32_t rc = blob_len ? operation(YMRA_KM_BEGIN_SIGN, 2, blob_len, map, n, &len) : -1;
  if (rc == 0) write_file(file, g_out, len);
  zm_logf("kmapp: %s %d", what, rc);
}

void module_main(void) {
  int32_t opener = YMRA_TEE_NO_OBJECT, rc = zm_request(YMRA_TEE_OPEN, (uintptr_t)&opener, 0, 0);
  if (rc == 0) {
    g_word = YMRA_KM_CLASS;
    g_args[0] = buf(&g_word, 4);
    g_args[1].a = (uint32_t)YMRA_TEE_NO_OBJECT;
    g_args[1].b = 0;
    rc = invoke(opener, YMRA_KM_OPEN_OP, YMRA_KM_OPEN_COUNTS);
    g_svc = (int32_t)g_args[1].a;
  }
  zm_logf("kmapp: open %d", rc);
  g_msg_len = read_file(DIR "oaep.ct", g_msg);
  if (rc == 0 && g_msg_len) {
    const uint32_t b = read_file(DIR "rsa.blob", g_blob);
    uint32_t len = 0;
    rc = b ? operation(YMRA_KM_BEGIN_CIPHER, 1, b, kOaep, sizeof kOaep, &len) : -1;
    if (rc == 0) write_file("oaep.pt", g_out, len);
    zm_logf("kmapp: oaep decrypt %d", rc);
  } else if (rc == 0) {
    g_msg_len = read_file(DIR "msg.bin", g_msg);
    uint32_t b = make_key(kEcGen, sizeof kEcGen, 0xFFFFFFFFu, 0, &rc);
    zm_logf("kmapp: ec export %d", b ? export_key(b, "ec.spki") : rc);
    sign_step("ec sign", "ec.sig", b, kSha256, sizeof kSha256);
    b = make_key(kRsaGen, sizeof kRsaGen, 0xFFFFFFFFu, 0, &rc);
    if (b) write_file("rsa.blob", g_blob, b);
    zm_logf("kmapp: rsa export %d", b ? export_key(b, "rsa.spki") : rc);
    sign_step("rsa sign", "rsa.sig", b, kPss, sizeof kPss);
    uint32_t k = read_file(DIR "ec.p8", g_key);
    b = make_key(kEcImport, sizeof kEcImport, YMRA_KM_FORMAT_PKCS8, k, &rc);
    zm_logf("kmapp: p8 import %d", rc);
    sign_step("p8 sign", "p8.sig", b, kSha256, sizeof kSha256);
    k = read_file(DIR "aes.key", g_key);
    b = make_key(kAesImport, sizeof kAesImport, YMRA_KM_FORMAT_RAW, k, &rc);
    uint32_t len = 0;
    rc = b ? operation(YMRA_KM_BEGIN_CIPHER, 0, b, kGcm, sizeof kGcm, &len) : rc;
    if (rc == 0) {
      write_file("aes.nonce", g_begin + 4, 12); /* {58: 12-byte nonce} */
      write_file("aes.ct", g_out, len);
    }
    zm_logf("kmapp: aes encrypt %d", rc);
    k = read_file(DIR "hmac.key", g_key);
    b = make_key(kHmacImport, sizeof kHmacImport, YMRA_KM_FORMAT_RAW, k, &rc);
    zm_logf("kmapp: hmac import %d", rc);
    sign_step("hmac sign", "hmac.mac", b, kMac256, sizeof kMac256);
  }
  if (g_svc != YMRA_TEE_NO_OBJECT) zm_request(YMRA_TEE_RELEASE, (uintptr_t)g_svc, 0, 0);
  if (opener != YMRA_TEE_NO_OBJECT) zm_request(YMRA_TEE_RELEASE, (uintptr_t)opener, 0, 0);
  zm_log("kmapp: done");
}
