// Application-module loader: at start-up, loads and starts the modules the
// two module list files under "/datatx/" name.
//
// The loader runs once, on the start-up thread. It keeps, per list, up to
// ten started instances (records of ZELT_MODULE_INSTANCE_BYTES from the
// heap) and the physical address of each one's block. An entry that fails
// after its record was allocated gives the record back (unloading the
// instance first when the load got that far) and the slot is reused: a
// record left behind would be lost for good.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_seam.h"
#include "hw/hw.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_report.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kLogMask = 8, kLevelFail = 4, kLevelInfo = 1;
constexpr uint32_t kPage = ZELT_MEM_PAGE_SIZE;
constexpr uint32_t kLists = 2;

struct Slot {
  rtos_module_instance *instance;
  uint32_t physaddr;
};
Slot g_slots[kLists][OEM_APP_MAX_MODULES];
uint32_t g_started[kLists];
uint32_t g_index;
char *g_name;

// The loader's log: one debug-console line per entry (mask and level name
// the kind of line for a log service that may take them over).
__attribute__((format(printf, 3, 4))) void loader_log(uint32_t mask, uint32_t level, const char *fmt, ...) {
  (void)mask;
  (void)level;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  hw_console_write(buf);
}

uint32_t list_of(uint32_t kind) { return kind == ZELT_MODULE_SOURCE_RAW ? 1 : 0; }

void fail(const char *name, const char *step, int rc) {
  loader_log(kLogMask, kLevelFail, "oem_app_load[%d]: Module[%s] %s ret[%d]", (int)g_index, name, step, rc);
}

// Maps the module's block into its own space and the kernel's; the kernel
// mapping may exist already (the module pool's region), which counts as done.
int map_block(rtos_module_instance *m, const char *name) {
  const uint32_t pa = zelt_lookup_physaddr(m->memory_base);
  const uint32_t first = pa & ~(kPage - 1);
  const uint32_t size = (uint32_t)((((uint64_t)pa + m->memory_size + kPage - 1) & ~(uint64_t)(kPage - 1)) - first);
  // A new address space starts from the kernel's tables, which may cover
  // the block already; a mapping that is there counts as done.
  pgt_walk_result w{};
  int rc = !pa ? -7
               : pgt_walk(first, m->asid, &w) == 0
                     ? 0
                     : zelt_mapping_create_ext(first, first, size, ZELT_MEM_ATTR_WRITEBACK, ZELT_MEM_PERM_RWX, m->asid);
  if (rc != 0) {
    fail(name, "create asid failed", rc);
    return rc;
  }
  rc = pgt_walk(first, ZELT_ASID_KERNEL, &w) == 0
           ? 0
           : zelt_mapping_create(first, first, size, ZELT_MEM_ATTR_WRITEBACK, ZELT_MEM_PERM_RWX);
  if (rc != 0) fail(name, "mapping create failed", rc);
  return rc;
}

// Copies text into a name or path buffer, cut to fit.
void copy_cut(char *dst, size_t size, const char *a, const char *b = "") {
  const size_t la = std::strlen(a), lb = std::strlen(b);
  const size_t na = la < size - 1 ? la : size - 1;
  std::memcpy(dst, a, na);
  const size_t nb = lb < size - 1 - na ? lb : size - 1 - na;
  std::memcpy(dst + na, b, nb);
  dst[na + nb] = '\0';
}

void give_back(rtos_module_instance *m) {
  for (auto &list : g_slots)
    for (Slot &s : list)
      if (s.instance == m) s = Slot{};
  if (m->id == RTOS_MODULE_ID) rtos_module_unload(m);  // unload releases what the manager holds
  zelt_module_release(m);
  zelt_free(m);
}

// One entry: 0 when the module was started.
int load_one(uint32_t kind, const char *name, const char *path) {
  const uint32_t list = list_of(kind);
  if (kind == ZELT_MODULE_SOURCE_FS) {
    const int fd = file_seam_open(path);
    if (fd < 0) {
      loader_log(kLogMask, kLevelFail, "oem_app_load: open module[%s] file failed", path);
      return -1;
    }
    file_seam_close(fd);
  }
  auto *m = static_cast<rtos_module_instance *>(zelt_calloc(1, ZELT_MODULE_INSTANCE_BYTES));
  if (!m) {
    loader_log(kLogMask, kLevelFail, "PLUME Module failed to malloc module memory for %s", path);
    return -2;
  }
  g_slots[list][g_started[list]] = Slot{m, 0};
  int rc = module_file_set_source(m, kind);
  if (rc != 0) {
    fail(name, "set storage type failed", rc);
    give_back(m);
    return -1;
  }
  const size_t name_len = strnlen(name, OEM_APP_NAME_BYTES - 1);
  std::memcpy(g_name, name, name_len);
  g_name[name_len] = 0;
  g_index = g_started[list];
  rc = zelt_module_load(m, g_name, 0, path);
  if (rc != 0) {
    fail(name, "file load failed", rc);
    give_back(m);
    return -1;
  }
  if (module_file_is_elf(m, path, 1) == 0) {
    rc = zelt_module_authenticate(m);
    if (rc != 0) {
      fail(name, "file Integrity failed", rc);
      give_back(m);
      return -1;
    }
  } else if (!zelt_module_unsigned_allowed()) {
    // A preamble image carries no signature: code that nobody vouches for
    // is not started unless the device's owner allowed unsigned modules.
    fail(name, "file Integrity failed (unsigned image)", -7);
    give_back(m);
    return -1;
  }
  rc = zelt_module_prepare(m);
  if (rc != 0) {
    fail(name, "setup mmu failed", rc);
    give_back(m);
    return -1;
  }
  rc = map_block(m, name);
  if (rc != 0) {
    give_back(m);
    return -1;
  }
  rc = (int)rtos_module_start(m);
  if (rc != 0) {
    fail(name, "start failed", rc);
    give_back(m);
    return -1;
  }
  g_slots[list][g_started[list]].physaddr = zelt_lookup_physaddr(m->memory_base);
  g_started[list]++;
  return 0;
}

}  // namespace

