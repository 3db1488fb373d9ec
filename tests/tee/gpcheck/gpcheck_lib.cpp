/*
 * gpcheck's commands of the library's own C API (ids 70-99).
 */
#include "gpcheck.h"

extern "C" TEE_Result gpcheck_lib(uint32_t, uint32_t, TEE_Param *) { return TEE_ERROR_NOT_SUPPORTED; }
