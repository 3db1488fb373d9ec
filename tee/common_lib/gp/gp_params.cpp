/*
 * GP parameters between their three forms: the 16-byte records of the
 * legacy request buffers, the argument lists of object invocation (every
 * parameter an input buffer, an output buffer and maybe a memory object),
 * and the GPParams record the entry points are called with.
 *
 * Legacy record (little-endian, at any alignment): a value is {a at 0, b
 * at 4}; a memory reference is {address at 0, size at 8, offset at 12}.
 * The chip's address is one 32-bit word; here the address is pointer-
 * sized and takes bytes 0-7 (the word at 4 is unused on the chip).
 *
 * A GPParams record owns a reference of each memory object and mapping
 * it holds; GPParams_free releases them. Size slots point into the
 * creator's storage, which outlives the record.
 */
#include "farrow_internal.h"

// The read-write rights are the read bit 4 plus 2. The last two are method numbers for
// brolt_invoke: the lookup is called on the framework object, and the map on the memory-space
// object it hands back.
enum { kRightsRead = 4, kRightsReadWrite = 6, kMemSpaceMap = 0, kMemSpaceLookup = 4 };

// Each parameter's type takes four bits. From 0x0065, parameter 0 is 5 (memory reference in),
// parameter 1 is 6 (memory reference out) and the rest are none. A type with bit 8 set counts as
// none, so the callers skip it.
uint32_t gp_param_type(uint32_t param_types, unsigned i) {
  const uint32_t t = TEE_PARAM_TYPE_GET(param_types, i);
  return (t & 8) ? TEE_PARAM_TYPE_NONE : t;
}
int gp_param_is_memref(uint32_t t) {
  return t == TEE_PARAM_TYPE_MEMREF_INPUT || t == TEE_PARAM_TYPE_MEMREF_OUTPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT;
}
// In this and the next two helpers an in-out type counts for its direction each time, so an in-out
// value is both a value in and a value out.
static int is_memref_out(uint32_t t) { return t == TEE_PARAM_TYPE_MEMREF_OUTPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT; }
static int is_value_in(uint32_t t) { return t == TEE_PARAM_TYPE_VALUE_INPUT || t == TEE_PARAM_TYPE_VALUE_INOUT; }
static int is_value_out(uint32_t t) { return t == TEE_PARAM_TYPE_VALUE_OUTPUT || t == TEE_PARAM_TYPE_VALUE_INOUT; }

static uintptr_t rec_address(const uint8_t *rec) { return (uintptr_t)farrow_rd64(rec); }
static uint32_t rec_size(const uint8_t *rec) { return farrow_rd32(rec + 8); }
static uint32_t rec_offset(const uint8_t *rec) { return farrow_rd32(rec + 12); }

// Only logs, unlike GP_MEM_DENY, so the caller still has to return the error itself. As a macro it
// reports the function and line where it is used.
#define BAD_PARAMS_LOG(what) \
  vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, what, (unsigned)TEE_ERROR_BAD_PARAMETERS)

