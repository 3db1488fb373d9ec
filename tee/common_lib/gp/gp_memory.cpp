/*
 * GP memory management and panic: the TA's allocations on the library
 * heap, constant-time comparison, instance data, and the access-rights
 * check that tells the TA's own memory from memory its client shares
 * through the running operation's parameters. The checks answer with
 * codes and never panic; TEE_Panic is the one way this file stops a TA.
 *
 * TEE_MEMORY_ACCESS_ANY_OWNER means "whoever owns it": it accepts both
 * the client's memory and the TA's own. Without it only the TA's own
 * memory passes.
 */
#include "farrow_internal.h"

namespace {

// Any flag outside this set makes TEE_CheckMemoryAccessRights refuse before it looks at the
// buffer.
constexpr uint32_t kAccessAll = TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE | TEE_MEMORY_ACCESS_ANY_OWNER;

// Holds a return, so it leaves the calling function and fits only those that return a result code.
// The do/while makes it one statement, so it can follow an unbraced if.
#define GP_MEM_DENY(...)                                              \
  do {                                                                \
    vesk_log(VESK_LOG_FATAL, __VA_ARGS__);                            \
    FARROW_LOG_RET(VESK_LOG_TRACE, TEE_ERROR_ACCESS_DENIED);          \
    return TEE_ERROR_ACCESS_DENIED;                                   \
  } while (0)

// Works by subtraction so that no end address is computed that could wrap; size <= len must come
// before len - size. With start 0x1000 and len 0x100, a buffer at 0x10F0 of 0x10 bytes fits (0xF0
// <= 0xF0), while 0x11 bytes do not (0xF0 <= 0xEF fails). A start of 0 means there is no region.
bool contains(uintptr_t start, size_t len, uintptr_t b, size_t size) {
  return start && b >= start && size <= len && b - start <= len - size;
}

// Starts with no rights at all; the two lookups below only set flags, and only on a match, so a
// failed lookup leaves it fit for the next one.
struct Found {
  bool mapped = false;
  bool shared = false;
  bool readable = false;
  bool writable = false;
};

/* The running operation's parameters: client memory. */
bool find_in_parameters(uintptr_t b, size_t size, Found *f) {
  const GPOperation *op = gp_current_operation();
  if (!op || !op->params) return false;
  const GPParams *p = op->params;
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = gp_param_type(p->param_types, i);
    if (!gp_param_is_memref(t)) continue;
    // An in-out parameter is looked up on the output side, the side that map_memory_object leaves
    // filled for it.
    const uintptr_t start =
        (uintptr_t)(t == TEE_PARAM_TYPE_MEMREF_INPUT ? p->inputs[i].ptr : p->outputs[i].ptr);
    const size_t len = t == TEE_PARAM_TYPE_MEMREF_INPUT ? p->inputs[i].size : p->outputs[i].size;
    // The whole buffer has to lie within one parameter; one that runs across two adjacent
    // parameters matches neither.
    if (!contains(start, len, b, size)) continue;
    f->mapped = f->shared = true;
    // Output-only memory is not readable for this check, so asking for read access to it is
    // denied.
    f->readable = t == TEE_PARAM_TYPE_MEMREF_INPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT;
    f->writable = t != TEE_PARAM_TYPE_MEMREF_INPUT;
    return true;
  }
  return false;
}

/* The TA's own ranges: code (read only), data, stack, heap. */
bool find_in_ta(uintptr_t b, size_t size, Found *f) {
  const LibraryContext *c = farrow_ctx();
  const TAProperties *pr = c ? c->props : nullptr;
  if (!pr) return false;
  // The order of the two bounds is tested first because the length is an unsigned difference and
  // would turn huge if they were reversed. A match here ends the search with read access only.
  if (pr->code_end > pr->image_start && contains(pr->image_start, pr->code_end - pr->image_start, b, size)) {
    f->mapped = f->readable = true;
    return true;
  }
  // A nonzero stack_span takes precedence over stack_size as the length of the stack.
  const bool rw = (pr->data_end > pr->data_start && contains(pr->data_start, pr->data_end - pr->data_start, b, size)) ||
                  contains(pr->stack_addr, pr->stack_span ? pr->stack_span : pr->stack_size, b, size) ||
                  contains(pr->heap_addr, pr->heap_size, b, size);
  if (rw) f->mapped = f->readable = f->writable = true;
  return rw;
}

}  // namespace

