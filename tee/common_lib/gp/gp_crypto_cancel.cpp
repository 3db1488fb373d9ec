/*
 * GP cancellation on the running operation of the current session: the
 * flag (asked of the wait service unless masked) and its mask.
 */
#include "farrow_gp_crypto.h"
#include "farrow_internal.h"

extern "C" {

bool TEE_GetCancellationFlag(void) {
  GPOperation *op = gp_current_operation();
  if (!op || op->cancellation_masked) return false;
  return GPOperation_isCancelled(op, 1) != 0;
}

bool TEE_UnmaskCancellation(void) {
  GPOperation *op = gp_current_operation();
  if (!op) return true;
  const bool was = op->cancellation_masked != 0;
  op->cancellation_masked = 0;
  return was;
}

bool TEE_MaskCancellation(void) {
  GPOperation *op = gp_current_operation();
  if (!op) return true;
  const bool was = op->cancellation_masked != 0;
  op->cancellation_masked = 1;
  return was;
}

}  // extern "C"