// Registers each non-empty memory reference as a shared buffer and then prepares it for secure
// reading, in that order. Values and unused parameters are passed over.
uint32_t GPUtils_registerAndPrepareSharedBufferForTA(uint32_t types, const uint8_t *records) {
  if (!records) {
    BAD_PARAMS_LOG("Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA()-1");
    return TEE_ERROR_BAD_PARAMETERS;
  }
  for (unsigned i = 0; i < 4; i++) {
    if (!gp_param_is_memref(gp_param_type(types, i))) continue;
    const uint8_t *rec = records + GP_LEGACY_PARAM_BYTES * i;
    const uintptr_t address = rec_address(rec);
    const uint32_t size = rec_size(rec), offset = rec_offset(rec);
    // Tested before the address, so a null reference of size 0 is accepted, while a null address
    // with a size is an error.
    if (size == 0) continue;
    if (address == 0) {
      BAD_PARAMS_LOG("Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA()-2");
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // Added in 64 bits so the carry is seen: offset 0xFFFFFFF0 and size 0x20 give 0x100000010 and
    // are refused, where a 32-bit sum would give 0x10.
    if ((uint64_t)offset + size > UINT32_MAX) {
      BAD_PARAMS_LOG("Bad Parameters in gp_register_and_prepare_shared_buffer_for_TA(): overflow");
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // The range starts at the address itself and not at the offset, so it has to be offset + size
    // long to reach the end of the data.
    if (vesk_register_shared_buffer((const void *)address, (uint64_t)offset + size) != 0) {
      vesk_log(VESK_LOG_ERROR, "[%s] Error in GPUtils_registerSharedBuffer: 0x%08X", __func__, TEE_ERROR_GENERIC);
      return TEE_ERROR_GENERIC;
    }
    if (vesk_prepare_shared_buf_for_secure_read((const void *)address, (uint64_t)offset + size) != 0) {
      vesk_log(VESK_LOG_ERROR, "[%s] Error in GPUtils_prepareSharedBufForSecureRead: 0x%08X", __func__,
               TEE_ERROR_GENERIC);
      return TEE_ERROR_GENERIC;
    }
  }
  return TEE_SUCCESS;
}

// Undoes the registration in reverse: back to non-secure reading first, then deregistration. It
// skips the same empty references, and the results of the two calls are not looked at, so one
// buffer's failure does not keep the others from being released.
uint32_t GPUtils_deregisterSharedBufferForTA(uint32_t types, const uint8_t *records) {
  if (!records) return TEE_ERROR_BAD_PARAMETERS;
  for (unsigned i = 0; i < 4; i++) {
    if (!gp_param_is_memref(gp_param_type(types, i))) continue;
    const uint8_t *rec = records + GP_LEGACY_PARAM_BYTES * i;
    const uintptr_t address = rec_address(rec);
    const uint32_t size = rec_size(rec), offset = rec_offset(rec);
    if (address == 0 || size == 0) continue;
    vesk_prepare_shared_buf_for_nosecure_read((const void *)address, (uint64_t)offset + size);
    vesk_deregister_shared_buffer((const void *)address);
  }
  return TEE_SUCCESS;
}

// Turns the records into the form the TA sees, with the offset already added to the buffer
// pointer. Unused parameters come out as zeros.
uint32_t GPUtils_convert_internal_params(uint32_t types, const uint8_t *records, TEE_Param internal[4]) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = gp_param_type(types, i);
    const uint8_t *rec = records + GP_LEGACY_PARAM_BYTES * i;
    memset(&internal[i], 0, sizeof internal[i]);
    if (gp_param_is_memref(t)) {
      const uintptr_t address = rec_address(rec);
      // A null address stays null whatever the offset; adding it would make a small pointer that
      // no longer looks null.
      if (address != 0) {
        if (address + rec_offset(rec) < address) {
          vesk_log(VESK_LOG_ERROR, "[%s] Error in GPUtils_convert_internal_params, overflow on parameter %zu: 0x%08X",
                   __func__, (size_t)i, TEE_ERROR_BAD_PARAMETERS);
          return TEE_ERROR_BAD_PARAMETERS;
        }
        internal[i].memref.buffer = (void *)(address + rec_offset(rec));
      }
      internal[i].memref.size = rec_size(rec);
    } else if (t != TEE_PARAM_TYPE_NONE) {
      internal[i].value.a = farrow_rd32(rec);
      internal[i].value.b = farrow_rd32(rec + 4);
    }
  }
  return TEE_SUCCESS;
}

// For a memory reference only the size goes back, as the data is already in the shared buffer;
// address and offset stay as the client wrote them. Unused records are left untouched.
void GPUtils_convert_back_params(uint32_t types, uint8_t *records, const TEE_Param internal[4]) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = gp_param_type(types, i);
    uint8_t *rec = records + GP_LEGACY_PARAM_BYTES * i;
    if (gp_param_is_memref(t)) {
      farrow_wr32(rec + 8, internal[i].memref.size);
    } else if (t != TEE_PARAM_TYPE_NONE) {
      farrow_wr32(rec, internal[i].value.a);
      farrow_wr32(rec + 4, internal[i].value.b);
    }
  }
}

