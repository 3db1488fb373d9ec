// Module manager: load of a module file into an instance, authentication
// of ELF images through the secure world, address-space ids, the registry
// of running modules, who the caller is, and the module-manager start-up.
//
// Ownership: a load takes a load record, a reader context and a module
// block; every failure path gives back what the load took and closes the
// file. A preamble image's record goes at the end of the load; an ELF
// image's record stays in the instance until zelt_module_authenticate
// frees it. The manager keeps a copy of each loaded module's name (the
// loaders' name buffers are reused) and frees it at unload, together with
// the record and the address-space id an instance may still hold.
//
// Lock order: the registry mutex is a leaf. The load-failure mask is
// written without a lock (diagnostic only).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "crash_dump.h"
#include "hw/hw.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "scm.h"
#include "zelt.h"
#include "zelt_abort.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_page_table.h"
#include "zelt_report.h"
#include "zelt_txm.h"

extern "C" {
void zelt_req_stack_release_thread(rtos_thread *t);
void zelt_req_stack_pool_forget(void);
void zelt_module_hooks_install(void);
}

namespace {

constexpr uint32_t kElfMagic = 0x464C457F;  // 0x7F "ELF"
constexpr uint32_t kElfClassOffset = 4, kElfPhOffset = 28, kElfPhCount = 44;
constexpr uint32_t kElfPhEntryBytes = 32;
constexpr uint32_t kPhType = 0, kPhOffset = 4, kPhFileSize = 16, kPhMemSize = 20, kPhFlags = 24;
constexpr uint32_t kPtLoad = 1, kHashSegmentFlag = 2, kHashFlagShift = 24, kHashFlagMask = 7;
constexpr uint32_t kPage = ZELT_MEM_PAGE_SIZE;
constexpr uint32_t kCacheWriteback = ZELT_MEM_ATTR_WRITEBACK;
constexpr uint32_t kPermEntryPage = ZELT_MEM_PERM_X, kPermModule = ZELT_MEM_PERM_RWX;
constexpr uint32_t kAuthDescInit = 130, kAuthDescMem = 3, kAuthDescOne = 1;
constexpr uint32_t kRegion1Base = 0x81BF6000u, kRegion1Size = 1359872u;
constexpr uint32_t kRegion2Base = 0x81160000u, kRegion2Size = 917504u;
constexpr uint32_t kMinModuleMemory = 0x10000;
constexpr uint32_t kNameCopies = 16, kNameBytes = 64;
constexpr uint32_t kDataCache = 1, kClean = 0;

uint32_t g_fail_mask;

struct RegistrySlot {
  rtos_module_instance *instance;
  uint32_t id;
};
RegistrySlot g_registry[ZELT_MODULE_REGISTRY_SLOTS];
uint32_t g_registry_used;
bool g_registry_ready;
zelt_mutex_t g_registry_mutex;

struct NameCopy {
  const rtos_module_instance *instance;
  char name[kNameBytes];
};
NameCopy g_names[kNameCopies];

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

const char *keep_name(const rtos_module_instance *m, const char *name) {
  for (NameCopy &n : g_names)
    if (!n.instance || n.instance == m) {
      n.instance = m;
      std::strncpy(n.name, name ? name : "", kNameBytes - 1);
      n.name[kNameBytes - 1] = '\0';
      return n.name;
    }
  return "module";
}

void forget_name(const rtos_module_instance *m) {
  for (NameCopy &n : g_names)
    if (n.instance == m) n = NameCopy{};
}

void free_record(zelt_module_load_record *r) {
  if (!r) return;
  if (r->metadata) zelt_free(r->metadata);
  zelt_free(r);
}

// What one load holds; released in reverse on failure.
struct Load {
  rtos_module_instance *m;
  int handle = -1;
  zelt_module_load_record *record = nullptr;
  zelt_module_ctx_t *ctx = nullptr;
  void *block = nullptr;

