/*
 * Supervisor calls into the trusted OS and their thin wrappers.
 *
 * A call is a negative number with up to six argument words. The trusted
 * OS installs its entry in vesk_svc_gate right after loading the library
 * (tee_os.h); the entry takes the registers as the instruction leaves
 * them: the number in r0, the words in r4 to r9, the result in r0 and a
 * second word in r1. Every wrapper passes its own arguments as words 1,
 * 2, ... and zeros in the rest.
 *
 * The thread register: vesk_tpidruro is the one thread-local of the
 * library; the trusted OS sets it on each TA's thread to that TA's
 * context block, and the library only reads it.
 */
#include "farrow_internal.h"

FARROW_API TEE_OS_THREAD_LOCAL void *vesk_tpidruro;
FARROW_API tee_os_svc_fn vesk_svc_gate;

static void svc(tee_os_svc_regs *r) {
  if (vesk_svc_gate)
    vesk_svc_gate(TEE_OS_SVC_IMMEDIATE, r);
  else
    r->r[0] = (uintptr_t)(uint32_t)-1; /* no trusted OS: nothing answers */
}

static void load(tee_os_svc_regs *r, int32_t number, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                 uintptr_t w5, uintptr_t w6) {
  memset(r, 0, sizeof *r);
  r->r[0] = (uintptr_t)(uint32_t)number;
  r->r[4] = w1;
  r->r[5] = w2;
  r->r[6] = w3;
  r->r[7] = w4;
  r->r[8] = w5;
  r->r[9] = w6;
}

int32_t vesk_syscall(int32_t number, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                     uintptr_t w6) {
  tee_os_svc_regs r;
  load(&r, number, w1, w2, w3, w4, w5, w6);
  svc(&r);
  return (int32_t)(uint32_t)r.r[0];
}

void vesk_syscall64(uint64_t *result, int32_t number, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  tee_os_svc_regs r;
  load(&r, number, w1, w2, w3, w4, 0, 0);
  svc(&r);
  if (result) *result = (uint64_t)(uint32_t)r.r[0] | (uint64_t)(uint32_t)r.r[1] << 32;
}

/* The uptime fallback: both result words. */
FARROW_HIDDEN uint64_t farrow_uptime_syscall(void) {
  uint64_t v = 0;
  vesk_syscall64(&v, TEE_OS_SVC_UPTIME, 0, 0, 0, 0);
  return v;
}

int32_t vesk_is_sw_fuse_blown(uint32_t fuse, uint8_t *blown, uint32_t size) {
  return vesk_syscall(TEE_OS_SVC_FUSE_QUERY, fuse, (uintptr_t)blown, size, 0, 0, 0);
}
int32_t vesk_blow_sw_fuse(uint32_t fuse) { return vesk_syscall(TEE_OS_SVC_FUSE_BLOW, fuse, 0, 0, 0, 0, 0); }
int vesk_is_true(uint32_t word) { return vesk_syscall(TEE_OS_SVC_QUESTION, word, 0, 0, 0, 0, 0) != 0; }
int32_t vesk_ssd_decrypt_img(uintptr_t a, uintptr_t b) {
  return vesk_syscall(TEE_OS_SVC_DECRYPT_IMAGE, a, b, 0, 0, 0, 0);
}
int32_t vesk_get_secure_state(uint32_t state[2]) {
  return vesk_syscall(TEE_OS_SVC_SECURE_STATE, (uintptr_t)state, 0, 0, 0, 0, 0);
}
int32_t Halvard_Ioctl(uint32_t a, uint32_t b, uint32_t c) { return vesk_syscall(TEE_OS_SVC_IOCTL, a, b, c, 0, 0, 0); }
int32_t vesk_cfg_getpropval(const char *name, uint32_t name_size, uint32_t reserved, void *value, uint32_t value_size,
                            uint32_t *detail) {
  return vesk_syscall(TEE_OS_SVC_CFG_PROPVAL, (uintptr_t)name, name_size, reserved, (uintptr_t)value, value_size,
                      (uintptr_t)detail);
}
int32_t vesk_get_tz_app_id(uint8_t *buffer, uint32_t length) {
  return vesk_syscall(TEE_OS_SVC_APP_ID, (uintptr_t)buffer, length, 0, 0, 0, 0);
}
int32_t vesk_set_bandwidth(const char *client, uint32_t client_len, uint32_t resource, uint32_t level,
                           uint32_t reserved) {
  return vesk_syscall(TEE_OS_SVC_SET_BANDWIDTH, (uintptr_t)client, client_len, resource, level, reserved, 0);
}
int32_t vesk_km_init(uint32_t w) { return vesk_syscall(-105, w, 0, 0, 0, 0, 0); }
int32_t vesk_km_open(uint32_t w) { return vesk_syscall(-106, w, 0, 0, 0, 0, 0); }
int32_t vesk_km_cmd_service(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
  return vesk_syscall(-107, a, b, c, d, e, 0);
}
int32_t vesk_km_getkey(uintptr_t a, uintptr_t b, uintptr_t c) { return vesk_syscall(-108, a, b, c, 0, 0, 0); }
int32_t vesk_km_close(uint32_t w) { return vesk_syscall(-109, w, 0, 0, 0, 0, 0); }
int32_t vesk_km_deinit(uint32_t w) { return vesk_syscall(-110, w, 0, 0, 0, 0, 0); }
int32_t vesk_query_rpmb_enablement(uint32_t *out) {
  return vesk_syscall(TEE_OS_SVC_RPMB_ENABLEMENT, (uintptr_t)out, 0, 0, 0, 0, 0);
}

int32_t vesk_bulletin_board_post(vesk_bb_message *m) {
  if (!m || !m->message || m->length == 0) return -1;
  return vesk_syscall(TEE_OS_SVC_BB_POST, (uintptr_t)m->message, m->length, (uintptr_t)m->category,
                      TEE_OS_BB_CATEGORY_BYTES, 0, 0);
}
int32_t vesk_bulletin_board_read(vesk_bb_message *m, char sender[TEE_OS_BB_SENDER_BYTES]) {
  if (!m || !m->message || m->length == 0 || !sender) return -1;
  return vesk_syscall(TEE_OS_SVC_BB_READ, (uintptr_t)m->message, (uintptr_t)&m->length, (uintptr_t)m->category,
                      TEE_OS_BB_CATEGORY_BYTES, (uintptr_t)sender, TEE_OS_BB_SENDER_BYTES);
}