static GPParams *params_alloc(uint32_t types, const char *who) {
  GPParams *p = (GPParams *)vesk_malloc(sizeof *p);
  if (!p) {
    vesk_log(VESK_LOG_FATAL, "[%s] Out of memory: %u B", who, (unsigned)sizeof *p);
    return 0;
  }
  p->param_types = types;
  // The size slots start out pointing into the record itself, so GPParams_fixSizes has a place to
  // write even when the caller supplies none. For the same reason a record must not be copied or
  // moved byte by byte.
  for (unsigned i = 0; i < 4; i++) {
    p->outputs[i].size_slot = &p->value_sizes[i];
    p->returned_size_slots[i] = &p->own_returned_sizes[i];
  }
  return p;
}

// Builds the record over the converted legacy parameters without copying them, so the internal
// array must outlive it.
GPParams *GPParams_newFromCA(uint32_t types, TEE_Param internal[4]) {
  GPParams *p = params_alloc(types, "GPParams_newFromCA");
  if (!p) return 0;
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = gp_param_type(types, i);
    if (gp_param_is_memref(t)) {
      p->inputs[i].ptr = internal[i].memref.buffer;
      p->inputs[i].size = internal[i].memref.size;
      if (is_memref_out(t)) {
        p->outputs[i].ptr = internal[i].memref.buffer;
        p->outputs[i].size = internal[i].memref.size;
        // The size the TA reports lands in the internal array, where GPUtils_convert_back_params
        // picks it up for the client's record.
        p->outputs[i].size_slot = &internal[i].memref.size;
      }
      continue;
    }
    if (is_value_in(t)) {
      // The buffer of a value is the TEE_Param itself; its 8 bytes are the two 32-bit numbers a
      // and b.
      p->inputs[i].ptr = &internal[i];
      p->inputs[i].size = 8;
    }
    if (is_value_out(t)) {
      p->value_sizes[i] = 8;
      p->outputs[i].ptr = &internal[i];
      p->outputs[i].size = 8;
      p->outputs[i].size_slot = &p->value_sizes[i];
    }
  }
  return p;
}

GPParams *GPParams_newFromBroltInternal(uint32_t types, const GPBuf inputs[4], const GPOutBuf outputs[4]) {
  GPParams *p = params_alloc(types, "GPParams_newFromBroltInternal");
  if (!p) return 0;
  for (unsigned i = 0; i < 4; i++) {
    p->inputs[i] = inputs[i];
    // Without a slot from the caller only pointer and size are taken over; copying the whole
    // struct would overwrite the default slot with null.
    if (outputs[i].size_slot) p->outputs[i] = outputs[i];
    else {
      p->outputs[i].ptr = outputs[i].ptr;
      p->outputs[i].size = outputs[i].size;
    }
  }
  return p;
}

void GPParams_releaseMemoryObjects(GPParams *p) {
  if (!p) return;
  for (unsigned i = 0; i < 4; i++) {
    brolt_release(&p->memory_objects[i]);
    brolt_release(&p->mappings[i]);
  }
}

void GPParams_free(GPParams *p) {
  if (!p) return;
  // Has to come first, because the references are held in the record that is freed next.
  GPParams_releaseMemoryObjects(p);
  vesk_free(p);
}

