/* The card SimOs plays, without the module around it: its files and the
 * answer to one command APDU. Pure C with no calls out, so the firmware's
 * tests can play the same card.
 *
 * Files: the master file 3F00 holding EF ICCID (2FE2) and the USIM
 * application 7FFF holding EF IMSI (6F07) and EF AD (6FAD). SELECT by file
 * id (its file control parameters through 61xx and GET RESPONSE), READ
 * BINARY (6Cxx when more is asked than the file holds), STATUS and GET
 * RESPONSE; anything else answers 6D00, an unknown file 6A82. One card per
 * program (the state is static). */
#ifndef SIMOS_CARD_H
#define SIMOS_CARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMOS_CARD_RESP_MAX 40u

/* The card with these digits (IMSI of 15, ICCID of 20), reset. */
void simos_card_init(const char *imsi, const char *iccid);
/* A card reset: the master file selected, nothing pending. */
void simos_card_reset(void);
/* The answer to the command (data, then SW1 SW2) into resp, which holds
 * SIMOS_CARD_RESP_MAX bytes; its length. */
uint32_t simos_card_command(const uint8_t *apdu, uint32_t len, uint8_t *resp);

#ifdef __cplusplus
}
#endif
#endif
