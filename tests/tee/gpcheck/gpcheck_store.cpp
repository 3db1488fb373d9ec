/*
 * gpcheck's trusted-storage, time and partition commands (ids 40-69).
 */
#include "gpcheck.h"

extern "C" TEE_Result gpcheck_store(uint32_t, uint32_t, TEE_Param *) { return TEE_ERROR_NOT_SUPPORTED; }
