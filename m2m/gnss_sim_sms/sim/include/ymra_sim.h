/*
 * The SIM API and the virtual SIM.
 *
 * One application module, the SIM operating system "SimOs" (image
 * /firmware/simos.bin, started in the reserved application slot by the
 * start-up task "vsimTask"), plays the modem's card. The modem's remote-SIM
 * service (0x32, client kind 5) forwards the card's traffic: command APDUs
 * become event 3, a card reset request event 4; the application answers
 * with response APDUs (router module 8, sub 3), selects the card (sub 4),
 * resets it (6), feeds the watchdog (8), saves its ATR (9) and answers a
 * personalisation (7).
 *
 * State: one record (VSIM_STATE, ymra_sim_internal.h) shared by the SIM
 * API, the start-up, the personalisation, the AT commands and the remote
 * switch; its byte fields are read and written without a lock; waits go
 * through its two gates ("simKick", "simPerso"), which are never freed, so
 * a gate "deleted" while someone waits only wakes the waiter.
 *
 * Results: 1 success, 0 failure, -1 a bad argument, unless a function
 * says otherwise.
 *
 * Files under /firmware: vsim (selection byte 0/1), vsim_disable,
 * vsim_dormant, vsim_perso, vsim_perso_err, vsim_fail_cnt, vsim_corrupted,
 * vsim_version (the ATR in hex), shadowing (the shadow APN), and the
 * directory "SimOs" (the application's own files, relative to the root).
 *
 * Bounds (refused, never cut): a command APDU over 300 bytes, a response
 * APDU over 1,024, a D01 field over 95 characters.
 */
#ifndef YMRA_SIM_H
#define YMRA_SIM_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_SIM_MODULE_ID 8u

#define YMRA_SIM_EV_APDU 3u
#define YMRA_SIM_EV_RESET 4u
#define YMRA_SIM_EV_VSIM_ENABLED 5u
#define YMRA_SIM_EV_VSIM_DISABLED 6u
#define YMRA_SIM_EV_PERSO 7u

#define YMRA_SIM_APDU_MAX 300u
#define YMRA_SIM_APDU_RESP_MAX 1024u
#define YMRA_SIM_ATR_MAX 33u

/* SimOs states. */
#define YMRA_VSIM_STARTING 0u
#define YMRA_VSIM_READY 1u
#define YMRA_VSIM_START_FAILED 2u
#define YMRA_VSIM_NO_IMAGE 3u
#define YMRA_VSIM_NOT_AVAILABLE 4u
#define YMRA_VSIM_DORMANT 5u
#define YMRA_VSIM_NOT_READY 6u

/* Selection codes of the state record. */
#define YMRA_VSIM_SEL_ENABLED 5u
#define YMRA_VSIM_SEL_DISABLED 6u

typedef struct YMRA_SIM_HANDLE_S *YMRA_SIM_HANDLE;
typedef void (*YMRA_SIM_CB)(YMRA_SIM_HANDLE h, uint32_t event, uint16_t size, void *payload, void *user);

/* Event 3's record. */
typedef struct YMRA_SIM_APDU {
  uint32_t length;
  uint8_t apdu[YMRA_SIM_APDU_MAX];
} YMRA_SIM_APDU;

/* Event 7's record: the personalisation data (firmware memory). */
typedef struct YMRA_SIM_PERSO {
  uint32_t size;
  uint8_t *data;
} YMRA_SIM_PERSO;

/* ---- SIM API ------------------------------------------------------------------- */
int ymra_sim_init(YMRA_SIM_HANDLE *out, YMRA_SIM_CB cb, void *user);
/* 1 written or already equal, 0 file error, -1 no ATR or length 0 or over 33. */
int ymra_sim_set_atr_buf(YMRA_SIM_HANDLE h, const uint8_t *atr, uint32_t length);
/* Delivers event 3 (payload: YMRA_SIM_APDU), 4, 5, 6 or 7 (payload:
 * YMRA_SIM_PERSO) to the open handle's callback. */
void ymra_sim_notify(YMRA_SIM_HANDLE h, uint32_t event, const void *payload);
/* The open handle, or null. */
YMRA_SIM_HANDLE ymra_sim_handle(void);
/* 1 sent and answered; 0 no client or a failure; -1 no handle or profile > 3. */
int ymra_sim_save_profile(uint32_t profile);
/* Requests of the application (router sub ids 3, 4, 6, 8): 1 sent, 0 not,
 * -1 a bad argument (a response APDU over 1,024 bytes). */
