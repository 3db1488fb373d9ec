/*
 * Secure scripts for Quillon (SECURE_MS_ID) from one combined buffer.
 *
 * tee_buf_alloc gives the caller the payload address of a buffer laid out
 * as: u32 command (72, written by tee_send), u32 script length L, the L
 * script bytes, and at tee_buf_response_offset(L) (the first 32-byte
 * boundary at or after 8 + L) the response block {echo, status (low byte:
 * 1 when the script succeeded), i32 script result, u32 output length, the
 * output}. The caller writes its script at the payload and calls tee_send,
 * which always frees the buffer.
 */
#ifndef TEE_CMD_H
#define TEE_CMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The offset of the response block for a script of len bytes. */
uint32_t tee_buf_response_offset(uint32_t len);
/* A combined buffer for a script of len bytes and an output of capacity
 * bytes: the payload address (zeroed), or null without memory. */
uint8_t *tee_buf_alloc(uint32_t len, uint32_t capacity);
/* Frees a buffer by its payload address (null passes). */
void tee_buf_free(uint8_t *payload);
/* Runs the script at payload: 1 when it succeeded; otherwise the status
 * byte as a signed value, or 0 when it could not be sent. On status 1 the
 * output goes to out (when given: room for the capacity); the script
 * result to *result (when given; -1 for a null payload). Frees the buffer
 * (not a null one). */
int32_t tee_send(uint8_t *payload, uint8_t *out, int32_t *result);

#ifdef __cplusplus
}
#endif
#endif