extern "C" {

// Unsigned images (and update packages) are taken only when the item file
// ZELT_MODULE_ALLOW_UNSIGNED_FILE holds "1"; by default they are refused.
int zelt_module_unsigned_allowed(void) {
  const int fd = file_seam_open(ZELT_MODULE_ALLOW_UNSIGNED_FILE);
  if (fd < 0) return 0;
  char c = 0;
  const bool yes = file_seam_read(fd, &c, 1) == 1 && c == '1';
  file_seam_close(fd);
  return yes ? 1 : 0;
}

void oem_app_load_list(uint32_t kind) {
  if (kind != ZELT_MODULE_SOURCE_FS && kind != ZELT_MODULE_SOURCE_RAW) {
    loader_log(kLogMask, kLevelInfo, "oem_app_load: unknown module list kind %u", (unsigned)kind);
    return;
  }
  const bool fs = kind == ZELT_MODULE_SOURCE_FS;
  const char *list_path = fs ? OEM_APP_LIST_FS : OEM_APP_LIST_RAW;
  loader_log(kLogMask, kLevelInfo,
                 fs ? "oem_app_load: Module name list EFS %s" : "oem_app_load: Module name list NAND %s", list_path);
  const int fd = file_seam_open(list_path);
  if (fd < 0) {
    loader_log(kLogMask, kLevelInfo, "oem_app_load: open %s failed", list_path);
    return;
  }
  static char buf[OEM_APP_LIST_BYTES + 2];
  std::memset(buf, 0, sizeof buf);
  uint32_t got = 0;
  int32_t n;
  while (got < OEM_APP_LIST_BYTES && (n = file_seam_read(fd, buf + got, OEM_APP_LIST_BYTES - got)) > 0)
    got += (uint32_t)n;
  file_seam_close(fd);
  if (n < 0 && got == 0) return;
  buf[got] = ';';
  loader_log(kLogMask, kLevelInfo, "oem_app_load: Module name list %s", buf);
  char *sep = std::strchr(buf, ';');
  if (!sep) return;
  g_name = static_cast<char *>(zelt_calloc(1, OEM_APP_NAME_BYTES));
  if (!g_name) return;
  const uint32_t list = list_of(kind);
  char *entry = buf;
  while (sep && g_started[list] < OEM_APP_MAX_MODULES) {
    *sep = '\0';
    char name[OEM_APP_NAME_BYTES] = {}, path[OEM_APP_NAME_BYTES] = {};
    if (fs) {
      copy_cut(name, sizeof name, entry);
      loader_log(kLogMask, kLevelInfo, "oem_app_load : Module name %s", name);
      copy_cut(path, sizeof path, OEM_APP_DIR, name);
      loader_log(kLogMask, kLevelInfo, "oem_app_load : Module path %s", path);
    } else {
      char *colon = std::strchr(entry, ':');
      if (!colon) break;  // a second-source entry without ':' ends the list
      *colon = '\0';
      copy_cut(path, sizeof path, entry);
      copy_cut(name, sizeof name, colon + 1);
    }
    char *next = sep + 1;
    if (load_one(kind, name, path) == -2) break;
    entry = next;
    sep = std::strchr(next, ';');
  }
  zelt_free(g_name);
  g_name = nullptr;
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "oem_app_load: list %s done, %u started", list_path,
           (unsigned)g_started[list]);
}

rtos_module_instance *oem_app_instance(uint32_t kind, uint32_t slot) {
  return slot < OEM_APP_MAX_MODULES ? g_slots[list_of(kind)][slot].instance : nullptr;
}

uint32_t oem_app_started(uint32_t kind) { return g_started[list_of(kind)]; }

void oem_app_load(void) {
  loader_log(kLogMask, kLevelInfo, "oem_app_load: start");
  std::memset(g_slots, 0, sizeof g_slots);
  std::memset(g_started, 0, sizeof g_started);
  oem_app_load_list(ZELT_MODULE_SOURCE_FS);
  oem_app_load_list(ZELT_MODULE_SOURCE_RAW);
}

// The platform's own module image: none is built into this image, so there
// is nothing to load and the entry succeeds.
void platform_module_load_init(void) {}

}  // extern "C"
