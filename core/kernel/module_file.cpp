// Module file layer: where the module manager reads module images from.
//
// The file-system source reads through the thin file seam until the flash
// file system's file API is in the image; the seam has no seek, so a read
// at an offset behind the current position reopens the file and a read
// ahead skips forward. The second source (module images in a raw flash
// partition) reads through the reader its owner hands in
// (module_file_raw.h); without one, opening on it fails.
//
// Reader contexts are allocated zero-filled from the heap, destroyed by
// zelt_module_ctx_destroy; the file stays the caller's. An encrypted
// application file (one the installed cipher gives a number) is read
// through decryption: the context owns the cipher session and a piece
// buffer, both released (and the buffer and chaining state wiped) by the
// destroy. CBC lets every read start anywhere: the chaining value of block
// i is ciphertext block i - 1 (all zero for block 0), so both read modes
// decrypt only the whole blocks that cover the range asked for.
#include <cstring>

#include "file_seam.h"
#include "memheap.h"
#include "module_file_raw.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

struct zelt_module_ctx_t {
  uint32_t magic;
  rtos_module_instance *instance;
  const char *path;
  int handle;
  uint32_t offset;
  uint16_t app_number;  // non-zero: an encrypted application file
  uint8_t encrypted;
  uint8_t key_state[108];  // the chaining value of the piece being decrypted
  void *session;           // the cipher's keyed context
  uint8_t *piece;          // ZELT_MODULE_CIPHER_PIECE bytes, from the first encrypted read
};

namespace {

constexpr uint32_t kMaxHandles = 8;
constexpr uint32_t kDefaultPieceBytes = 4096;
constexpr uint32_t kSkipChunk = 512;

// A file of the file system (fd of the seam), or an image of the second
// source (raw: fd is the reader's handle, read at its offset).
struct FileSlot {
  bool used;
  bool raw;
  int fd;
  uint32_t pos;
  char path[FILE_SEAM_PATH_SIZE];
};

FileSlot g_files[kMaxHandles];
// The open images hold descriptors of one boot's file seam.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (FileSlot &f : g_files) f = FileSlot{};
});
uint32_t g_piece_bytes = kDefaultPieceBytes;
const module_file_raw_ops *g_raw = nullptr;
const zelt_module_cipher_ops *g_cipher = nullptr;

FileSlot *slot_of(int handle) {
  if (handle < 1 || handle > (int)kMaxHandles || !g_files[handle - 1].used) return nullptr;
  return &g_files[handle - 1];
}

bool valid_ctx(const zelt_module_ctx_t *c) { return c && c->magic == ZELT_MODULE_CTX_MAGIC; }

int skip(FileSlot *f, uint32_t bytes) {
  uint8_t scratch[kSkipChunk];
  while (bytes) {
    const uint32_t n = bytes < kSkipChunk ? bytes : kSkipChunk;
    const int32_t got = file_seam_read(f->fd, scratch, n);
    if (got != (int32_t)n) return -1;
    f->pos += n;
    bytes -= n;
  }
  return 0;
}

constexpr uint32_t kBlock = ZELT_MODULE_CIPHER_BLOCK;
static_assert(ZELT_MODULE_CIPHER_PIECE % ZELT_MODULE_CIPHER_BLOCK == 0);