  int fail(uint32_t bit, int code) {
    g_fail_mask |= bit;
    return release(code);
  }
  int release(int code) {
    if (block) rtos_module_block_release(block);
    if (ctx) zelt_module_ctx_destroy(ctx);
    if (handle >= 0) module_file_close(m, handle);
    free_record(record);
    return code;
  }
};

bool read_at(int handle, rtos_module_instance *m, void *buf, uint32_t n, uint32_t off) {
  return module_file_read_at(m, handle, buf, n, off) == 0;
}

int auth_call(uint32_t fn, uint32_t desc, uint64_t a1, uint64_t a2, uint32_t nargs) {
  scm_desc d{};
  d.arginfo = desc;
  d.args[0] = ZELT_MODULE_AUTH_IMAGE;
  d.args[1] = a1;
  d.args[2] = a2;
  (void)nargs;
  const int rc = scm_call2(fn, &d);
  if (rc != 0) return rc;
  return (int)(int32_t)(uint32_t)d.ret[0];
}

// What other subsystems give back when a module stops or goes: filled at
// start-up (each subsystem adds its own), read when a module stops.
struct HookList {
  std::atomic<zelt_module_hook_t> hooks[ZELT_MODULE_HOOKS];
  int add(zelt_module_hook_t fn) {
    if (!fn) return -1;
    for (auto &h : hooks) {
      zelt_module_hook_t expected = nullptr;
      if (h.compare_exchange_strong(expected, fn) || expected == fn) return 0;
    }
    return -1;
  }
  void run(rtos_module_instance *m) {
    for (auto &h : hooks)
      if (zelt_module_hook_t fn = h.load()) fn(m);
  }
};
HookList g_started_hooks, g_stopped_hooks, g_unloaded_hooks;

// Its threads are gone: the objects it had in other subsystems go now,
// then the table's entries that named them.
void on_stopped(rtos_module_instance *m) {
  g_stopped_hooks.run(m);
  plix_module_handle_release_module(m);
}

void on_unloaded(rtos_module_instance *m) {
  plix_callback_release_module(m);
  // What other subsystems still hold of it (UART receive requests that
  // point into its memory, for one): its memory goes now.
  g_unloaded_hooks.run(m);
  zelt_module_release(m);
  forget_name(m);
}

std::atomic<zelt_module_trap_hook_t> g_trap_hook{nullptr};

int on_trap(rtos_thread *t, uint32_t kind, rtos_module_context *ctx) {
  const zelt_module_trap_hook_t hook = g_trap_hook.load();
  return hook ? hook(t, kind, ctx) : -1;
}

// A module thread's fault enters the abort handler as a user-mode abort;
// with user-fault handling on (from the hooks' installation) it records the
// thread and resumes the exception loop, which takes the module down.
struct Fault {
  rtos_thread *thread;
  uint32_t cause;
  uintptr_t addr;
};
// The fault being handled, on the handling thread's stack (a thread word:
// the threads take turns on one host thread).
const uint32_t g_fault_word = rtos_thread_word_key();
const Fault &current_fault() { return *reinterpret_cast<const Fault *>(*rtos_thread_word(g_fault_word)); }
constexpr zelt_abort_ops kModuleAbortOps = {
    [] { return (uint32_t)reinterpret_cast<uintptr_t>(current_fault().thread); },
    [](uint32_t) {},
    [] {
      const Fault &f = current_fault();
      zelt_exception_raise(f.thread, f.cause, (uint32_t)f.addr, 0, 0);
    },
    nullptr,
    nullptr,
    nullptr,
};

// A fault in the kernel's own mode belongs to no thread that could be
// taken down in its place: the abort record takes it and the system stops.
// The handler thread's part, on the host, is to keep the record for the
// next boot (the board's surviving memory, which the boot loader reads) and
// put it on the console for the crash log; the stop itself is the end of
// the process, which follows when the hook returns. A fault while doing so
// is a nested abort: the record says so and nothing more is written. This
// runs in the fault's signal handler: the kept record is built in a fixed
// buffer, with no lock and no allocation.
constexpr uint32_t kKernelModePsr = 0x13;  // supervisor
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void keep_kernel_abort(const char *name) {
  uint8_t rec[BOOT_KABORT_BYTES] = {};
  put_le32(rec + BOOT_KABORT_OFF_MAGIC, BOOT_KABORT_MAGIC);
  put_le32(rec + BOOT_KABORT_OFF_CODE, zelt_abort_rec.code);
  put_le32(rec + BOOT_KABORT_OFF_THREAD, zelt_abort_rec.thread);
  put_le32(rec + BOOT_KABORT_OFF_ADDRESS, zelt_abort_rec.fault_address);
  put_le32(rec + BOOT_KABORT_OFF_STATE, zelt_abort_rec.state);
  for (uint32_t i = 0; i + 1 < BOOT_KABORT_NAME_BYTES && name[i]; i++) rec[BOOT_KABORT_OFF_NAME + i] = (uint8_t)name[i];
  hw_keep_abort(rec, sizeof rec);
}
void report_kernel_abort() {
  char name[ZELT_THREAD_NAME_SIZE] = "?";
  zelt_thread_get_name(name, sizeof name);
  keep_kernel_abort(name);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "kernel abort: code %u, thread \"%s\" (0x%08x), fault address 0x%08x\n",
                              (unsigned)zelt_abort_rec.code, name, (unsigned)zelt_abort_rec.thread,
                              (unsigned)zelt_abort_rec.fault_address);
  if (n > 0) (void)!write(STDERR_FILENO, line, std::min<size_t>((size_t)n, sizeof line - 1));
}
constexpr zelt_abort_ops kKernelAbortOps = {
    [] { return (uint32_t)reinterpret_cast<uintptr_t>(zelt_thread_get_id()); },
    nullptr,
    report_kernel_abort,
    nullptr,
    nullptr,
    nullptr,
};

