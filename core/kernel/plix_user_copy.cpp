// Checked copies between application-module memory and the kernel, and the
// caller checks of module-request handlers.
//
// A module's memory is its window, from its code start to its data end,
// plus an optional shared window; module pointers are checked against
// these before anything is read or written. A kernel address is one that
// lies in no module's memory (only modules with an address space of their
// own count). The copies run on the calling module's thread inside its
// kernel call; they take no lock. Every refusal changes nothing in either
// memory; the helpers that allocate free again before they return.
#include <cstring>

#include "memheap.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_report.h"
#include "zelt_txm.h"

namespace {

constexpr uint16_t kMsgSsid = 7;
constexpr uint32_t kMsgMask = MSG_LEGACY_HIGH;
constexpr uint32_t kPoolSizeLimit = 0xFFFF;  // the pool's size argument is 16 bits wide

// Both ends are inclusive, so a buffer that ends at the very top address can still be described;
// an exclusive end would wrap to 0 there.
struct Range {
  uintptr_t first, last;
};

// Needs n of at least 1, because it works on the last byte, p + n - 1. With 32-bit addresses,
// 0xFFFFFFF0 and n = 0x10 end at 0xFFFFFFFF and pass, while n = 0x11 ends at 0 and counts as
// wrapped.
bool wraps(const void *p, size_t n) { return reinterpret_cast<uintptr_t>(p) + (n - 1) < reinterpret_cast<uintptr_t>(p); }

Range range_of(const void *p, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return {a, a + n - 1};
}

// Code and data are tested as one span, so a range may run from one into the other. The last
// comparison refuses a range whose end lies below its start.
bool in_window(const rtos_module_instance *m, Range r) {
  return r.first >= m->code_start && r.last <= m->data_end && r.first <= r.last;
}

bool has_shared(const rtos_module_instance *m) { return m->shared_start != 0 && m->shared_length != 0; }

// has_shared comes first so that a zero shared_length never reaches the subtraction. The whole
// range must lie in the shared window: one that begins in the module's own window and ends in the
// shared one fails both tests, even if the two windows touch.
bool in_shared(const rtos_module_instance *m, Range r) {
  return has_shared(m) && r.first >= m->shared_start && r.last <= m->shared_start + (m->shared_length - 1) &&
         r.first <= r.last;
}

rtos_module_instance *thread_instance() { return rtos_module_of_thread(rtos_thread_identify()); }

// Both directions first refuse null addresses and empty buffers, each with
// its own code.
int check_present(const void *uspace, size_t usize, const void *kspace, size_t ksize, int code) {
  if (!uspace || !kspace) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "Source or destination addresses passed is NULL: uspace_addr = 0x%x, kspace_addr = 0x%x \n",
             (unsigned)(uintptr_t)uspace, (unsigned)(uintptr_t)kspace);
    return code;
  }
  if (usize == 0 || ksize == 0) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Buffer size passed as 0 : uspace_buf_size = 0x%x, kspace_buf_size= 0x%x \n",
             (unsigned)usize, (unsigned)ksize);
    return code;
  }
  return 0;
}