void *TEE_Malloc(uint32_t size, uint32_t hint) {
  (void)hint;
  return TEE_Realloc(nullptr, size);
}

// A size of 0 becomes one byte, so shrinking to nothing is not a way to release a block; that is
// left to TEE_Free.
void *TEE_Realloc(void *buffer, uint32_t size) { return vesk_realloc(buffer, size ? size : 1); }

void TEE_Free(void *buffer) {
  // Null is skipped, so cleanup code such as new_object's may pass on an allocation that failed.
  if (buffer) vesk_free(buffer);
}

void TEE_MemMove(void *dest, const void *src, uint32_t size) { memmove(dest, src, size); }

// Copies the smaller of the two sizes and returns it, so truncation shows only in the result: 20
// bytes into room for 16 return 16. Overlapping ranges are fine, as memmove does the copy.
uint32_t TEE_MemSMove_ext(void *dest, uint32_t dest_size, const void *src, uint32_t src_size) {
  if (!dest || !src) return 0;
  const uint32_t n = dest_size < src_size ? dest_size : src_size;
  memmove(dest, src, n);
  return n;
}

// Gives -1, 0 or 1 by the first differing byte, compared unsigned; a null pointer also gives -1.
int32_t TEE_MemCompare(const void *b1, const void *b2, uint32_t size) {
  if (!b1 || !b2) return -1;
  // Volatile keeps the compiler from merging or dropping reads once the result is settled.
  const volatile uint8_t *x = (const volatile uint8_t *)b1, *y = (const volatile uint8_t *)b2;
  /* Every byte is read; the first difference decides, without a branch on it. */
  int32_t result = 0;
  // Is 0 until the first difference and 1 from then on, which holds take at 0 for all later bytes.
  uint32_t decided = 0;
  for (uint32_t i = 0; i < size; i++) {
    const int32_t d = (int32_t)x[i] - (int32_t)y[i];
    const int32_t sign = (d > 0) - (d < 0);
    const uint32_t take = (uint32_t)(d != 0) & ~decided;
    // 0 - take is a mask of all ones or all zeros. For {5, 9} against {5, 7} the first byte gives
    // take 0 and adds nothing; the second gives d = 2, sign 1, take 1, and the result becomes 1.
    result |= (int32_t)(0u - take) & sign;
    decided |= take;
  }
  return result;
}

// INT32_MIN lies outside the -1, 0 and 1 of TEE_MemCompare, so a caller can tell unequal sizes or
// a null pointer from an ordinary difference.
int32_t TEE_MemSCompare_ext(const void *b1, uint32_t size1, const void *b2, uint32_t size2) {
  if (!b1 || !b2 || size1 != size2) return INT32_MIN;
  return TEE_MemCompare(b1, b2, size1);
}

void TEE_MemFill(void *buffer, uint32_t x, uint32_t size) { vesk_memset(buffer, (int)(x & 0xFF), size); }

// Only the pointer is kept, so the data must stay alive for as long as the TA means to read it
// back.
void TEE_SetInstanceData(const void *instanceData) { farrow_ctx()->instance_data = (void *)instanceData; }

void *TEE_GetInstanceData(void) { return farrow_ctx()->instance_data; }

uint32_t GPMemoryMgmt_verifyBufferWithinBounds(const void *buffer, size_t size, uintptr_t region, size_t region_size) {
  if (!buffer || !region) return TEE_ERROR_ACCESS_DENIED;
  // The shift is nonzero for 0x80000000 and above, so 0x7FFFFFFF is the largest size accepted. The
  // region's size is held to the same limit below.
  if (size == 0 || size >> 31) {
    vesk_log(VESK_LOG_FATAL, "[%s] overflow_buffer.", __func__);
    return TEE_ERROR_ACCESS_DENIED;
  }
  if (region_size == 0 || region_size >> 31) {
    vesk_log(VESK_LOG_FATAL, "[%s] overflow_addr_region: buffer [0x%lX] [0x%zX] region [0x%lX] [0x%zX]", __func__,
             (unsigned long)(uintptr_t)buffer, size, (unsigned long)region, region_size);
    return TEE_ERROR_ACCESS_DENIED;
  }
  return contains(region, region_size, (uintptr_t)buffer, size) ? TEE_SUCCESS : TEE_ERROR_ACCESS_DENIED;
}