void on_kernel_fault(uint32_t cause, uintptr_t addr) {
  zelt_abort_handle(&kKernelAbortOps, kKernelModePsr, zelt_abort_fault_status(cause), (uint32_t)addr);
}

void on_fault(rtos_thread *t, uint32_t cause, uintptr_t addr) {
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "module thread %s faulted: signal %u at 0x%lx",
           t->name ? t->name : "?", (unsigned)cause, (unsigned long)addr);
  const Fault fault{t, cause, addr};
  uintptr_t &word = *rtos_thread_word(g_fault_word);
  const uintptr_t outer = word;
  word = reinterpret_cast<uintptr_t>(&fault);
  zelt_abort_handle(&kModuleAbortOps, ZELT_PSR_MODE_USER, zelt_abort_fault_status(cause), (uint32_t)addr);
  *rtos_thread_word(g_fault_word) = outer;
}

void on_priority_clamped(rtos_module_instance *m, const char *thread, uint32_t asked, uint32_t given) {
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "module %s: thread %s asked for priority %u, runs at %u",
           m->name ? m->name : "?", thread ? thread : "?", (unsigned)asked, (unsigned)given);
}

}  // namespace

extern "C" {

int zelt_module_started_hook_add(zelt_module_hook_t hook) { return g_started_hooks.add(hook); }
int zelt_module_stopped_hook_add(zelt_module_hook_t hook) { return g_stopped_hooks.add(hook); }
void zelt_module_trap_hook_set(zelt_module_trap_hook_t hook) { g_trap_hook = hook; }
int zelt_module_unloaded_hook_add(zelt_module_hook_t hook) { return g_unloaded_hooks.add(hook); }

uint32_t zelt_module_load_failure_mask(void) { return g_fail_mask; }
void zelt_module_load_failure_mask_clear(void) { g_fail_mask = 0; }

void zelt_module_hooks_install(void) {
  rtos_module_hooks h{};
  h.app_request = zelt_app_request_dispatch;
  h.stack_get = zelt_req_stack_get;
  h.stack_release = zelt_req_stack_release;
  h.thread_gone = zelt_req_stack_release_thread;
  h.registry_update = zelt_module_registry_update;
  h.stopped = on_stopped;
  h.unloaded = on_unloaded;
  h.thread_fault = on_fault;
  h.thread_trap = on_trap;
  h.kernel_fault = on_kernel_fault;
  h.priority_ceiling = ZELT_MODULE_PRIORITY_CEILING;
  h.priority_clamped = on_priority_clamped;
  rtos_module_hooks_set(&h);
  zelt_user_fault_handling = 1;
}

int module_file_probe(rtos_module_instance *instance, zelt_module_load_record *record, int handle) {
  uint8_t hdr[ZELT_MODULE_HEADER_BYTES];
  if (!record || !read_at(handle, instance, hdr, sizeof hdr, 0)) return -7;
  const uint32_t magic = rd32(hdr);
  if (magic == kElfMagic) {
    record->format = ZELT_MODULE_FORMAT_ELF;
    record->elf_class = hdr[kElfClassOffset];
  } else if (magic == RTOS_MODULE_ID) {
    record->format = ZELT_MODULE_FORMAT_PREAMBLE;
  } else {
    record->format = ZELT_MODULE_FORMAT_OTHER;
  }
  return 0;
}

int module_file_parse_elf(rtos_module_instance *instance, zelt_module_load_record *record, int handle) {
  uint8_t hdr[ZELT_MODULE_HEADER_BYTES];
  if (!record || !read_at(handle, instance, hdr, sizeof hdr, 0)) return -7;
  record->header_size = ZELT_MODULE_HEADER_BYTES;
  record->ph_offset = rd32(hdr + kElfPhOffset);
  record->ph_count = rd16(hdr + kElfPhCount);
  record->ph_entry_size = kElfPhEntryBytes;
  for (uint32_t i = 0; i < record->ph_count; i++) {
    uint8_t ph[kElfPhEntryBytes];
    const uint64_t off = (uint64_t)record->ph_offset + (uint64_t)i * kElfPhEntryBytes;
    if (off > 0xFFFFFFFFull || !read_at(handle, instance, ph, sizeof ph, (uint32_t)off)) return -7;
    if (rd32(ph + kPhType) == kPtLoad) {
      record->load_offset = rd32(ph + kPhOffset);
      record->load_file_size = rd32(ph + kPhFileSize);
      record->load_mem_size = rd32(ph + kPhMemSize);
      record->load_mem_rounded = (uint32_t)(((uint64_t)record->load_mem_size + kPage - 1) & ~(uint64_t)(kPage - 1));
    }
    if (((rd32(ph + kPhFlags) >> kHashFlagShift) & kHashFlagMask) == kHashSegmentFlag) {
      record->hash_offset = rd32(ph + kPhOffset);
      record->hash_size = rd32(ph + kPhFileSize);
    }
  }
  return 0;
}

int module_file_read_metadata(rtos_module_instance *instance, zelt_module_load_record *record, int handle) {
  if (!record) return -7;
  const uint64_t headers = (uint64_t)record->header_size + (uint64_t)record->ph_count * kElfPhEntryBytes;
  const uint64_t total = headers + record->hash_size;
  if (total > 0xFFFFFFFFull) return -7;
  auto *buf = static_cast<uint8_t *>(zelt_calloc(1, (size_t)total));
  if (!buf) return -7;
  if (!read_at(handle, instance, buf, (uint32_t)headers, 0) ||
      (record->hash_size && !read_at(handle, instance, buf + headers, record->hash_size, record->hash_offset))) {
    zelt_free(buf);
    return -7;
  }
  if (record->metadata) zelt_free(record->metadata);
  record->metadata = buf;
  record->metadata_size = (uint32_t)total;
  return 0;
}

int zelt_module_load(rtos_module_instance *instance, const char *name, uintptr_t word3, const char *path) {
  (void)word3;
  if (!instance || !path) return ZELT_MODULE_LOAD_FAILED;
  // A loaded instance must be unloaded before it is loaded again.
  if (instance->id == RTOS_MODULE_ID) return (int)RTOS_MODULE_STATE_ERROR;
  Load l{instance};
  l.handle = module_file_open(instance, path, 0);
  if (l.handle < 0) {
    l.handle = -1;
    return l.fail(ZELT_LOADFAIL_OPEN, ZELT_MODULE_LOAD_FAILED);
  }
  l.record = static_cast<zelt_module_load_record *>(zelt_calloc(1, sizeof(zelt_module_load_record)));
  if (!l.record) return l.fail(ZELT_LOADFAIL_RECORD, ZELT_MODULE_LOAD_FAILED);
  l.record->handle = instance->file_source == ZELT_MODULE_SOURCE_FS ? l.handle : 0;
  if (module_file_probe(instance, l.record, l.handle) != 0) return l.fail(ZELT_LOADFAIL_PROBE, ZELT_MODULE_LOAD_FAILED);
  const int crc = zelt_module_ctx_create(instance, path, l.handle, 0, &l.ctx);
  if (crc != 0) return l.fail(ZELT_LOADFAIL_CONTEXT, crc);
  // An encrypted file is a preamble image whatever its ciphertext begins with.
  if (zelt_module_ctx_encrypted(l.ctx)) l.record->format = ZELT_MODULE_FORMAT_PREAMBLE;
  const bool elf = l.record->format == ZELT_MODULE_FORMAT_ELF;
  if (elf) {
    if (module_file_parse_elf(instance, l.record, l.handle) != 0) return l.fail(ZELT_LOADFAIL_ELF_HEADERS, -7);
  } else if (l.record->format != ZELT_MODULE_FORMAT_PREAMBLE) {
    return l.fail(ZELT_LOADFAIL_FORMAT, ZELT_MODULE_BAD_FORMAT);
  }
  // An ELF image carries the preamble at the start of its loadable
  // segment, where the code is read from.
  const uint32_t image_offset = elf ? l.record->load_offset : 0;
  uint8_t pre[RTOS_MODULE_PREAMBLE_SIZE];
  const int rrc = zelt_module_ctx_read_at(l.ctx, pre, sizeof pre, image_offset);
  if (rrc != 0) return l.release(rrc);
  if (rd32(pre) != RTOS_MODULE_ID) return l.fail(ZELT_LOADFAIL_FORMAT, ZELT_MODULE_BAD_FORMAT);
  if (rd32(pre + RTOS_PRE_CODE_SIZE) == 0) return l.fail(ZELT_LOADFAIL_NO_CODE, ZELT_MODULE_BAD_FORMAT);
  uint32_t code_area = 0, total = 0;
  const uint32_t src = rtos_module_block_size(pre, &code_area, &total);
  if (src != 0) return l.release((int)src);
  const uint64_t image = (uint64_t)((rd32(pre + RTOS_PRE_CODE_SIZE) + 3u) & ~3u) +
                         ((rd32(pre + RTOS_PRE_EXTRA_CODE_SIZE) + 3ull) & ~3ull);
  if (image > 0xFFFFFFFFull || (uint64_t)image_offset + image > 0xFFFFFFFFull)
    return l.release(ZELT_MODULE_SIZE_OVERFLOW);
  const uint32_t arc = rtos_module_block_alloc(total, &l.block);
  if (arc == RTOS_MODULE_OUT_OF_MEMORY || (arc == 0 && !l.block)) return l.fail(ZELT_LOADFAIL_MEMORY, ZELT_MODULE_LOAD_FAILED);
  if (arc != 0) return l.release((int)arc);
  const uintptr_t code = rtos_module_code_address(l.block, pre);
  // The whole image must be there: the padding to 4 bytes is read too, so
  // the file has to hold the code size as the preamble states it.
  const uint32_t code_bytes = rd32(pre + RTOS_PRE_CODE_SIZE) + rd32(pre + RTOS_PRE_EXTRA_CODE_SIZE);
  if (zelt_module_ctx_read_at(l.ctx, reinterpret_cast<void *>(code), code_bytes, image_offset) != 0)
    return l.fail(ZELT_LOADFAIL_MEMORY, ZELT_MODULE_LOAD_FAILED);
  if (elf) {
    if (module_file_read_metadata(instance, l.record, l.handle) != 0) return l.fail(ZELT_LOADFAIL_METADATA, -7);
    l.record->code = code;
  }
  const uint32_t brc = rtos_module_instance_build(instance, keep_name(instance, name), l.block, total, code);
  if (brc != 0) {
    forget_name(instance);
    return l.release((int)brc);
  }
  l.block = nullptr;  // the instance owns it now
  if (elf) {
    instance->load_record = l.record;
    l.record = nullptr;
  }
  return l.release(0);
}

int module_file_is_elf(rtos_module_instance *instance, const void *path_or_buffer, int is_file) {
  if (!path_or_buffer) return -4;
  uint8_t magic[4];
  if (is_file) {
    rtos_module_instance probe{};
    probe.file_source = instance ? instance->file_source : ZELT_MODULE_SOURCE_FS;
    const int h = module_file_open(&probe, static_cast<const char *>(path_or_buffer), 0);
    if (h < 0) return -7;
    const bool ok = module_file_read_at(&probe, h, magic, sizeof magic, 0) == 0;
    module_file_close(&probe, h);
    if (!ok) return -7;
  } else {
    std::memcpy(magic, path_or_buffer, sizeof magic);
  }
  return rd32(magic) == kElfMagic ? 0 : -4;
}

int zelt_module_authenticate(rtos_module_instance *instance) {
  if (!instance) return -4;
  auto *r = static_cast<zelt_module_load_record *>(instance->load_record);
  instance->load_record = nullptr;
  if (!r || r->format != ZELT_MODULE_FORMAT_ELF || !r->metadata) {
    free_record(r);
    return -4;
  }
  int rc = 0;
  zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(r->metadata), r->metadata_size, kClean, kDataCache);
  const uint32_t meta_pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(r->metadata));
  const uint32_t code_pa = zelt_lookup_physaddr(r->code);
  if (!meta_pa || !code_pa) rc = -7;
  if (rc == 0 && auth_call(ZELT_SCM_AUTH_INIT, kAuthDescInit, meta_pa, 0, 2) != 0) rc = -7;
  if (rc == 0) {
    zelt_mem_cache_clean(r->code, r->load_mem_rounded, kClean, kDataCache);
    if (auth_call(ZELT_SCM_AUTH_MEM, kAuthDescMem, code_pa, r->load_mem_rounded, 3) != 0) rc = -7;
  }
  if (rc == 0 && auth_call(ZELT_SCM_AUTH_RESET, kAuthDescOne, 0, 0, 1) != 0) rc = -7;
  if (rc == 0 && auth_call(ZELT_SCM_AUTH_CHECK, kAuthDescOne, 0, 0, 1) != 0) rc = -7;
  free_record(r);
  return rc;
}

