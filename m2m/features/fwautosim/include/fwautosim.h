// #FWAUTOSIM: whether the module switches its firmware to match the
// inserted SIM. The setting lives in the modem; the command goes through
// the SIM auto-switch calls (router module 34), which run the modem's own
// "at#fwautosim?" / "at#fwautosim=<n>" on the internal AT channel.
#pragma once

#include <stdint.h>

#include "ymra_atp.h"

extern "C" {

#define YMRA_FWAUTOSIM_MODULE_ID 34u
#define YMRA_FWAUTOSIM_SUB_INIT 0u
#define YMRA_FWAUTOSIM_SUB_DEINIT 1u
#define YMRA_FWAUTOSIM_SUB_GET 2u
#define YMRA_FWAUTOSIM_SUB_SET 3u

typedef struct ymra_fwautosim *YMRA_FWAUTOSIM_HANDLE;

// 1 with a handle once the internal AT channel is up, 0 otherwise.
int ymra_sim_fwautosim_init(YMRA_FWAUTOSIM_HANDLE *handle);
int ymra_sim_fwautosim_deinit(YMRA_FWAUTOSIM_HANDLE handle);
// 1 when the modem answered "1\r\nOK" (value 1) or "0\r\nOK" (value 0).
int ymra_sim_fwautosim_get(YMRA_FWAUTOSIM_HANDLE handle, uint8_t *value);
// 1 when the value is below 2 and the modem answered OK.
int ymra_sim_fwautosim_set(YMRA_FWAUTOSIM_HANDLE handle, uint8_t value);

// Makes the feature's AT task, registers #FWAUTOSIM and router module 34
// (a row of the image's feature table).
void fwautosim_init(ymra_atp_handle_t h);

}  // extern "C"