/* Maps parameter i's memory object through the memory-space object. */
static int map_memory_object(GPParams *p, unsigned i, uint32_t t, BroltObject memspace) {
  // Reached only for a parameter that has a memory object, so a failed lookup of the memory space
  // does no harm to calls without one.
  if (brolt_is_null(memspace)) {
    vesk_log(VESK_LOG_FATAL, "[%s] No TA Memory object, memory objects not supported", __func__);
    return -1;
  }
  // For a memory object the input buffer carries no data but two 64-bit numbers: the size at 0 and
  // the offset at 8.
  if (!p->inputs[i].ptr || p->inputs[i].size < 16) {
    vesk_log(VESK_LOG_FATAL, "[%s] No length/offset for the memory region %zu", __func__, (size_t)i);
    return -1;
  }
  const uint64_t user_size = farrow_rd64(p->inputs[i].ptr);
  const uint64_t user_offset = farrow_rd64((const uint8_t *)p->inputs[i].ptr + 8);
  // With both numbers below 2^32, their sum in the bounds check further down cannot wrap in 64
  // bits.
  if (user_size >> 32 || user_offset >> 32) {
    vesk_log(VESK_LOG_FATAL, "[%s] size/offset truncation %u: userSize=0x%llx, userOffset=0x%llx", __func__, i,
             (unsigned long long)user_size, (unsigned long long)user_offset);
    return -1;
  }
  uint8_t rights[4], mapped[16];
  memset(mapped, 0, sizeof mapped);
  // An input is mapped read-only; output and in-out parameters get read and write.
  farrow_wr32(rights, t == TEE_PARAM_TYPE_MEMREF_INPUT ? kRightsRead : kRightsReadWrite);
  BroltArg a[4];
  // The arguments go in the order that the counts give: buffer in, buffer out, object in, object
  // out.
  brolt_in(&a[0], rights, 4);
  brolt_out(&a[1], mapped, sizeof mapped);
  a[2].o = p->memory_objects[i];
  a[3].o.invoke = 0;
  a[3].o.context = 0;
  const int32_t r = brolt_invoke(memspace, kMemSpaceMap, a, BROLT_COUNTS(1, 1, 1, 1));
  if (r != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] IMemSpace_map failed on parameter %u: %d", __func__, i, (int)r);
    return -1;
  }
  // Kept in the record before the bounds are checked, so that if the check fails, GPParams_free
  // still releases the mapping.
  p->mappings[i] = a[3].o;
  /* The mapped base is pointer-sized here (one word on the chip). */
  const uintptr_t base = (uintptr_t)farrow_rd64(mapped);
  const uint64_t mapped_size = farrow_rd64(mapped + 8);
  // In a mapping of 0x1000 bytes, offset 0xF00 with size 0x100 just fits, and size 0x101 is
  // refused.
  if (user_offset + user_size > mapped_size) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid size/offset for memory object %u: userSize=%llu, userOffset=%llu, actual size=%llu",
             __func__, i, (unsigned long long)user_size, (unsigned long long)user_offset,
             (unsigned long long)mapped_size);
    return -1;
  }
  void *buf = (void *)(base + (uintptr_t)user_offset);
  // One side is filled and the other cleared. For in-out memory that is the output side, and
  // clearing the input also drops the buffer that held size and offset, which is not the TA's
  // data.
  if (is_memref_out(t)) {
    p->outputs[i].ptr = buf;
    p->outputs[i].size = (size_t)user_size;
    p->inputs[i].ptr = 0;
    p->inputs[i].size = 0;
  } else {
    p->inputs[i].ptr = buf;
    p->inputs[i].size = (size_t)user_size;
    p->outputs[i].ptr = 0;
    p->outputs[i].size = 0;
  }
  return 0;
}

