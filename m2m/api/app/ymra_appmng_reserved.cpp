// Reserved applications: images outside the configuration, started by
// name through ymra_appMng_startReserved, and the checksums of an
// application image.
//
// Ownership: the reserved records and their entries are static; a record
// is taken under the manager lock and given back (cleared) when its start
// fails. A started record stays in the list for the rest of the run: it is
// the caller's handle for the ymra_appMng_ calls.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "appmng_internal.h"
#include "efs.h"
#include "rtos/rtos_module.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

constexpr int kKernelAlreadyLoaded = 228;
constexpr uint32_t kPadBytes = 16;
// What an encrypted image needs beyond its preamble's sizes.
constexpr uint32_t kCryptoAppStackBytes = 16384;

struct Reserved {
  ymra_appmng_app app;
  ymra_appmng_entry entry;
  uint16_t option;
};
Reserved g_reserved[YMRA_APPMNG_RESERVED_MAX];
// The reserved records name instances of the boot that started them.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Reserved &r : g_reserved) r = Reserved{};
});

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint32_t crc_seed() {
  static const uint32_t seed = crc_32_calc(reinterpret_cast<const uint8_t *>(YMRA_APPMNG_CRC_SEED_TEXT),
                                           8u * (sizeof YMRA_APPMNG_CRC_SEED_TEXT - 1), 0);
  return seed;
}

uint32_t crc_over(uint32_t crc, const uint8_t *p, uint32_t n) { return n ? crc_32_calc(p, 8 * n, crc) : crc; }

// The checksums of an image whose code and data may be read up to limit
// bytes from the header (the padding is read only inside it).
uint32_t check_crc(const uint8_t *header, uint8_t *copy, uint32_t *code_crc, uint64_t limit) {
  if (!header) return YMRA_APPMNG_RESULT_BAD_NAME;
  uint8_t local[YMRA_APPMNG_HEADER_BYTES];
  uint8_t *h = copy ? copy : local;
  std::memcpy(h, header, YMRA_APPMNG_HEADER_BYTES);
  std::memset(h + YMRA_APPMNG_HDR_HEADER_CRC, 0, 4);
  if (crc_over(crc_seed(), h, YMRA_APPMNG_HEADER_BYTES) != rd32(header + YMRA_APPMNG_HDR_HEADER_CRC))
    return YMRA_APPMNG_RESULT_HEADER_CRC;
  const uint32_t code_size = rd32(header + YMRA_APPMNG_HDR_CODE_SIZE);
  const uint32_t data_size = rd32(header + YMRA_APPMNG_HDR_DATA_SIZE);
  const uint32_t want = rd32(header + YMRA_APPMNG_HDR_CODE_CRC);
  const uint64_t end = uint64_t{code_size} + data_size;
  if (code_size < YMRA_APPMNG_HEADER_BYTES || end > limit) return YMRA_APPMNG_RESULT_CODE_CRC;
  const uint32_t n = static_cast<uint32_t>(end) - YMRA_APPMNG_HEADER_BYTES;
  uint32_t crc = crc_over(crc_seed(), header + YMRA_APPMNG_HEADER_BYTES, n);
  if (code_crc) *code_crc = crc;
  if (crc == want) return 0;
  const uint64_t padded = (end + kPadBytes - 1) / kPadBytes * kPadBytes;
  if (padded != end && padded <= limit) {
    crc = crc_over(crc, header + end, static_cast<uint32_t>(padded - end));
    if (code_crc) *code_crc = crc;
    if (crc == want) return 0;
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "aligned ram crc: 0x%X crc: 0x%X", (unsigned)crc, (unsigned)want);
  } else {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ram crc: 0x%X crc: 0x%X", (unsigned)crc, (unsigned)want);
  }
  return YMRA_APPMNG_RESULT_CODE_CRC;
}

// Adds a record for the name to the reserved list: the record, or null
// with the code (17 the list is full, 11 a name that does not fit).
Reserved *reserved_add(const char *name, uint32_t *code) {
  if (std::strlen(name) > YMRA_APPMNG_NAME_MAX) {
    *code = YMRA_APPMNG_RESULT_BAD_NAME;
    return nullptr;
  }
  for (Reserved &r : g_reserved)
    if (!r.app.used) {
      r = Reserved{};
      std::snprintf(r.entry.name, sizeof r.entry.name, "%s", name);
      r.entry.used = 1;
      r.app.used = 1;
      r.app.entry = &r.entry;
      r.app.state = YMRA_APPMNG_RESERVED_BIT;
      return &r;
    }
  *code = YMRA_APPMNG_RESULT_NOT_FOUND;
  return nullptr;
}

// True when the file is listed with a key number: the module reader
// decrypts it.
bool encrypted(const char *path) {
  const zelt_module_cipher_ops *cipher = zelt_module_cipher_get();
  return cipher && cipher->key_number && cipher->key_number(path) != 0;
}