int zelt_module_prepare(rtos_module_instance *instance) {
  if (!instance) return -7;
  const int id = zelt_asid_alloc();
  if (id < 0) return -7;
  zelt_lookup_physaddr(ZELT_KERNEL_CALL_PAGE);  // builds the memory map when it is not there yet
  pgt_walk_result w{};
  int rc = zelt_asid_table_init((uint32_t)id);
  if (rc == 0) rc = pgt_walk(ZELT_KERNEL_CALL_PAGE, ZELT_ASID_KERNEL, &w);
  if (rc == 0) {
    // A new space may share the kernel's tables for this block already.
    const uint32_t va = ZELT_KERNEL_CALL_PAGE & ~(w.size - 1);
    pgt_walk_result there{};
    if (pgt_walk(va, (uint32_t)id, &there) != 0)
      rc = zelt_mapping_create_ext(va, w.pa, w.size, kCacheWriteback, kPermEntryPage, (uint32_t)id);
  }
  if (rc != 0) {
    zelt_asid_table_clear((uint32_t)id);
    zelt_asid_remove((uint32_t)id);
    return -7;
  }
  instance->asid = (uint32_t)id;
  return 0;
}

int zelt_module_map_memory(rtos_module_instance *instance) {
  if (!instance) return -7;
  instance->file_source = ZELT_MODULE_SOURCE_FS;
  if (zelt_module_prepare(instance) != 0) return -7;
  const uint32_t pa = zelt_lookup_physaddr(instance->memory_base) & ~(kPage - 1);
  if (!pa) return -7;
  const uint64_t end = (uint64_t)zelt_lookup_physaddr(instance->memory_base) + instance->memory_size;
  const uint32_t size = (uint32_t)(((end + kPage - 1) & ~(uint64_t)(kPage - 1)) - pa);
  pgt_walk_result there{};
  if ((instance->properties & RTOS_MODULE_PROPERTY_OWN_SPACE) && pgt_walk(pa, instance->asid, &there) != 0) {
    const int rc = zelt_mapping_create_ext(pa, pa, size, kCacheWriteback, kPermModule, instance->asid);
    if (rc != 0) return rc;
  }
  // The module pool's region maps the block in the kernel's space already.
  pgt_walk_result w{};
  if (pgt_walk(pa, ZELT_ASID_KERNEL, &w) == 0) return 0;
  return zelt_mapping_create(pa, pa, size, kCacheWriteback, kPermModule);
}