// Null or empty arguments give -4 and every later refusal -9. The range checks use dst_size, not
// the number of bytes that will move: with dst_size 64 and src_size 8, all 64 destination bytes
// must belong to the module although only 8 are written.
int to_user(rtos_module_instance *m, bool bypass, void *dst, size_t dst_size, const void *src, size_t src_size) {
  // This must come before the wrap tests and range_of, which subtract 1 from the size.
  if (const int rc = check_present(dst, dst_size, src, src_size, -4)) return rc;
  if (wraps(src, src_size)) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "Kernel space buffer size overrun ZELT_MAX_ADDR: kspace_addr = 0x%x  kspace_buf_end = 0x%x\n",
             (unsigned)(uintptr_t)src, (unsigned)src_size);
    return -9;
  }
  if (wraps(dst, dst_size)) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "User space buffer size overrun ZELT_MAX_ADDR: uspace_addr = 0x%x  uspace_buf_end = 0x%x\n",
             (unsigned)(uintptr_t)dst, (unsigned)dst_size);
    return -9;
  }
  if (!m) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Module instance passed as NULL : module_instance = 0x%x \n", 0u);
    return -9;
  }
  // Only the _ext entry points pass bypass as true, which lets kernel code name the kernel as the
  // target and skip the window checks. The thread-based entry points pass false, so the same
  // instance falls through to the refusal below.
  if (m == ZELT_KERNEL_MODULE && bypass) {
    memscpy(dst, dst_size, src, src_size);
    return 0;
  }
  // The marker is compared before m->id is read, so that nothing is read through it. The id field
  // then has to hold the expected value before any window field of the instance is used.
  if (m == ZELT_KERNEL_MODULE || m->id != RTOS_MODULE_ID) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Invalid module instance : module_instance = 0x%x \n", (unsigned)(uintptr_t)m);
    return -9;
  }
  const Range d = range_of(dst, dst_size);
  if (!in_window(m, d)) {
    if (!has_shared(m)) {
      ZELT_MSG(kMsgSsid, kMsgMask,
               "user range not within any shared memory region : uspace_start = 0x%x, uspace_end = 0x%x , "
               "module_instance = 0x%x \n",
               (unsigned)d.first, (unsigned)d.last, (unsigned)(uintptr_t)m);
      return -9;
    }
    if (!in_shared(m, d)) {
      ZELT_MSG(kMsgSsid, kMsgMask,
               "uspace_addr is outside the range of module address space : uspace_start = 0x%x, uspace_end = "
               "0x%x , module_instance = 0x%x \n",
               (unsigned)d.first, (unsigned)d.last, (unsigned)(uintptr_t)m);
      return -9;
    }
  }
  // Applied only to modules with their own address space. For a module with asid 0 the lookup
  // reports its own addresses as kernel ones, so without the asid test each of its copies would be
  // refused.
  if (m->asid != 0 && (zelt_mem_addr_is_mapped(d.first) || zelt_mem_addr_is_mapped(d.last))) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "uspace start/end is within kernel addr space : uspace_start = 0x%x, uspace_end = 0x%x , "
             "module_instance = 0x%x \n",
             (unsigned)d.first, (unsigned)d.last, (unsigned)(uintptr_t)m);
    return -9;
  }
  // memscpy moves the smaller of the two sizes, so a short destination truncates the data and the
  // result is still 0: 64 source bytes into a 16-byte destination copy 16.
  memscpy(dst, dst_size, src, src_size);
  return 0;
}

// Looks at the two end addresses only, not at what lies between them.
bool kernel_range(Range r) { return zelt_mem_addr_is_mapped(r.first) && zelt_mem_addr_is_mapped(r.last); }

