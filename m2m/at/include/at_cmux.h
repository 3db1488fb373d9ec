/*
 * The +CMUX feature of the AT engine: its handler, and its feature init,
 * which registers the command on an AT task of its own (a row of the
 * image's feature table).
 */
#ifndef AT_CMUX_H
#define AT_CMUX_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

void atcmux_callback(ymra_atp_handle_t h, uint8_t instance);
void atcmux_init(ymra_atp_handle_t h);

#ifdef __cplusplus
}
#endif
#endif