int ymra_sim_send_apdu_resp(YMRA_SIM_HANDLE h, const uint8_t *apdu, uint32_t length);
int ymra_sim_select(YMRA_SIM_HANDLE h, uint32_t selection);
int ymra_sim_card_reset(YMRA_SIM_HANDLE h);
int ymra_sim_watchdog(YMRA_SIM_HANDLE h, uint32_t value);
/* The personalisation answer (sub 7): result, response bytes (copied). */
void ymra_sim_crypto_resp(int8_t result, const uint8_t *response, uint16_t length);
/* The watchdog value of "wd_sim" (130 without the file), 1..255. */
uint32_t ymra_sim_wd_value(void);

/* Router module 8 (ymra_sim_dispatch.cpp). */
int32_t ymra_sim_api_register(void);

/* ---- hex text ------------------------------------------------------------------ */
uint32_t utils_rotate(uint32_t value, uint32_t width_sel, uint32_t left, uint32_t count);
int utils_byte2hex(uint8_t byte, int swap, char *out);
int utils_bin2hex(const uint8_t *in, uint32_t count, char *out, uint32_t out_size, uint32_t flags);
int ymra_sim_bin2hex(const uint8_t *in, uint32_t count, char *out);
int utils_hex2nibble(char c, int swap, uint8_t *out);
int utils_hex2bin(const char *text, uint32_t text_len, uint8_t *out, uint32_t out_size, uint32_t flags);

/* ---- virtual SIM start-up and state -------------------------------------------- */
/* Starts "vsimTask" (the start-up of the SimOs application): 1 started. */
int vsimStart(void);
int ymra_vsim_get_status(uint8_t *out);
uint8_t ymra_vsim_get_simos_state(void);
uint8_t ymra_vsim_get_perso_flag(void);
int ymra_vsim_enable(uint32_t enable, uint32_t persist);
int ymra_vsim_wait_ready(void);
int ymra_vsim_check_dormant(void);
int ymra_vsim_delete_dormant(void);
/* The client of the modem's AT service that carries its requests to the
 * virtual SIM (once; 1 registered). Started before the AT ports answer. */
int vsim_at_client_start(void);
/* The modem's AT service's requests: 1 select (enable, persist), 2 ready
 * (second field), 17 wake. 0 success, else the error code (47, 94). */
uint32_t ymra_vsim_at_service_request(uint32_t request, uint32_t field1, uint32_t field2);

/* ---- personalisation and shadow APN -------------------------------------------- */
typedef struct YMRA_VSIM_SHADOW {
  uint8_t enable;
  uint8_t cid;
  char apn[152];
} YMRA_VSIM_SHADOW;
/* The symmetric cipher of an encrypted personalisation: decrypt turns
 * len bytes (a multiple of 16) of in into out with the IV; 1 on success. */
typedef struct YMRA_VSIM_CIPHER {
  int (*decrypt)(void *ctx, const uint8_t *in, uint8_t *out, uint32_t len, const uint8_t iv[16]);
  void *ctx;
} YMRA_VSIM_CIPHER;
/* The answer's result (1 success), 0 when it could not run or timed out.
 * *response points at the answer's bytes (the SIM API's copy, valid until
 * the next personalisation). */
int simPerso(const char *path, uint32_t size, int encrypted, const uint8_t iv[16], const YMRA_VSIM_CIPHER *cipher,
             const uint8_t **response, uint16_t *response_len);
int ymra_vsim_perso_from_file(int encrypted, const uint8_t iv[16], const YMRA_VSIM_CIPHER *cipher,
                              const uint8_t **response, uint16_t *response_len);
/* Prints "#SECP: "<hex>"" on the instance; nothing without a response. */
void ymra_vsim_perso_answer(ymra_atp_handle_t h, uint8_t instance, const uint8_t *response, uint16_t length);
int ymra_vsim_shadow_file(int write, YMRA_VSIM_SHADOW *record);
int ymra_vsim_shadow_restore(uint32_t flag);

/* ---- AT commands and the remote switch ------------------------------------------- */
int atvsim_register(ymra_atp_handle_t h, atptask_handle_t task, uint32_t flags);
int sim_remote_mgmSmsD01(uint32_t commas, const char *text);

#ifdef __cplusplus
}
#endif
#endif