// Differs from to_user in three ways: overlapping buffers are refused, a missing instance is
// accepted for kernel-to-kernel copies, and the kernel side is checked to be a kernel address.
// Null, empty, wrapping or overlapping buffers give -2, an instance without a window -4, and the
// other refusals -9.
int from_user(rtos_module_instance *m, bool bypass, void *dst, size_t dst_size, const void *src, size_t src_size) {
  if (const int rc = check_present(src, src_size, dst, dst_size, -2)) return rc;
  if (wraps(dst, dst_size) || wraps(src, src_size)) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Source/Dest buffer overflow ! uspace_size : 0x%x, kspace_size : 0x%x \n",
             (unsigned)src_size, (unsigned)dst_size);
    return -2;
  }
  const Range s = range_of(src, src_size), d = range_of(dst, dst_size);
  // The first two clauses catch a source with either end inside the destination. The third catches
  // a source that encloses it: 0x100 to 0x3FF around 0x200 to 0x2FF has neither end inside. Ends
  // are inclusive, so 0x100 to 0x17F next to 0x180 to 0x1FF does not overlap.
  const bool overlap = (s.first >= d.first && s.first <= d.last) || (s.last >= d.first && s.last <= d.last) ||
                       (s.first <= d.first && s.last >= d.last);
  if (overlap) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "Source/Dest Overlap! uspace_start : 0x%x, uspace_end : 0x%x, kspace_start : 0x%x , kspace_end : "
             "0x%x \n",
             (unsigned)s.first, (unsigned)s.last, (unsigned)d.first, (unsigned)d.last);
    return -2;
  }
  // Without an instance there is no window to check against, so the copy goes ahead only if both
  // buffers have kernel addresses at their ends. This has to be settled before the tests below,
  // which read fields of m.
  if (!m) {
    if (kernel_range(s) && kernel_range(d)) {
      memscpy(dst, dst_size, src, src_size);
      return 0;
    }
    ZELT_MSG(kMsgSsid, kMsgMask,
             "User space address NOT allowed - there's no DAM associated with the current thread, "
             "uspace_addr_start : 0x%x \n",
             (unsigned)s.first);
    return -9;
  }
  if (m == ZELT_KERNEL_MODULE && bypass) {
    memscpy(dst, dst_size, src, src_size);
    return 0;
  }
  if (m == ZELT_KERNEL_MODULE || m->id != RTOS_MODULE_ID) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Invalid module instance : module_instance = 0x%x \n", (unsigned)(uintptr_t)m);
    return -9;
  }
  if (m->asid != 0 && (zelt_mem_addr_is_mapped(s.first) || zelt_mem_addr_is_mapped(s.last))) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "Source cannot be a kspace addr - valid DAM associated with the thread and module is not kspace "
             "module 0x%x \n",
             (unsigned)(uintptr_t)m);
    return -9;
  }
  // A zero bound means the window is not set up. It gets its own code, -4, before in_window would
  // compare against it.
  if (m->code_start == 0 || m->data_end == 0) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "Thread addr range start/end invalid !thread_addr_range_start : 0x%x, thread_addr_range_end  : "
             "0x%x \n",
             (unsigned)m->code_start, (unsigned)m->data_end);
    return -4;
  }
  if (!in_window(m, s)) {
    if (!has_shared(m)) {
      ZELT_MSG(kMsgSsid, kMsgMask,
               "uspace_addr is outside the range of module address space : uspace_start = 0x%x, uspace_end = "
               "0x%x \n",
               (unsigned)s.first, (unsigned)s.last);
      return -9;
    }
    if (!in_shared(m, s)) {
      ZELT_MSG(kMsgSsid, kMsgMask,
               "user range not within any shared memory region : uspace_start = 0x%x, uspace_end = 0x%x \n",
               (unsigned)s.first, (unsigned)s.last);
      return -9;
    }
  }
  // Checked last, for module callers only: the destination must not lie in the memory of a module
  // with its own address space, or the copy would write module data into a module instead of the
  // kernel.
  if (!kernel_range(d)) {
    ZELT_MSG(kMsgSsid, kMsgMask,
             "kspace start/end is NOT within kernel addr space : kspace_start = 0x%x, kspace_end = 0x%x \n",
             (unsigned)d.first, (unsigned)d.last);
    return -9;
  }
  memscpy(dst, dst_size, src, src_size);
  return 0;
}

}  // namespace