TEE_Result TEE_CheckMemoryAccessRights(uint32_t accessFlags, void *buffer, uint32_t size) {
  if (accessFlags & ~kAccessAll) GP_MEM_DENY("[%s] invalid accessFlags: %x", __func__, (unsigned)accessFlags);
  if (!buffer) GP_MEM_DENY("[%s] Buffer is NULL", __func__);
  const uintptr_t b = (uintptr_t)buffer;
  // Catches a range that runs past the top of the address space: with 32-bit addresses, 0xFFFFFFF0
  // + 0x20 gives 0x10, which is below b.
  if (b + size < b) GP_MEM_DENY("[%s] buffer 0x%08lX %zu not mapped", __func__, (unsigned long)b, (size_t)size);
  Found f;
  // Parameters are tried first, so memory that a client shares is marked shared before the TA's
  // own ranges are consulted.
  if (!find_in_parameters(b, size, &f) && !find_in_ta(b, size, &f))
    GP_MEM_DENY("[%s] buffer 0x%08lX %zu not mapped", __func__, (unsigned long)b, (size_t)size);
  if ((accessFlags & TEE_MEMORY_ACCESS_READ) && !f.readable)
    GP_MEM_DENY("[%s] TEE_MEMORY_ACCESS_READ requested, but not available", __func__);
  if ((accessFlags & TEE_MEMORY_ACCESS_WRITE) && !f.writable)
    GP_MEM_DENY("[%s] TEE_MEMORY_ACCESS_WRITE requested, but not available", __func__);
  if (!(accessFlags & TEE_MEMORY_ACCESS_ANY_OWNER) && f.shared)
    GP_MEM_DENY("[%s] TEE_MEMORY_ACCESS_ANY_OWNER not requested, but available", __func__);
  return TEE_SUCCESS;
}

// The rights check must come before the magic is read, so that a stray pointer ends in an error
// code and not in a faulting read. Without the any-owner flag, a handle that points into client
// memory is refused as well.
uint32_t gp_check_object_handle(const void *handle) {
  if (TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE, (void *)handle, 24) != 0 ||
      farrow_rd32(handle) != GP_MAGIC_OBJECT)
    return TEE_ERROR_BAD_PARAMETERS;
  return TEE_SUCCESS;
}

// Same two steps as gp_check_object_handle, with the enumerator's size and magic; a null handle
// already fails the rights check.
uint32_t gp_check_enumerator_handle(const void *handle) {
  if (TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE, (void *)handle, 20) != 0 ||
      farrow_rd32(handle) != GP_MAGIC_ENUMERATOR)
    return TEE_ERROR_BAD_PARAMETERS;
  return TEE_SUCCESS;
}

uint32_t gp_check_readable_buffer(const void *buffer, size_t size) {
  // The check takes a 32-bit size. Without this test 0x100000010 would be cut to 0x10 and only 16
  // bytes would be checked.
  if (size > UINT32_MAX) return TEE_ERROR_BAD_PARAMETERS;
  // Own memory is tried first, then memory of any owner. For a client buffer the first try logs a
  // denial at fatal level although the call goes on to succeed.
  if (TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ, (void *)buffer, (uint32_t)size) == 0 ||
      TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_ANY_OWNER, (void *)buffer,
                                  (uint32_t)size) == 0)
    return TEE_SUCCESS;
  return TEE_ERROR_BAD_PARAMETERS;
}

// Callers count on this not returning: check() in gp_object.cpp, for one, is followed directly by
// reads of the object.
void TEE_Panic(TEE_Result panicCode) {
  vesk_log(VESK_LOG_FATAL, "[%s] PanicCode[0x%x]", __func__, (unsigned)panicCode);
  vesk_err_fatal();
}
