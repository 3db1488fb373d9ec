// The network AT feature modules: #FPLMN, which reads or clears the SIM's
// forbidden-networks list and cleans it every 1 to 60 minutes, a setting
// kept in "/NET/FPLMN_enable" and "/NET/FPLMN_period" and restored at
// start-up (a row of the image's feature table).
#pragma once

#include "ymra_atp.h"

extern "C" {

// Makes the module's AT task, registers #FPLMN and restores the periodic
// cleaning from the two files.
void app_init_atnet(ymra_atp_handle_t h);

// The non-IP data commands #NIPDCFG, #NIPDCONN, #NIPDSEND, #NIPDRECV and
// "#NIPDSRING" on an AT task of their own (absent when the technology NV
// item says the module has no non-IP data).
void app_init_NIPD(ymra_atp_handle_t h);

}  // extern "C"