extern "C" {

// Despite the name, no page mapping is looked up. The answer is true for an address that belongs
// to no module with its own address space, so true does not promise that the address can be read.
// Address 0 gives false.
bool zelt_mem_addr_is_mapped(uintptr_t addr) {
  if (addr == 0) {
    ZELT_MSG(kMsgSsid, kMsgMask, "Invalid addr as argument : %x\n", 0u);
    return false;
  }
  // Module memory is mapped user read-write-execute in its module's space,
  // which the lookup tries before the kernel's.
  const rtos_module_instance *m = rtos_module_find_by_address(addr);
  // A module with asid 0 counts as kernel here, the same as no module at all.
  return !(m && m->asid != 0);
}

int zelt_copy_to_user(void *dst_module, size_t dst_size, const void *src_kernel, size_t src_size) {
  // Outside any thread there is no module to look up, so the copy is refused before
  // thread_instance is called.
  if (!rtos_thread_identify()) return -9;
  return to_user(thread_instance(), false, dst_module, dst_size, src_kernel, src_size);
}

// Checks against the instance handed in rather than the calling thread's module, so the caller
// must already have the right one.
int zelt_copy_to_user_ext(rtos_module_instance *instance, void *dst_module, size_t dst_size, const void *src_kernel,
                          size_t src_size) {
  return to_user(instance, true, dst_module, dst_size, src_kernel, src_size);
}

int zelt_copy_from_user(void *dst_kernel, size_t dst_size, const void *src_module, size_t src_size) {
  return from_user(thread_instance(), false, dst_kernel, dst_size, src_module, src_size);
}

int zelt_copy_from_user_ext(rtos_module_instance *instance, void *dst_kernel, size_t dst_size,
                            const void *src_module, size_t src_size) {
  return from_user(instance, true, dst_kernel, dst_size, src_module, src_size);
}

// The first field of the result is 1 when the whole range lies in the calling module's window or
// in its shared one. A length of 0 is treated as one byte, so the address itself is still checked.
// A null address, a wrapping range or a thread without a module gives 0.
zelt_range_check zelt_module_addr_in_range(uintptr_t addr, size_t len) {
  const rtos_module_instance *m = thread_instance();
  if (!addr || !m) return {0, 0};
  const void *p = reinterpret_cast<const void *>(addr);
  const size_t n = len ? len : 1;
  if (wraps(p, n)) return {0, 0};
  const Range r = range_of(p, n);
  return {(in_window(m, r) || in_shared(m, r)) ? 1u : 0u, 0};
}

// code_end is inclusive, and a thread without a module gets false. The shared window is not
// considered.
bool zelt_module_code_contains(uintptr_t addr) {
  const rtos_module_instance *m = thread_instance();
  return m && addr >= m->code_start && addr <= m->code_end;
}

bool zelt_module_data_contains(uintptr_t addr) {
  const rtos_module_instance *m = thread_instance();
  return m && addr >= m->data_start && addr <= m->data_end;
}

// The id is looked up only once the instance is known, so on a failed first lookup *id is left as
// it was. Callers should read the outputs only when the result is 0.
int caller_module_info_get(uint32_t *id, rtos_module_instance **instance) {
  if (!id || !instance) return -4;
  int rc = zelt_thread_get_module(instance);
  if (rc == 0) rc = zelt_module_get_id(*instance, id);
  if (rc != 0) ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "caller lookup failed %d", rc);
  return rc;
}

// Returns 0 only if the calling thread's module has this id. A different module gives -7, and a
// failed lookup passes its own code on.
int caller_module_check(uint32_t id) {
  uint32_t caller = 0;
  rtos_module_instance *m = nullptr;
  const int rc = caller_module_info_get(&caller, &m);
  if (rc != 0) return rc;
  if (caller != id) {
    ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "caller module 0x%x is not 0x%x", (unsigned)caller, (unsigned)id);
    return -7;
  }
  return 0;
}

// On success the caller owns *kbuf and must release it with zelt_free. Bad arguments (-4) or a
// failed caller check leave both outputs untouched. Later failures set *kbuf to null, but *ksize
// already holds the size by then, so go by the return code.
int caller_module_copy_in(uint32_t id, rtos_module_instance *instance, void **kbuf, size_t *ksize,
                          const void *src_module, size_t size) {
  if (!kbuf || !ksize || !src_module || !size) return -4;
  const int chk = caller_module_check(id);
  if (chk != 0) return chk;
  *ksize = size;
  void *p = zelt_calloc(1, size);
  if (!p) {
    ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "copy-in of %u bytes: no memory", (unsigned)size);
    *kbuf = nullptr;
    return -3;
  }
  const int rc = zelt_copy_from_user_ext(instance, p, size, src_module, size);
  if (rc != 0) {
    zelt_free(p);
    *kbuf = nullptr;
    return rc;
  }
  *kbuf = p;
  return 0;
}

