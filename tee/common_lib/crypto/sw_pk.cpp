// The engine's generic public-key object and its exported interface. The
// back-end table holds one entry, SM2 (engine algorithm 2) at level 1; the
// functions return engine statuses unchanged.
#include "sw_pk_be.h"

namespace {

// External control ids 0..21 -> internal ids; above 21 -> 29, which no back end takes.
const uint8_t kCtrlMap[22] = {4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

SwPkeyObject *object(uint32_t h) { return static_cast<SwPkeyObject *>(sw_handle_decode(h, SW_TAG_PKEY)); }

// Cleanup of a bound back end, then everything but tag and environment cleared.
uint32_t reset(SwPkeyObject *o) {
  const uint32_t r = o->slots.cleanup ? o->slots.cleanup(o) : SW_OK;
  if (o->state) sw_state_free(o->env, &o->state, &o->state_size);
  const SwEnvironment *env = o->env;
  const uint32_t tag = o->tag;
  memset(o, 0, sizeof *o);
  o->tag = tag;
  o->env = env;
  return r;
}

bool bad_range(const void *p, uint32_t len) { return sw_wraps(p, len); }

}  // namespace

uint32_t vesk_pkey_new(void) { return sw_object_new(sw_env_get(), sizeof(SwPkeyObject), SW_TAG_PKEY); }

uint32_t vesk_pkey_init(uint32_t handle, uint32_t key_type, uint32_t level) {
  const uint32_t algorithm = key_type == 0 ? 2 : 3;
  if (level >= 5) level = 5;
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (algorithm > 2 || level > 4) return SW_ERR_BAD_ARG;
  const uint32_t r = reset(o);
  if (r != SW_OK) return r;
  const uint32_t lvl = level ? level : 1;
  if (lvl != 1) return SW_ERR_UNSUPPORTED;  // the table's one row: SM2 at level 1
  o->algorithm = algorithm;
  o->level = lvl;
  if (sw_permitted(o->env, 8) != 1) {
    reset(o);
    return SW_ERR_NOT_PERMITTED;
  }
  o->setup = sw_sm2_setup;
  const uint32_t s = o->setup(o);
  if (s != SW_OK) reset(o);
  return s;
}

uint32_t vesk_pkey_reset(uint32_t handle) {
  SwPkeyObject *o = object(handle);
  return o ? reset(o) : SW_ERR_BAD_HANDLE;
}

uint32_t vesk_pkey_free(uint32_t handle) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  const uint32_t r = reset(o);
  if (r != SW_OK) return r;
  sw_object_free(handle, o, sizeof *o);
  return SW_OK;
}

uint32_t vesk_pkey_ctrl(uint32_t handle, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                        uint32_t *size_out) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  const uint32_t internal = id < 22 ? kCtrlMap[id] : 29;
  if (buf && len == 0) return SW_ERR_BAD_ARG;
  if (buf && bad_range(buf, len)) return SW_ERR_RANGE;
  if (!o->slots.control) return SW_ERR_UNSUPPORTED;
  return o->slots.control(o, internal, value, static_cast<const uint8_t *>(buf), len, size_out);
}

uint32_t vesk_pkey_keygen(uint32_t handle, void *arg, uint32_t len) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  return o->slots.keygen ? o->slots.keygen(o, arg, len) : SW_ERR_UNSUPPORTED;
}

namespace {

uint32_t check_io(const void *in, uint32_t len, const void *out, uint32_t cap) {
  if (!in || !len || !out || !cap) return SW_ERR_BAD_ARG;
  if (bad_range(in, len) || bad_range(out, cap)) return SW_ERR_RANGE;
  return SW_OK;
}

using IoSlot = uint32_t (*)(SwPkeyObject *, const uint8_t *, uint32_t, uint8_t *, uint32_t, uint32_t *);

uint32_t io(uint32_t handle, IoSlot SwPkeySlots::*slot, const void *in, uint32_t len, void *out, uint32_t cap,
            uint32_t *written) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  const uint32_t r = check_io(in, len, out, cap);
  if (r != SW_OK) return r;
  IoSlot f = o->slots.*slot;
  return f ? f(o, static_cast<const uint8_t *>(in), len, static_cast<uint8_t *>(out), cap, written)
           : SW_ERR_UNSUPPORTED;
}

}  // namespace

uint32_t vesk_pkey_sign(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap, uint32_t *written) {
  return io(handle, &SwPkeySlots::sign, in, len, out, cap, written);
}

uint32_t vesk_pkey_encrypt(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap,
                           uint32_t *written) {
  return io(handle, &SwPkeySlots::encrypt, in, len, out, cap, written);
}

uint32_t vesk_pkey_decrypt(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap,
                           uint32_t *written) {
  return io(handle, &SwPkeySlots::decrypt, in, len, out, cap, written);
}

uint32_t vesk_pkey_verify(uint32_t handle, const void *in, uint32_t len, const void *sig, uint32_t sig_len) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  const uint32_t r = check_io(in, len, sig, sig_len);
  if (r != SW_OK) return r;
  return o->slots.verify ? o->slots.verify(o, static_cast<const uint8_t *>(in), len,
                                           static_cast<const uint8_t *>(sig), sig_len)
                         : SW_ERR_UNSUPPORTED;
}

uint32_t vesk_pkey_derive(uint32_t handle, void *key, uint32_t len, uint32_t *written) {
  SwPkeyObject *o = object(handle);
  if (!o) return SW_ERR_BAD_HANDLE;
  if (!key || !len) return SW_ERR_BAD_ARG;
  if (bad_range(key, len)) return SW_ERR_RANGE;
  return o->slots.derive ? o->slots.derive(o, static_cast<uint8_t *>(key), len, written) : SW_ERR_UNSUPPORTED;
}
