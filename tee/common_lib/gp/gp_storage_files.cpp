/*
 * The trusted storage's bottom layer: whole-path file requests to the GP
 * file listener 0x7000 (read, write with a ".bak" copy on request, remove,
 * rename), each split to the listener's buffer and sent again whole when
 * the buffer changes under it; the TA's folder name and its objects' file
 * names, and the paths built from them.
 */
#include "gp_storage_layers.h"

namespace gp_storage {

/* ---- file requests (listener 0x7000) ----------------------------------------------------- */

uint32_t kind_of(const Rec *r) {
  if (!r || r->prefixed) return 0;
  return r->not_persistent ? 1 : 2;
}

int gpGetListenerSize(uint32_t minimum, uint32_t *size) {
  GPStorageContext *c = sctx();
  if (c->listener_size == 0) {
    uint32_t s = 0;
    if (vesk_get_listener_buffer_size(kFileListener, &s) != 0) return -1;
    c->listener_size = s;
  }
  if (c->listener_size <= minimum) return -1; /* no room for a byte of data */
  *size = c->listener_size;
  return 0;
}

void put_req_path(uint8_t *field, const char *path) {
  const size_t n = strnlen(path, kReqPath - 1);
  memcpy(field, path, n);
}

// One chunk's request to the file listener: 0 when the listener served it,
// else the transport's failure or the listener's status. *resized is set
// when the listener's buffer changed under us: the size is asked again and
// the chunk resent.
int file_exchange(uint8_t *req, uint32_t req_len, uint8_t *rsp, uint32_t rsp_len, bool *resized) {
  *resized = false;
  const int r = vesk_request_service(kFileListener, req, req_len, rsp, rsp_len);
  if (r == -2) {
    sctx()->listener_size = 0;
    *resized = true;
    return r;
  }
  if (r != 0) return r;
  return (int32_t)farrow_rd32(rsp + 4);
}

int gpFileRead(const char *path, void *buf, uint32_t size, uint32_t offset, uint32_t *count, uint32_t kind) {
  *count = 0;
  uint8_t req[268];
  memset(req, 0, sizeof req);
  farrow_wr32(req, 0 + 4 * kind);
  put_req_path(req + 4, path);
  for (;;) {
    uint32_t lsize;
    if (gpGetListenerSize(kReadHead, &lsize) != 0) return -1;
    const uint32_t limit = lsize - kReadHead < size ? lsize - kReadHead : size;
    uint8_t *rsp = static_cast<uint8_t *>(vesk_malloc(limit + kReadHead));
    if (!rsp) return -1;
    int retry = 0, result = 0;
    while (*count < size) {
      const uint32_t at = offset + *count;
      if (at < offset) {
        result = -1;
        break;
      }
      const uint32_t want = size - *count < limit ? size - *count : limit;
      farrow_wr32(req + 260, at);
      farrow_wr32(req + 264, want);
      bool resized;
      const int r = file_exchange(req, sizeof req, rsp, limit + kReadHead, &resized);
      if (resized) {
        retry = 1;
        break;
      }
      if (r != 0) {
        result = r;
        break;
      }
      const uint32_t got = farrow_rd32(rsp + 8);
      if (got > want) break;
      memcpy(static_cast<uint8_t *>(buf) + *count, rsp + kReadHead, got);
      *count += got;
      if (got == 0) break;
    }
    vesk_free(rsp);
    if (!retry) return result;
  }
}

int gpFileWrite(const char *path, const void *buf, uint32_t size, uint32_t offset, uint32_t *count, uint32_t backup,
                uint32_t kind) {
  *count = 0;
  uint8_t rsp[12];
  for (;;) {
    uint32_t lsize;
    if (gpGetListenerSize(kWriteHead, &lsize) != 0) return -1;
    const uint32_t limit = lsize - kWriteHead < size ? lsize - kWriteHead : size;
    uint8_t *req = static_cast<uint8_t *>(vesk_malloc(limit + kWriteHead));
    if (!req) return -1;
    farrow_wr32(req, 1 + 4 * kind);
    put_req_path(req + 4, path);
    farrow_wr32(req + 268, backup);
    int retry = 0, result = 0;
    while (*count < size) {
      const uint32_t at = offset + *count;
      if (at < offset) {
        result = -1;
        break;
      }
      const uint32_t n = size - *count < limit ? size - *count : limit;
      farrow_wr32(req + 260, at);
      farrow_wr32(req + 264, n);
      memcpy(req + kWriteHead, static_cast<const uint8_t *>(buf) + *count, n);
      memset(rsp, 0, sizeof rsp);
      bool resized;
      const int r = file_exchange(req, kWriteHead + n, rsp, sizeof rsp, &resized);
      if (resized) {
        retry = 1;
        break;
      }
      if (r != 0) {
        result = r;
        break;
      }
      const uint32_t put = farrow_rd32(rsp + 8);
      *count += put;
      farrow_wr32(req + 268, 0);
      backup = 0;
      if (put == 0) break;
    }
    vesk_free(req);
    if (!retry) return result;
  }
}

int file_simple(uint32_t op, const char *a, const char *b, uint32_t kind) {
  uint8_t req[516], rsp[8];
  memset(req, 0, sizeof req);
  memset(rsp, 0, sizeof rsp);
  farrow_wr32(req, op + 4 * kind);
  put_req_path(req + 4, a);
  if (b) put_req_path(req + 260, b);
  const int r = vesk_request_service(kFileListener, req, b ? 516 : 260, rsp, sizeof rsp);
  if (r != 0) return r;
  return (int32_t)farrow_rd32(rsp + 4);
}

TEE_Result map_io(int r) {
  if (r == 0) return TEE_SUCCESS;
  if (r == (int)kStatusNotFound) return TEE_ERROR_ITEM_NOT_FOUND;
  return TEE_ERROR_STORAGE_NOT_AVAILABLE;
}

bool path_ok(const char *p) { return p && strnlen(p, kPathBytes + 1) <= kPathBytes; }

TEE_Result gpFileIO_Read_File(const Rec *r, const char *path, void *buf, uint32_t size, uint32_t offset,
                              uint32_t *count) {
  if (!path_ok(path) || !buf || !count || size == 0) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(gpFileRead(path, buf, size, offset, count, kind_of(r)));
}
TEE_Result gpFileIO_Write_File(const Rec *r, const char *path, const void *buf, uint32_t size, uint32_t offset,
                               uint32_t *count) {
  if (!path_ok(path) || !buf || !count || size == 0) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(gpFileWrite(path, buf, size, offset, count, r ? r->backup : 0, kind_of(r)));
}
TEE_Result gpFileIO_Remove_File(const Rec *r, const char *path) {
  if (!path_ok(path)) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_simple(2, path, nullptr, kind_of(r)));
}
TEE_Result gpFileIO_Rename_File(const Rec *r, const char *from, const char *to) {
  if (!path_ok(from) || !path_ok(to)) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_simple(3, from, to, kind_of(r)));
}

