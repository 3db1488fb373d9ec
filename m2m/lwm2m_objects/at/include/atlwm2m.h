// The LWM2M AT commands: the #LWM2M commands (and +ODIS on modules whose
// customisation reads "ATT") through which a host drives the LWM2M agents,
// and the checks and conversions between AT text and resource values.
#pragma once

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes the module's AT task and its worker, registers the commands and
// opens the module's LWM2M API handle (the last row of the image's feature
// table).
void app_init_LWM2M(ymra_atp_handle_t h);

// ---- parameter check ---------------------------------------------------------------------
// Kind 0: a signed decimal integer (one leading '-', or '+' when allowPlus;
// a lone sign refused); kind 1: decimal digits; kind 2: hexadecimal digits;
// any other kind: no syntax check. Then the leading '0's are removed in
// place (one kept); true when the rest is at most maxLen characters.
bool atlwm2m_check_str_param(char *text, uint32_t kind, uint32_t maxLen, bool allowPlus);

// ---- data conversion ---------------------------------------------------------------------
// Resource data types: 2 string, 3 integer, 4 float, 5 boolean, 6 opaque,
// 7 time, 8 object link, 9 to 15 their multiple-instance forms. Host types:
// 0 integer, 1 float, 2 string, 3 opaque, 4 object link, 5 time.
// 1 when the host type may be used with the data type, else 0.
int32_t atlwm2m_check_data_type(uint16_t hostType, uint16_t dataType);
// 1 the text has the numeric form of the (integer-like or float) type, 0
// not or another type, -1 for a null text.
int32_t atlwm2m_checkNumericFormat(uint16_t dataType, const char *text);
// The bytes a value of the type occupies for the text, or -1.
int32_t atlwm2m_getDataSizeForType(uint16_t dataType, const char *text, int32_t maximum);
// The text converted into out (outSize bytes): 1, -1 a bad argument or
// text, 0 a type outside 2-15.
int32_t atlwm2m_convertDataForWrite(uint16_t dataType, const char *text, uint8_t *out, int32_t outSize);

// ---- agent URCs ------------------------------------------------------------------------
// atlwm2m_send_broadcast_ind: ostrel_lwm2m_objects.h.

#ifdef __cplusplus
}
#endif
