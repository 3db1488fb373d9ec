/*
 * The GlobalPlatform TEE Internal Core API as Farrow gives it to trusted
 * applications (version 1.1 signatures): the entry-point model, memory
 * management and panic, properties, and sessions with other TAs. The TA
 * writes the five entry points (TA_*EntryPoint); the framework
 * (tee/apps/framework) and this library turn every request into calls of
 * them.
 *
 * Crypto operations and transient objects are in farrow_gp_crypto.h,
 * persistent objects, trusted storage and time in farrow_gp_storage.h.
 */
#ifndef FARROW_GP_H
#define FARROW_GP_H

#include <stddef.h>
#include <stdint.h>

#include "farrow.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEE_Result;

typedef struct TEE_UUID {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEE_UUID;

typedef struct TEE_Identity {
  uint32_t login;
  TEE_UUID uuid;
} TEE_Identity;

typedef union TEE_Param {
  struct {
    void *buffer;
    uint32_t size;
  } memref;
  struct {
    uint32_t a;
    uint32_t b;
  } value;
} TEE_Param;

/* Objects: attributes, information and handles (transient and persistent). */
typedef struct TEE_Attribute {
  uint32_t attributeID;
  union {
    struct {
      void *buffer;
      uint32_t length;
    } ref;
    struct {
      uint32_t a, b;
    } value;
  } content;
} TEE_Attribute;

typedef struct TEE_ObjectInfo {
  uint32_t objectType;
  uint32_t objectSize;
  uint32_t maxObjectSize;
  uint32_t objectUsage;
  uint32_t dataSize;
  uint32_t dataPosition;
  uint32_t handleFlags;
} TEE_ObjectInfo;

typedef struct GPObject *TEE_ObjectHandle;
#define TEE_HANDLE_NULL 0

typedef struct GPTASession *TEE_TASessionHandle;
typedef struct GPPropertyEnumerator *TEE_PropSetHandle;

#define TEE_SUCCESS 0x00000000u
#define TEE_ERROR_GENERIC 0xFFFF0000u
#define TEE_ERROR_ACCESS_DENIED 0xFFFF0001u
#define TEE_ERROR_CANCEL 0xFFFF0002u
#define TEE_ERROR_BAD_FORMAT 0xFFFF0005u
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#define TEE_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEE_ERROR_BUSY 0xFFFF000Du
#define TEE_ERROR_SHORT_BUFFER 0xFFFF0010u
#define TEE_ERROR_OVERFLOW 0xFFFF300Fu
#define TEE_ERROR_TARGET_DEAD 0xFFFF3024u
#define TEE_ERROR_MAC_INVALID 0xFFFF3071u
#define TEE_ERROR_SIGNATURE_INVALID 0xFFFF3072u
#define TEE_ERROR_CORRUPT_OBJECT 0xF0100001u
/* The legacy command path's own results. */
#define TEE_ERROR_VESKCOM_BAD_SESSION 0x80000003u
#define TEE_ERROR_VESKCOM_REQUEST_INCORRECT_SIZE 0x80000005u
#define TEE_ERROR_VESKCOM_RESPONSE_INCORRECT_SIZE 0x80000006u
#define TEE_ERROR_VESKCOM_UNSUPPORTED_COMMAND 0x80000007u

#define TEE_ORIGIN_API 1u
#define TEE_ORIGIN_COMMS 2u
#define TEE_ORIGIN_TEE 3u
#define TEE_ORIGIN_TRUSTED_APP 4u

#define TEE_LOGIN_PUBLIC 0x00000000u
#define TEE_LOGIN_TRUSTED_APP 0xF0000000u

#define TEE_PARAM_TYPE_NONE 0u
#define TEE_PARAM_TYPE_VALUE_INPUT 1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT 2u
#define TEE_PARAM_TYPE_VALUE_INOUT 3u
#define TEE_PARAM_TYPE_MEMREF_INPUT 5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6u
#define TEE_PARAM_TYPE_MEMREF_INOUT 7u
#define TEE_PARAM_TYPES(t0, t1, t2, t3) ((t0) | (t1) << 4 | (t2) << 8 | (t3) << 12)
#define TEE_PARAM_TYPE_GET(t, i) (((t) >> ((i) * 4)) & 0xFu)

#define TEE_MEMORY_ACCESS_READ 0x1u
#define TEE_MEMORY_ACCESS_WRITE 0x2u
#define TEE_MEMORY_ACCESS_ANY_OWNER 0x4u

#define TEE_PROPSET_TEE_IMPLEMENTATION ((TEE_PropSetHandle)0xFFFFFFFDu)
#define TEE_PROPSET_CURRENT_CLIENT ((TEE_PropSetHandle)0xFFFFFFFEu)
#define TEE_PROPSET_CURRENT_TA ((TEE_PropSetHandle)0xFFFFFFFFu)

#define TEE_TIMEOUT_INFINITE 0xFFFFFFFFu

/* ---- entry points: the TA's (the framework has defaults) ------------------------------ */
TEE_Result TA_CreateEntryPoint(void);
void TA_DestroyEntryPoint(void);
TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[4], void **sessionContext);
void TA_CloseSessionEntryPoint(void *sessionContext);
TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[4]);