int zelt_module_unmap_memory(rtos_module_instance *instance) {
  if (!instance) return -4;
  return zelt_module_release_asid(instance) == 0 ? 0 : -7;
}

int zelt_module_release_asid(rtos_module_instance *instance) {
  if (instance && instance->asid) {
    zelt_asid_table_clear(instance->asid);
    zelt_asid_remove(instance->asid);
    instance->asid = 0;
  }
  return 0;
}

void zelt_module_release(rtos_module_instance *instance) {
  if (!instance) return;
  free_record(static_cast<zelt_module_load_record *>(instance->load_record));
  instance->load_record = nullptr;
  zelt_module_release_asid(instance);
}

int zelt_module_registry_init(void) {
  if (!g_registry_ready) {
    if (zelt_pimutex_init(&g_registry_mutex) != 0) return -7;
    g_registry_ready = true;
  }
  zelt_pimutex_lock(&g_registry_mutex);
  std::memset(g_registry, 0, sizeof g_registry);
  g_registry_used = 0;
  zelt_pimutex_unlock(&g_registry_mutex);
  return 0;
}

int zelt_module_registry_check(rtos_module_instance *instance) {
  uint32_t id = 0;
  if (!instance || instance->id != RTOS_MODULE_ID || zelt_module_get_id(instance, &id) != 0) return -4;
  if (!g_registry_ready) zelt_module_registry_init();
  zelt_pimutex_lock(&g_registry_mutex);
  int rc = g_registry_used == (1u << ZELT_MODULE_REGISTRY_SLOTS) - 1 ? -7 : 0;
  for (uint32_t i = 0; i < ZELT_MODULE_REGISTRY_SLOTS && rc == 0; i++)
    if ((g_registry_used & (1u << i)) && (g_registry[i].instance == instance || g_registry[i].id == id)) rc = -7;
  zelt_pimutex_unlock(&g_registry_mutex);
  return rc;
}

