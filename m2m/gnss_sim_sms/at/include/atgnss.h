// The GNSS AT commands ($GPSP, $GNSSNMEA, $GPSNMUN, $GPSSW, $GPSNMUNEX,
// $GPSCFG, $GPSSAV, $GPSRST, $GPSACP, $GNSSACP, $AGNSS, $AGNSSFINJ,
// $AGNSSCFG, $GPSR, $GPSDPO) on an AT task of their own, over one handle
// of the GNSS API; NMEA as unsolicited codes or straight to a port in data
// mode; the settings in "/GNSS/GPSP_status", "/GNSS/GNSSNMEA_status" and
// "/GNSS/GPSNMUN_status" (made with their defaults when missing).
#pragma once

#include <stdint.h>

#include "ymra_atp.h"

extern "C" {

// Makes the AT task, registers the commands and starts the module: 1, or 0
// when a step failed (the commands then answer their errors).
int atgnss_start_module(ymra_atp_handle_t h);
// The same as a row of the image's feature table.
void app_init_atgnss(ymra_atp_handle_t h);

// The LKV service and "#LKV", "#LKVENA", "#LKVEN" on an AT task of their
// own (a row of the image's feature table).
void app_init_atlkv(ymra_atp_handle_t h);
/* The LKV service on its task runner: registers the first command_count
 * of "#LKV", "#LKVENA", "#LKVEN" on the parser handle. */
void lkv_service_start(uint32_t command_count, ymra_atp_handle_t parser);

// Sentences dropped because they did not fit the 100-byte held GSA or the
// 100-byte output line.
uint32_t atgnss_dropped(void);

}  // extern "C"