// Decrypts count bytes of plain image at offset into buffer: 0, or the
// reader's code.
int decrypt_at(zelt_module_ctx_t *c, void *buffer, uint32_t count, uint32_t offset) {
  const zelt_module_cipher_ops *ops = g_cipher;
  if (!ops || !c->session) return ZELT_MODULE_CTX_DECRYPT;
  if (!c->piece) {
    c->piece = static_cast<uint8_t *>(zelt_calloc(1, ZELT_MODULE_CIPHER_PIECE));
    if (!c->piece) return ZELT_MODULE_CTX_DEC_NO_MEMORY;
  }
  const uint64_t end = (uint64_t)offset + count;
  const uint64_t last = (end + kBlock - 1) / kBlock * kBlock;
  if (last > 0xFFFFFFFFull) return ZELT_MODULE_CTX_FILE;
  uint32_t pos = offset / kBlock * kBlock;
  uint8_t *iv = c->key_state;
  std::memset(iv, 0, kBlock);
  if (pos && module_file_read_at(c->instance, c->handle, iv, kBlock, pos - kBlock) != 0) return ZELT_MODULE_CTX_FILE;
  auto *out = static_cast<uint8_t *>(buffer);
  while (pos < last) {
    const uint32_t n = last - pos < ZELT_MODULE_CIPHER_PIECE ? (uint32_t)(last - pos) : ZELT_MODULE_CIPHER_PIECE;
    if (module_file_read_at(c->instance, c->handle, c->piece, n, pos) != 0) return ZELT_MODULE_CTX_FILE;
    uint8_t next[kBlock];
    std::memcpy(next, c->piece + n - kBlock, kBlock);  // decrypted in place below
    if (ops->decrypt(c->session, c->piece, c->piece, n, iv) != 0) return ZELT_MODULE_CTX_DECRYPT;
    std::memcpy(iv, next, kBlock);
    const uint32_t from = pos < offset ? offset - pos : 0;
    const uint32_t to = (uint64_t)pos + n > end ? (uint32_t)(end - pos) : n;
    std::memcpy(out, c->piece + from, to - from);
    out += to - from;
    pos += n;
  }
  return 0;
}

}  // namespace