// The caller supplies the kernel buffer, so nothing is allocated. If ksize is smaller than size,
// only ksize bytes arrive and the result is still 0.
int caller_module_copy_from(uint32_t id, rtos_module_instance *instance, void *kdst, size_t ksize,
                            const void *src_module, size_t size) {
  if (!kdst || !ksize || !src_module || !size) return -4;
  const int chk = caller_module_check(id);
  if (chk != 0) return chk;
  return zelt_copy_from_user_ext(instance, kdst, ksize, src_module, size);
}

int plix_module_buffer_copy(uintptr_t word1, rtos_module_instance *instance, void *dst_module, size_t dst_size,
                            const void *src_kernel, size_t src_size) {
  (void)word1;
  if (!dst_module || !dst_size || !src_kernel || !src_size) return -4;
  const int rc = zelt_copy_to_user_ext(instance, dst_module, dst_size, src_kernel, src_size);
  if (rc != 0) ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "result copy to module failed %d", rc);
  return rc;
}

// A null pool means the kernel heap, and the block must go back where it came from:
// rtos_byte_release for a pool block, zelt_free for a heap block. RTOS_NO_WAIT makes a full pool
// fail at once instead of blocking the calling thread.
void *plix_mem_alloc_from_pool(rtos_byte_pool *pool, size_t size) {
  if (!pool) return zelt_malloc(size);
  void *p = nullptr;
  if (rtos_byte_allocate(pool, &p, (uint32_t)size, RTOS_NO_WAIT) != RTOS_SUCCESS) {
    ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "pool %s: no block of %u bytes", pool->name ? pool->name : "?",
             (unsigned)size);
    return nullptr;
  }
  return p;
}

// Allocates a block and fills it through the checked copy, so the block itself must lie in memory
// the instance may use. The size limit holds for the heap too: 65535 bytes pass, 65536 gives -4.
// *size is written only on success.
int plix_module_buffer_alloc(uintptr_t word1, rtos_module_instance *instance, void **buf, size_t *size,
                             const void *src_kernel, size_t count, rtos_byte_pool *pool) {
  (void)word1;
  if (!buf || !size || !src_kernel || !count || count > kPoolSizeLimit) return -4;
  void *p = plix_mem_alloc_from_pool(pool, count);
  if (!p) {
    ZELT_MSG(kMsgSsid, MSG_LEGACY_ERROR, "module buffer of %u bytes: no memory", (unsigned)count);
    return -3;
  }
  std::memset(p, 0, count);
  const int rc = zelt_copy_to_user_ext(instance, p, count, src_kernel, count);
  if (rc != 0) {
    // Has to mirror the choice made in plix_mem_alloc_from_pool, since the two allocators do not
    // share a release call.
    if (pool)
      rtos_byte_release(p);
    else
      zelt_free(p);
    *buf = nullptr;
    return rc;
  }
  *buf = p;
  *size = count;
  return 0;
}

}  // extern "C"

// Rebuilds a full address from its low 32 bits by finding where they fall in the module's memory.
// The result is 0 unless all n bytes fit in one window. The module's own window is tried first, so
// it wins if the low bits would fit both.
uintptr_t zelt_module_address32(const rtos_module_instance *m, uint32_t low, size_t n) {
  if (!m || !low || !n) return 0;
  auto fit = [low, n](uint64_t first, uint64_t last) -> uintptr_t {
    if (first > last) return 0;
    uint64_t a = (first & ~uint64_t(0xFFFFFFFFu)) | low;
    // The window may cross a 4 GB boundary. With a window from 0x1F0000000 to 0x20FFFFFFF and low
    // 0x08000000, the first guess 0x108000000 lies below the start, so the next 4 GB block gives
    // 0x208000000.
    if (a < first) a += uint64_t(1) << 32;
    // The length is compared with the room left after a, because a + n could overflow. In the
    // example above the room is 0x7FFFFFF, so n may be at most 0x8000000.
    return a <= last && n - 1 <= last - a ? uintptr_t(a) : 0;
  };
  if (const uintptr_t a = fit(m->code_start, m->data_end)) return a;
  if (m->shared_start && m->shared_length) return fit(m->shared_start, uint64_t(m->shared_start) + m->shared_length - 1);
  return 0;
}
