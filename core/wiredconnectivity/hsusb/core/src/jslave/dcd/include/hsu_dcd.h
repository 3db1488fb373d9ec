/*
 * The controller driver "snps_usb3_dcd": the device core reaches the
 * controller only through the operations table it receives in
 * core_register_dcd, and the driver reports back through the core's
 * callbacks (hsusb_shared.h).
 *
 * The bus layer (hsu_os_bus.h) hands the driver its resources, its
 * interrupt and the low-power entry and exit of the core.
 */
#ifndef HSU_DCD_H
#define HSU_DCD_H

#include <stdint.h>

#include "hsu_os_bus.h"
#include "hsusb_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the driver with the framework: kind 1, "snps_usb3_dcd",
 * identifier 0x508. */
int snps_usb3_dcd_register(void);
#define SNPS_DCD_CONTROLLER_TYPE 0x508u

/* The DBM table for a connection's pipes (hsu_dbm_pipe, one may be null);
 * the operations table's slot 30. Misuse stops the system. */
int snps_dcd_set_bam_pipe_params(jdevice_t dev, void *conn, const hsu_dbm_pipe *producer,
                                 const hsu_dbm_pipe *consumer);
/* DBM endpoint n as the driver set it up: 1 when it is in use, with its
 * physical endpoint, data FIFO and, while an endless transfer is queued,
 * its TRB pair's words (endless 1); 0 for a free or unknown endpoint. */
typedef struct snps_dcd_dbm_info {
  uint8_t physical, producer, initialised, endless;
  uint32_t fifo_addr, fifo_size;
  uint32_t trb[2][4];
} snps_dcd_dbm_info;
int snps_dcd_dbm_info_get(uint8_t n, snps_dcd_dbm_info *out);
/* Ends an accelerated endpoint's transfer (End Transfer with ForceRM and
 * CmdAct); 0, or the command's code. */
int snps_dcd_abort_ep_hw_accel(fd_pipe_desc *pipe);

#ifdef __cplusplus
}
#endif
#endif
