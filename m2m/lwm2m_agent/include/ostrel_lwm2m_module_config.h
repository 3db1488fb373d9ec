/*
 * Module customisation: the carrier code of the marker file "lwm2m/carrier"
 * (1 to 3 characters, nothing else in the file), which the LWM2M main task
 * reads at start-up to pick the carrier agent. Only the codes of carriers
 * 1 to 3 are stored; a file of more than 3 characters is no customisation.
 */
#ifndef OSTREL_LWM2M_MODULE_CONFIG_H
#define OSTREL_LWM2M_MODULE_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* buffer: at least 4 bytes. 0 with the code; -1 none; -2 null. */
int32_t ostrel_lwm2m_module_config_get_carrier(char *buffer);
/* action 0 stores the code (matched by prefix), 1 removes the file: 0,
 * -1, -2 bad arguments, -102 no memory. */
int32_t ostrel_lwm2m_module_config_set(const char *code, uint32_t action);

#ifdef __cplusplus
}
#endif
#endif