// Loads the image at path (a file, or for the second source a partition)
// under a new reserved record for name and starts it.
uint32_t start_reserved(const char *name, const char *path, uint32_t source, uint16_t option, ymra_appmng_app **out) {
  appmng::LockGuard lock;
  uint32_t code = 0;
  Reserved *r = reserved_add(name, &code);
  if (!r) return code;
  r->option = option;
  ymra_appmng_app *a = &r->app;
  if (source == ZELT_MODULE_SOURCE_FS) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) code = YMRA_APPMNG_RESULT_NO_FILE;
    else efs_close(fd);
  }
  if (code == 0) {
    const int rc = appmng::load_image(a, YMRA_APPMNG_RESERVED_MODULE, path, source);
    if (rc == appmng::kLoadNoMemory) code = YMRA_APPMNG_RESULT_NO_MEMORY;
    // 228 is also the decrypting reader's "key not found": only a plain
    // image's 228 means loaded already.
    else if (rc == kKernelAlreadyLoaded && !encrypted(path)) code = YMRA_APPMNG_RESULT_ALREADY_LOADED;
    else if (rc != 0) code = YMRA_APPMNG_RESULT_ERROR;
  }
  if (code == 0 && option == 0) {
    const rtos_module_instance *m = a->instance;
    // Header, code and data lie in the module's block from its code start.
    const uint64_t limit = m->memory_base + m->memory_size - reinterpret_cast<uintptr_t>(m->preamble);
    code = check_crc(m->preamble, nullptr, &a->code_crc, limit);
  }
  if (code == 0 && app_mng_start(a) != YMRA_APPMNG_RESULT_OK) code = YMRA_APPMNG_RESULT_ERROR;
  if (code != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_appMng_startReserved %s failed %u", name, (unsigned)code);
    appmng::free_instance(a);
    *r = Reserved{};
    return code;
  }
  appmng::set_state(a, YMRA_APPMNG_STATE_RUNNING);
  if (out) *out = a;
  return 0;
}

}  // namespace

bool appmng::reserved_contains(const ymra_appmng_app *a) {
  for (const Reserved &r : g_reserved)
    if (a == &r.app && r.app.used) return true;
  return false;
}

extern "C" {

uint32_t ymra_appMng_checkImageCrc(const uint8_t *header, uint8_t *copy, uint32_t *code_crc) {
  return check_crc(header, copy, code_crc, UINT64_MAX);
}

uint32_t ymra_appMng_startReserved(const char *name, uint16_t option, ymra_appmng_app **out) {
  if (out) *out = nullptr;
  if (!name) return YMRA_APPMNG_RESULT_BAD_NAME;
  char path[EFS_PATH_MAX + 1];
  if (name[0] == '/') std::snprintf(path, sizeof path, "%s", name);
  else std::snprintf(path, sizeof path, "%s/%s", YMRA_APPMNG_DIR, name);
  return start_reserved(name, path, ZELT_MODULE_SOURCE_FS, option, out);
}

uint32_t ymra_appMng_startReservedFromPartition(const char *partition, const char *name, uint16_t option,
                                                ymra_appmng_app **out) {
  if (out) *out = nullptr;
  if (!name || !partition) return YMRA_APPMNG_RESULT_BAD_NAME;
  return start_reserved(name, partition, ZELT_MODULE_SOURCE_RAW, option, out);
}

uint32_t ymra_appMng_getCryptoAppRamSize(const char *name, uint32_t *size) {
  if (!name) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s filename NULL", __func__);
    return 0;
  }
  if (!size) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s pRsize NULL", __func__);
    return 0;
  }
  const int fd = efs_open(name, EFS_O_RDONLY, 0);
  if (fd < 0) return 0;
  constexpr uint32_t kEncryptedHeaderBytes = 176;
  uint8_t hdr[kEncryptedHeaderBytes];
  const int32_t n = efs_read(fd, hdr, sizeof hdr);
  efs_close(fd);
  if (n != static_cast<int32_t>(sizeof hdr)) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "app error reading header");
    return 0;
  }
  // The header is decrypted as the module reader decrypts the image: under
  // the key that the file's number in the application tables names, from
  // an all-zero chaining value, inside Quillon.
  const zelt_module_cipher_ops *cipher = zelt_module_cipher_get();
  const uint16_t number = cipher && cipher->key_number ? cipher->key_number(name) : 0;
  void *session = nullptr;
  const int orc = number ? cipher->open(number, &session) : ZELT_MODULE_CTX_KEY_NOT_FOUND;
  if (orc != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR,
               orc == ZELT_MODULE_CTX_KEY_NOT_FOUND ? "ymra_secure_ms_open error reading"
               : orc == ZELT_MODULE_CTX_DEC_NO_MEMORY ? "%s ymra_os_calloc Error"
                                                      : "ymra_secure_ms_crypto_import ERROR",
               __func__);
    return 0;
  }
  uint8_t iv[ZELT_MODULE_CIPHER_BLOCK] = {};
  const int drc = cipher->decrypt(session, hdr, hdr, sizeof hdr, iv);
  cipher->close(session);
  if (drc != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_crypto_aes_cbc_encdec ERROR");
    return 0;
  }
  uint64_t ram = kCryptoAppStackBytes;
  for (uint32_t off : {RTOS_PRE_START_STACK, RTOS_PRE_CALLBACK_STACK, RTOS_PRE_CODE_SIZE, RTOS_PRE_DATA_SIZE,
                       RTOS_PRE_EXTRA_CODE_SIZE})
    ram += rd32(hdr + off);
  std::memset(hdr, 0, sizeof hdr);
  if (ram > UINT32_MAX) return 0;
  *size = static_cast<uint32_t>(ram);
  return 1;
}

}  // extern "C"
