/*
 * PMIC register access over SPMI: bytes and runs of bytes of a slave's
 * registers (16-bit addresses, the peripheral in the upper byte). Reads
 * are tried up to the retry count (5 us apart), writes once. Results are
 * PM_ERR_* codes: 9 for a failed access, an uninitialised layer or an
 * address of 0xFFFF or above.
 */
#ifndef PM_COMM_H
#define PM_COMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_ERR_BUS 9

/* Attaches the string device "DALDEVICEID_SPMI_DEVICE" and opens it; a
 * failure of either stops the system. 0. */
int pm_comm_init(void);
void pm_comm_set_retry_count(uint32_t tries);
/* Where failures are logged ("ERROR: <function>: slave_id=.., address=..,
 * error=.."): reads once the retry count is above 1, writes always, while
 * the level is non-zero. */
struct ulog_handle_s;
void pm_comm_set_log(struct ulog_handle_s *log, uint8_t level);
int pm_comm_read_byte(uint32_t sid, uint16_t addr, uint8_t *out, uint32_t priority);
int pm_comm_read_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t *out, uint32_t priority);
int pm_comm_write_byte(uint32_t sid, uint16_t addr, uint8_t value, uint32_t priority);
int pm_comm_write_byte_mask(uint32_t sid, uint16_t addr, uint8_t mask, uint8_t value, uint32_t priority);
int pm_comm_read_byte_array(uint32_t sid, uint16_t addr, uint32_t count, uint8_t *buf, uint32_t priority);
int pm_comm_write_byte_array(uint32_t sid, uint16_t addr, uint32_t count, const uint8_t *buf, uint32_t priority);
/* value shifted left by shift: the byte of a multi-byte register value
 * put in its place. */
uint32_t pm_comm_shift(uint32_t shift, uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