/* ---- names and paths --------------------------------------------------------------------- */

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

TEE_Result gpCommon_Init_App_Info(Rec *r) {
  if (r->dir_valid) return TEE_SUCCESS;
  uint8_t id[32];
  memset(id, 0, sizeof id);
  if (vesk_get_tz_app_id(id, sizeof id) != 0) FAIL(TEE_ERROR_GENERIC);
  char *o = r->dir;
  for (uint32_t i = 0; i < 32; i += 3) {
    const uint32_t n = 32 - i;
    const uint32_t v = (uint32_t)id[i] << 16 | (n > 1 ? (uint32_t)id[i + 1] << 8 : 0) | (n > 2 ? id[i + 2] : 0);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n > 1 ? kAlphabet[(v >> 6) & 63] : '_';
    *o++ = n > 2 ? kAlphabet[v & 63] : '_';
  }
  *o = 0;
  memcpy(r->index_name, r->dir, kDirBytes);
  r->dir_valid = 1;
  return TEE_SUCCESS;
}

TEE_Result sha_digest(uint32_t alg, const void *data, uint32_t len, uint8_t *out) {
  uint32_t h = 0;
  if (vesk_SW_Hash_Init(&h, alg) != 0) return TEE_ERROR_GENERIC;
  const uint32_t digest = alg == SW_HASH_SHA1 ? 20u : 32u;
  const uint32_t r = (len ? sw_hash_update_buf(h, data, len) : 0) | sw_hash_final_buf(h, out, digest);
  vesk_SW_Hash_Deinit(&h);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result gpCommon_Gen_Random_Filename(const uint8_t *id, uint32_t len, char out[kNameBytes]) {
  uint8_t d[20];
  if (sha_digest(SW_HASH_SHA1, id, len, d) != 0) FAIL(TEE_ERROR_GENERIC);
  for (int i = 0; i < 20; i++) out[i] = kAlphabet[d[i] & 0x3F];
  out[20] = 0;
  return TEE_SUCCESS;
}

/* The path query (command 12): a service that does not serve it (status
 * -1 in the second word) gets prefixed paths. */
TEE_Result query_paths() {
  GPStorageContext *c = sctx();
  if (c->path_queried) return TEE_SUCCESS;
  uint8_t req[4], rsp[12];
  farrow_wr32(req, 12);
  memset(rsp, 0, sizeof rsp);
  const int r = vesk_request_service(kFileListener, req, 4, rsp, sizeof rsp);
  if (r != 0) FAIL((TEE_Result)r);
  if (farrow_rd32(rsp + 8) != 0 || farrow_rd32(rsp + 4) != 2) c->use_prefix = 1;
  c->path_queried = 1;
  return TEE_SUCCESS;
}

TEE_Result gpCommon_Get_File_Path(Rec *r, const char *name, char *out, uint32_t size, const char *suffix) {
  if (!r || !name || !out) FAIL(TEE_ERROR_BAD_PARAMETERS);
  const TEE_Result q = query_paths();
  if (q != 0) return q;
  const uint8_t prefix = sctx()->use_prefix;
  size_t need = strlen(r->dir) + strlen(name) + 1 + strlen(suffix) + (prefix ? strlen(kPrefix) : 0);
  if (need >= size) FAIL(TEE_ERROR_BAD_PARAMETERS);
  r->prefixed = prefix;
  out[0] = 0;
  if (prefix) strcat(out, kPrefix);
  strcat(out, r->dir);
  strcat(out, "/");
  strcat(out, name);
  strcat(out, suffix);
  return TEE_SUCCESS;
}

}  // namespace gp_storage