int zelt_module_registry_update(rtos_module_instance *instance, int op) {
  uint32_t id = 0;
  if (!g_registry_ready || !instance || zelt_module_get_id(instance, &id) != 0) return -4;
  zelt_pimutex_lock(&g_registry_mutex);
  int rc = -4;
  if (op == 1) {
    bool present = false;
    for (uint32_t i = 0; i < ZELT_MODULE_REGISTRY_SLOTS; i++)
      if ((g_registry_used & (1u << i)) && (g_registry[i].instance == instance || g_registry[i].id == id)) present = true;
    if (g_registry_used == (1u << ZELT_MODULE_REGISTRY_SLOTS) - 1) {
      rc = -7;
    } else if (!present) {
      for (uint32_t i = 0; i < ZELT_MODULE_REGISTRY_SLOTS; i++)
        if (!(g_registry_used & (1u << i))) {
          g_registry[i] = RegistrySlot{instance, id};
          g_registry_used |= 1u << i;
          rc = 0;
          break;
        }
    }
  } else {
    for (uint32_t i = 0; i < ZELT_MODULE_REGISTRY_SLOTS; i++)
      if ((g_registry_used & (1u << i)) && g_registry[i].instance == instance) {
        g_registry[i] = RegistrySlot{};
        g_registry_used &= ~(1u << i);
        rc = 0;
        break;
      }
  }
  zelt_pimutex_unlock(&g_registry_mutex);
  // Registered and about to run: what other subsystems prepare for it
  // (its folder in the file system) is made now, outside the registry lock.
  if (op == 1 && rc == 0) g_started_hooks.run(instance);
  return rc;
}