/* ---- the GP application library (called by the framework) -------------------------- */
FARROW_API TEE_Result GPAppLib_init(void);
FARROW_API TEE_Result GPAppLib_appInit(void);
FARROW_API TEE_Result GPAppLib_handleRequest(void *context, uint32_t command, uint64_t request, uint64_t request_len,
                                             uint64_t response, uint64_t response_len);
FARROW_API TEE_Result GPAppLib_appShutdown(void);
/* Legacy app object op 2: a GP session for a client of the application object. */
FARROW_API int32_t CApp_openSession(void *context, BroltObject in_object0, uint32_t timeout, uint32_t param_types,
                                    void *in1, size_t in1_len, void *in2, size_t in2_len, void *in3, size_t in3_len,
                                    void *in4, size_t in4_len, void *out1, size_t out1_len, size_t *out1_written,
                                    void *out2, size_t out2_len, size_t *out2_written, void *out3, size_t out3_len,
                                    size_t *out3_written, void *out4, size_t out4_len, size_t *out4_written,
                                    BroltObject credentials, BroltObject *session_out, uint32_t *result,
                                    uint32_t *origin);

/* ---- memory management and panic --------------------------------------------------------- */
FARROW_API void *TEE_Malloc(uint32_t size, uint32_t hint);
FARROW_API void *TEE_Realloc(void *buffer, uint32_t size);
FARROW_API void TEE_Free(void *buffer);
FARROW_API void TEE_MemMove(void *dest, const void *src, uint32_t size);
FARROW_API uint32_t TEE_MemSMove_ext(void *dest, uint32_t dest_size, const void *src, uint32_t src_size);
FARROW_API int32_t TEE_MemCompare(const void *b1, const void *b2, uint32_t size);
FARROW_API int32_t TEE_MemSCompare_ext(const void *b1, uint32_t size1, const void *b2, uint32_t size2);
FARROW_API void TEE_MemFill(void *buffer, uint32_t x, uint32_t size);
FARROW_API void TEE_SetInstanceData(const void *instanceData);
FARROW_API void *TEE_GetInstanceData(void);
FARROW_API TEE_Result TEE_CheckMemoryAccessRights(uint32_t accessFlags, void *buffer, uint32_t size);
FARROW_API __attribute__((noreturn)) void TEE_Panic(TEE_Result panicCode);

/* ---- properties ------------------------------------------------------------------------------ */
FARROW_API TEE_Result TEE_GetPropertyAsString(TEE_PropSetHandle set, const char *name, char *value,
                                              uint32_t *valueBufferLen);
FARROW_API TEE_Result TEE_GetPropertyAsBool(TEE_PropSetHandle set, const char *name, uint8_t *value);
FARROW_API TEE_Result TEE_GetPropertyAsU32(TEE_PropSetHandle set, const char *name, uint32_t *value);
FARROW_API TEE_Result TEE_GetPropertyAsBinaryBlock(TEE_PropSetHandle set, const char *name, void *value,
                                                   uint32_t *valueBufferLen);
FARROW_API TEE_Result TEE_GetPropertyAsUUID(TEE_PropSetHandle set, const char *name, TEE_UUID *value);
FARROW_API TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle set, const char *name, TEE_Identity *value);
FARROW_API TEE_Result TEE_AllocatePropertyEnumerator(TEE_PropSetHandle *enumerator);
FARROW_API void TEE_FreePropertyEnumerator(TEE_PropSetHandle enumerator);
FARROW_API void TEE_StartPropertyEnumerator(TEE_PropSetHandle enumerator, TEE_PropSetHandle set);
FARROW_API void TEE_ResetPropertyEnumerator(TEE_PropSetHandle enumerator);
FARROW_API TEE_Result TEE_GetPropertyName(TEE_PropSetHandle enumerator, void *nameBuffer, uint32_t *nameBufferLen);
FARROW_API TEE_Result TEE_GetNextProperty(TEE_PropSetHandle enumerator);

/* ---- sessions with other TAs ------------------------------------------------------------- */
FARROW_API TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout,
                                        uint32_t paramTypes, TEE_Param params[4], TEE_TASessionHandle *session,
                                        uint32_t *returnOrigin);
FARROW_API TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout,
                                          uint32_t commandID, uint32_t paramTypes, TEE_Param params[4],
                                          uint32_t *returnOrigin);
FARROW_API void TEE_CloseTASession(TEE_TASessionHandle session);

#ifdef __cplusplus
}
#endif
#endif