GPParams *GPParams_prepareParams(uint32_t types, const GPBuf inputs[4], const GPOutBuf outputs[4],
                                 const BroltObject memory_objects[4], uint32_t null_mask,
                                 uint32_t *returned_size_slots[4]) {
  // From here the record owns what it collects, so each later failure is handled by freeing it and
  // returning null.
  GPParams *p = GPParams_newFromBroltInternal(types, inputs, outputs);
  if (!p) return 0;
  p->null_mask = null_mask;
  for (unsigned i = 0; i < 4; i++) {
    if (memory_objects && !brolt_is_null(memory_objects[i])) {
      p->memory_objects[i] = memory_objects[i];
      // The record takes a reference of its own, which GPParams_free gives back; the caller keeps
      // and releases its own.
      brolt_retain(memory_objects[i]);
    }
    if (returned_size_slots && returned_size_slots[i]) p->returned_size_slots[i] = returned_size_slots[i];
  }
  if (null_mask)
    for (unsigned i = 0; i < 4; i++) {
      const uint32_t t = gp_param_type(types, i);
      // The mask has four bits for each parameter, and the value 1 marks a null reference: 0x0100
      // gives 1 for parameter 2 and 0 for the others.
      if (!gp_param_is_memref(t) || ((null_mask >> (4 * i)) & 0xF) != 1) continue;
      // Must happen before the mapping loop, so that a reference marked null is not mapped.
      brolt_release(&p->memory_objects[i]);
      if (t != TEE_PARAM_TYPE_MEMREF_OUTPUT) {
        p->inputs[i].ptr = 0;
        p->inputs[i].size = 0;
      }
      if (is_memref_out(t)) {
        p->outputs[i].ptr = 0;
        p->outputs[i].size = 0;
      }
    }

  BroltObject memspace = {0, 0};
  {
    uint8_t id[4];
    farrow_wr32(id, FARROW_REG_MEMSPACE);
    BroltArg a[2];
    brolt_in(&a[0], id, 4);
    a[1].o = memspace;
    // A failed lookup is no error yet: memspace stays null and map_memory_object refuses it if a
    // memory object needs mapping.
    if (brolt_invoke(farrow_ctx()->framework, kMemSpaceLookup, a, BROLT_COUNTS(1, 0, 0, 1)) == 0) memspace = a[1].o;
  }
  int failed = 0;
  for (unsigned i = 0; i < 4 && !failed; i++) {
    const uint32_t t = gp_param_type(types, i);
    if (gp_param_is_memref(t) && !brolt_is_null(p->memory_objects[i])) {
      failed = map_memory_object(p, i, t, memspace) != 0;
    } else if (is_memref_out(t)) {
      /* One in-out buffer for the TA: what came in is copied to where the
       * answer goes, at most the output's size. */
      GPBuf *in = &p->inputs[i];
      GPOutBuf *out = &p->outputs[i];
      // When both sides are the same buffer the data is already in place.
      if (in->ptr && out->ptr && in->ptr != out->ptr) {
        const size_t n = in->size < out->size ? in->size : out->size;
        memmove(out->ptr, in->ptr, n);
        // With 100 bytes in and room for 64, 64 are copied and both sizes become 64; with 40 in,
        // both become 40.
        out->size = n;
        if (out->size_slot) *out->size_slot = (uint32_t)n;
      }
    } else if (is_value_in(t) && (!p->inputs[i].ptr || p->inputs[i].size < 8)) {
      vesk_log(VESK_LOG_FATAL, "[%s] VALUE_INPUT Size does not match with buffer [%d]", __func__, (int)p->inputs[i].size);
      failed = 1;
    }
  }
  // Needed only for the mapping calls, so it is released on success and failure alike.
  brolt_release(&memspace);
  if (failed) {
    GPParams_free(p);
    return 0;
  }
  return p;
}

// Meant for after the TA has run, when size_slot holds the size it reported. With 64 bytes of room
// and 100 reported, the returned size becomes 100 and the slot goes back to 64. With 40 reported,
// the slot keeps 40 and the returned size is 0.
void GPParams_fixSizes(GPParams *p) {
  for (unsigned i = 0; i < 4; i++) {
    const uint32_t t = gp_param_type(p->param_types, i);
    if (!is_memref_out(t) || !p->outputs[i].size_slot) continue;
    // Read first, because the slot may be overwritten below with the real output size.
    const uint32_t reported = *p->outputs[i].size_slot;
    // A memory object takes this branch whatever size was reported, so its size is passed on
    // through the returned-size slot.
    if (!brolt_is_null(p->memory_objects[i]) || p->outputs[i].size < reported) {
      *p->returned_size_slots[i] = reported;
      *p->outputs[i].size_slot = (uint32_t)p->outputs[i].size;
    } else {
      *p->returned_size_slots[i] = 0;
    }
  }
}
