/*
 * gpcheck's properties, entry points and command dispatch (gpcheck.h).
 * One session at a time; a family keeps what it needs between commands
 * (operation handles, objects) until the session closes.
 */
#include "gpcheck.h"

#include "ta_framework.h"

#ifndef GPCHECK_NAME
#define GPCHECK_NAME "gpcheck"
#endif
#ifndef GPCHECK_UUID
#define GPCHECK_UUID "67706368656b00000000000000000001"
#endif

extern "C" {
const char TA_METADATA[] = "n=" GPCHECK_NAME ";s=7e7;u=" GPCHECK_UUID;
const char *const TA_APP_NAME = GPCHECK_NAME;
TA_STANDARD_PROPERTIES("1.0", 16384, 0x100000, 0)
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
const TACustomProperty ta_customProperties[1] = {};

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **session) {
  *session = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) { gpcheck_crypto_close(); }

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t command, uint32_t types, TEE_Param p[4]) {
  if (command >= GPCHECK_CRYPTO_FIRST && command < GPCHECK_STORE_FIRST) return gpcheck_crypto(command, types, p);
  if (command >= GPCHECK_STORE_FIRST && command < GPCHECK_LIB_FIRST) return gpcheck_store(command, types, p);
  if (command >= GPCHECK_LIB_FIRST && command <= GPCHECK_LAST) return gpcheck_lib(command, types, p);
  return TEE_ERROR_BAD_PARAMETERS;
}

void tz_app_init(void) {}
void tz_app_shutdown(void) {}
int32_t tz_module_open(uint32_t, BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}
void tz_app_cmd_handler(void *, uint32_t, void *) {}
int32_t app_getAppObject(BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}

}  // extern "C"