uint32_t zelt_module_registry_count(void) { return (uint32_t)__builtin_popcount(g_registry_used); }

int zelt_thread_get_module(rtos_module_instance **instance) {
  if (!instance) return -4;
  rtos_thread *t = rtos_thread_identify();
  if (!t) return -7;
  rtos_module_instance *m = rtos_module_of_thread(t);
  *instance = m ? m : ZELT_KERNEL_MODULE;
  return 0;
}

int zelt_module_get_id(rtos_module_instance *instance, uint32_t *id) {
  if (!instance || !id) return -4;
  if (instance == ZELT_KERNEL_MODULE) {
    *id = ZELT_KERNEL_MODULE_ID;
    return 0;
  }
  if (!instance->preamble) return -7;
  *id = rd32(instance->preamble + RTOS_PRE_MODULE_ID);
  return 0;
}

int zelt_module_region_get(uint32_t id, uint32_t *base, uint32_t *size) {
  if (!base || !size || id == 0 || id >= 3) {
    if (base) *base = 0;
    if (size) *size = 0;
    return -4;
  }
  static const uint32_t kRegions[3][3] = {{0, 0, 0}, {1, kRegion1Base, kRegion1Size}, {2, kRegion2Base, kRegion2Size}};
  for (const auto &row : kRegions)
    if (row[0] == id) {
      *base = row[1];
      *size = row[2];
      return 0;
    }
  return -7;
}

