// What the pieces of the AT secure-socket service share among themselves:
// the records' accessors, the key file's reading, and the engine's entry
// points that the AT handlers call.
#pragma once

#include <stdint.h>

#include "atssl.h"
#include "ymra_atp.h"

// Start of a boot (the feature init): the records and locks made anew, the
// engine's globals cleared (a test process boots the image more than once).
void atssl_utils_boot_reset(void);
void ipssl_boot_reset(void);
// True while the stored configuration loads at start-up.
bool atssl_utils_starting(void);

atssl_instance *atssl_inst(uint32_t id);
atssl_sec_data_flags *atssl_sec_flags(uint32_t index);
uint16_t atssl_preloaded_word(uint32_t slot);
// Zeroes n bytes, then frees (null is ignored).
void atssl_wipe_free(uint8_t *p, uint32_t n);

// The client key of an index in the clear, into a buffer the caller wipes
// and frees (atssl_wipe_free): 1, 0 when none is stored or it cannot be
// opened.
int32_t atssl_read_client_key(uint32_t index, uint8_t **key, uint32_t *length);
// Start-up: seals every client key an older image left in the clear.
void atssl_seal_plain_keys(void);
// Stores a client key sealed (atssl_key.cpp): 1, 0 on failure.
int32_t atssl_write_client_key(uint32_t index, const uint8_t *key, uint32_t length);

// Puts the line into the command's output, then the bytes raw on the
// instance's port in pieces the port takes.
void atssl_write_line_then_raw(ymra_atp_handle_t h, uint8_t instance, const char *line, const uint8_t *data,
                               uint32_t len);

// ---- the engine (atssl_engine.cpp) ----
int32_t atssl_check_default_cid(void);
// Task, queue and "NPTSem": 1 made (or there), 0 failed.
int32_t ipssl_start(void);
void ipssl_initConn(int8_t connId, uint8_t enabled);
uint8_t ipssl_isEnabled(int8_t connId);
// Posts an enable request and waits for its status.
uint8_t ipssl_enable_request(int8_t connId, uint8_t enable, bool *posted);
// The in-memory CA certificate for the next connection: 1, 0, -1.
int32_t atssl_send_secdata_req(const uint8_t *data, uint32_t length);
// Registers the connection commands on the service's AT task.
void atssl_engine_register(ymra_atp_handle_t h, atptask_handle_t task);

// Prompt input (mode 0 #SSLSEND, 1 #SSLSENDEXT, 2 #SSLSECDATA, 3
// #SSLSECCA): 0 more needed, 0x1A ended, 0x1B cancelled, 0xFF error.
uint8_t atssl_utils_cmd_input_handler(ymra_atp_handle_t h, uint8_t instance, uint8_t *buffer, uint32_t size,
                                      uint32_t *received, uint8_t mode);

// Whether the modem's carrier configuration is active (the least form:
// this image keeps no carrier configuration of its own, so it is).
extern "C" int32_t atm2m_is_mbn_active(void);
