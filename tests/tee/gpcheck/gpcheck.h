/*
 * gpcheck: a trusted application that runs the GP TEE Internal Core API of
 * Farrow for a driver outside (tools/diag/teetest_gp.py over "teetest gp").
 * One command per function family; inputs and outputs are memory-reference
 * parameters. Command ids by range, each range in its own file:
 *    1-39  crypto: operations, objects, big integers (gpcheck_crypto.cpp)
 *   40-69  trusted storage, time and partitions (gpcheck_store.cpp)
 *   70-99  the library's own C API (gpcheck_lib.cpp)
 * A family answers TEE_ERROR_NOT_SUPPORTED for an id of its range it does
 * not know.
 */
#ifndef GPCHECK_H
#define GPCHECK_H

#include <stdint.h>

#include "farrow_gp.h"

#define GPCHECK_CRYPTO_FIRST 1u
#define GPCHECK_STORE_FIRST 40u
#define GPCHECK_LIB_FIRST 70u
#define GPCHECK_LAST 99u

#ifdef __cplusplus
extern "C" {
#endif

TEE_Result gpcheck_crypto(uint32_t command, uint32_t types, TEE_Param p[4]);
TEE_Result gpcheck_store(uint32_t command, uint32_t types, TEE_Param p[4]);
TEE_Result gpcheck_lib(uint32_t command, uint32_t types, TEE_Param p[4]);
/* What each family frees when the session closes. */
void gpcheck_crypto_close(void);

#ifdef __cplusplus
}
#endif
#endif