void zelt_module_fault_stop(void *instance, rtos_thread *t) {
  // Only a thread the module manager runs for this instance stops its
  // module; any other thread that carries the marker just ends.
  auto *m = static_cast<rtos_module_instance *>(instance);
  if (t && rtos_module_of_thread(t) == m) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "module %s stopped after a fault of thread %s",
             m->name ? m->name : "?", t->name ? t->name : "?");
    if (rtos_module_stop(m) == 0) return;
  }
  if (t) rtos_thread_terminate(t);
}

void zelt_txm_module_manager(void) {
  module_file_set_piece_size(0);  // the file seam reads any piece; the file system's block size later
  uint32_t base = 0, size = 0;
  if (zelt_module_region_get(ZELT_MODULE_REGION_MODULES, &base, &size) != 0) return;
  if (size < kMinModuleMemory || base == 0) return;
  if (size <= ZELT_MODULE_OBJECT_POOL_BYTES || (size % kPage) != 0)
    ZELT_FATAL_AT("zelt_txm_module_mgr", 140, size, base, ZELT_MODULE_OBJECT_POOL_BYTES);
  zelt_mem_pool_t pool = nullptr;
  if (zelt_mem_pool_attach("OEM_POOL", &pool) != 0) return;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.perm = ZELT_MEM_PERM_RWX;
  // One executable region over the module memory: the module pool is its
  // first part, the module manager's object pool the last 0x4B000 bytes.
  zelt_mem_region_t region = nullptr;
  if (zelt_mem_region_create(&region, size, pool, &a) != 0) return;
  zelt_mem_region_attr_t got;
  zelt_mem_region_attr_get(region, &got);
  auto *mem = reinterpret_cast<uint8_t *>(got.virtaddr);
  const uint32_t module_bytes = size - ZELT_MODULE_OBJECT_POOL_BYTES;
  if (rtos_module_manager_start(mem, module_bytes) != RTOS_SUCCESS) return;
  if (rtos_module_object_pool_create(mem + module_bytes, ZELT_MODULE_OBJECT_POOL_BYTES) != RTOS_SUCCESS) return;
  zelt_req_stack_pool_forget();
  if (zelt_req_stack_pool_init() != 0) return;
  zelt_module_hooks_install();
}

}  // extern "C"