extern "C" {

void zelt_module_cipher_set(const zelt_module_cipher_ops *ops) { g_cipher = ops; }
const zelt_module_cipher_ops *zelt_module_cipher_get(void) { return g_cipher; }

int module_file_set_source(rtos_module_instance *instance, uint32_t source) {
  if (!instance) return -2;
  instance->file_source = source;
  return 0;
}

int module_file_get_source(rtos_module_instance *instance) {
  return instance ? (int)instance->file_source : -2;
}

void module_file_set_piece_size(uint32_t bytes) { g_piece_bytes = bytes ? bytes : kDefaultPieceBytes; }

void module_file_set_raw_source(const module_file_raw_ops *ops) { g_raw = ops; }

int module_file_open(rtos_module_instance *instance, const char *path, uint32_t flags) {
  (void)flags;
  if (!instance || !path) return -1;
  const bool raw = instance->file_source == ZELT_MODULE_SOURCE_RAW;
  if (!raw && instance->file_source != ZELT_MODULE_SOURCE_FS) return -1;
  const module_file_raw_ops *ops = g_raw;
  if (raw && !ops) return -1;
  if (!raw && ops && ops->forget) ops->forget(instance);
  if (std::strlen(path) >= FILE_SEAM_PATH_SIZE) return -1;
  for (uint32_t i = 0; i < kMaxHandles; i++) {
    if (g_files[i].used) continue;
    const int fd = raw ? ops->open(instance, path) : file_seam_open(path);
    if (fd < 0) return -1;
    g_files[i] = FileSlot{true, raw, fd, 0, {}};
    std::strcpy(g_files[i].path, path);
    return (int)i + 1;
  }
  return -1;
}

int module_file_read(int handle, void *buffer, uint32_t count, uint32_t *done) {
  if (done) *done = 0;
  FileSlot *f = slot_of(handle);
  if (!f || (!buffer && count)) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  if (f->raw) {
    if (!g_raw || g_raw->read_at(f->fd, out, count, f->pos) != 0) return -1;
    f->pos += count;
    if (done) *done = count;
    return 0;
  }
  uint32_t total = 0;
  while (total < count) {
    const uint32_t piece = count - total < g_piece_bytes ? count - total : g_piece_bytes;
    const int32_t got = file_seam_read(f->fd, out + total, piece);
    if (got > 0) {
      total += (uint32_t)got;
      f->pos += (uint32_t)got;
      if (done) *done = total;
    }
    if (got != (int32_t)piece) return -1;
  }
  return 0;
}

int module_file_read_at(rtos_module_instance *instance, int handle, void *buffer, uint32_t count, uint32_t offset) {
  if (!instance) return -1;
  FileSlot *f = slot_of(handle);
  if (!f) return -1;
  if (f->raw) f->pos = offset;  // the reader reads at any offset
  if (offset < f->pos) {
    file_seam_close(f->fd);
    f->fd = file_seam_open(f->path);
    f->pos = 0;
    if (f->fd < 0) {
      f->used = false;
      return -1;
    }
  }
  if (skip(f, offset - f->pos) != 0) return -1;
  uint32_t done = 0;
  return module_file_read(handle, buffer, count, &done);
}

void module_file_close(rtos_module_instance *instance, int handle) {
  (void)instance;
  FileSlot *f = slot_of(handle);
  if (!f) return;
  if (!f->raw) file_seam_close(f->fd);
  else if (g_raw) g_raw->close(f->fd);
  f->used = false;
}

int zelt_module_ctx_create(rtos_module_instance *instance, const char *path, int handle, uint32_t offset,
                           zelt_module_ctx_t **out) {
  if (!out || !instance || !path) return ZELT_MODULE_CTX_INVALID;
  *out = nullptr;
  auto *c = static_cast<zelt_module_ctx_t *>(zelt_calloc(1, sizeof(zelt_module_ctx_t)));
  if (!c) return ZELT_MODULE_CTX_NO_MEMORY;
  c->magic = ZELT_MODULE_CTX_MAGIC;
  c->instance = instance;
  c->path = path;
  c->handle = handle;
  c->offset = offset;
  // Only files of the file system are listed in the application tables.
  const zelt_module_cipher_ops *ops = g_cipher;
  c->app_number = ops && ops->key_number && instance->file_source == ZELT_MODULE_SOURCE_FS ? ops->key_number(path) : 0;
  c->encrypted = c->app_number != 0;
  if (c->encrypted) {
    const int rc = ops->open ? ops->open(c->app_number, &c->session) : ZELT_MODULE_CTX_DECRYPT;
    if (rc != 0 || !c->session) {
      c->magic = 0;
      zelt_free(c);
      return rc != 0 ? rc : ZELT_MODULE_CTX_DECRYPT;
    }
  }
  *out = c;
  return 0;
}

int zelt_module_ctx_encrypted(const zelt_module_ctx_t *ctx) { return valid_ctx(ctx) && ctx->encrypted ? 1 : 0; }

int zelt_module_ctx_read_at(zelt_module_ctx_t *ctx, void *buffer, uint32_t count, uint32_t offset) {
  if (!valid_ctx(ctx)) return ZELT_MODULE_CTX_INVALID;
  if (ctx->encrypted) return decrypt_at(ctx, buffer, count, offset);
  return module_file_read_at(ctx->instance, ctx->handle, buffer, count, offset);
}

int zelt_module_ctx_read(zelt_module_ctx_t *ctx, void *buffer, uint32_t count) {
  if (!valid_ctx(ctx)) return ZELT_MODULE_CTX_INVALID;
  return zelt_module_ctx_read_at(ctx, buffer, count, ctx->offset);
}

int zelt_module_ctx_destroy(zelt_module_ctx_t *ctx) {
  if (!valid_ctx(ctx)) return ZELT_MODULE_CTX_INVALID;
  if (ctx->session && g_cipher && g_cipher->close) g_cipher->close(ctx->session);
  ctx->session = nullptr;
  std::memset(ctx->key_state, 0, sizeof ctx->key_state);
  if (ctx->piece) {
    std::memset(ctx->piece, 0, ZELT_MODULE_CIPHER_PIECE);
    zelt_free(ctx->piece);
  }
  ctx->magic = 0;
  zelt_free(ctx);
  return 0;
}

}  // extern "C"
