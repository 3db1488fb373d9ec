/*
 * SMS push: the queues through which LWM2M messages that arrive by SMS from
 * a server's number reach the client of that server (the CoAP engine reads
 * them as datagrams), the firmware-update push test, and the "B01,"
 * command of the maker's management service.
 *
 * Eight slots, one claimed by each agent task at activation and never
 * released. A slot holds up to six server numbers (the SMS numbers of the
 * client's Security instances, set again by its task at every pass) and its
 * queue of pushed messages, oldest first. The agents' mutex
 * ("myMtxAgentObjInit", ostrel_lwm2m_static_get_mutex) guards every slot:
 * the SMS manager task posts, the agent task and its CoAP engine read.
 * Items are blocks of the module-API pool, owned by the queue until read.
 *
 * Decisions:
 *  - A number matches a sender exactly, or when one of the two has a
 *    leading "+" that the other lacks; no other extra leading character
 *    matches (ostrel_lwm2m_sms_push_number_matches).
 *  - Every item keeps the number that sent it, so that the engine runs the
 *    request as the server of that number.
 *  - A slot holds at most LWM2M_SMS_PUSH_QUEUE_MAX items; a push beyond is
 *    refused (-1, logged) and the SMS is lost.
 *  - The task data of kind 6 holds the slot index plus 1 (0: no slot).
 */
#ifndef OSTREL_LWM2M_SMS_PUSH_H
#define OSTREL_LWM2M_SMS_PUSH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SMS_PUSH_SLOTS 8u
#define LWM2M_SMS_PUSH_NUMBERS 6u
#define LWM2M_SMS_PUSH_NUMBER_BYTES 30u /* up to 29 characters and a terminator */
#define LWM2M_SMS_PUSH_QUEUE_MAX 16u
#define LWM2M_SMS_PUSH_FORMAT_BINARY 2u
#define LWM2M_SMS_PUSH_FORMAT_HEX 3u
#define LWM2M_SMS_LEN_COMPLEX_DECRYPTED 96u

int32_t ostrel_lwm2m_sms_push_register(uint8_t *index);
int32_t ostrel_lwm2m_sms_push_add_number(uint8_t index, const char *number);
/* Replaces the slot's numbers by the count given (empty texts skipped). */
int32_t ostrel_lwm2m_sms_push_set_numbers(uint8_t index, const char *const *numbers, uint32_t count);
int32_t ostrel_lwm2m_sms_push_number_matches(const char *number, const char *sender);
/* 1 with indexes[0] and *count 1 when a slot holds the sender's number. */
int32_t ostrel_lwm2m_sms_push_match_sender(const char *sender, uint8_t *indexes, uint8_t *count);
int32_t ostrel_lwm2m_sms_push_post(uint8_t index, uint8_t format, const uint8_t *payload, int32_t length,
                                   const char *sender);
/* The oldest item: at most size bytes of it (the rest dropped), and its
 * sender into sender (senderSize bytes) when given; -1 when none. */
int32_t ostrel_lwm2m_sms_push_get(uint8_t index, uint8_t *buffer, uint32_t size, char *sender, uint32_t senderSize);
uint8_t ostrel_lwm2m_sms_push_count(uint8_t index);
/* The SMS numbers of the context's Security instances become the calling
 * task's slot's numbers (each pass of the agent task). */
void ostrel_lwm2m_sms_push_sync_security(struct Lwm2mContext *context);
/* The calling agent task's slot, or -1. */
int32_t ostrel_lwm2m_sms_push_task_slot(void);
int32_t ostrel_lwm2m_sms_push_is_fota_start(const char *text, uint8_t encoding, const char *expected);

/* ---- the "B01," command (ostrel_lwm2m_utils_sms_manager.cpp) ---- */
int32_t ostrel_lwm2m_sms_command_process(uint32_t count, const char *parameters, const char *command);
int32_t ostrel_lwm2m_sms_command_check(uint32_t count, const char *command);
int32_t ostrel_lwm2m_sms_command_set_param(const char *command, uint32_t index, const char *value,
                                           char (*slots)[LWM2M_SMS_LEN_COMPLEX_DECRYPTED]);
int32_t ostrel_lwm2m_sms_command_execute(const char *command, char (*slots)[LWM2M_SMS_LEN_COMPLEX_DECRYPTED]);
/* The LWM2M API handle of the command, opened once and kept until a
 * failed command closes it: the agent's answer to a bootstrap request
 * (event 9) must find it open, and a success ends with a restart. */
int32_t ostrel_lwm2m_utils_lwm2m_init(void);
int32_t ostrel_lwm2m_utils_lwm2m_deinit(void);
void ostrel_lwm2m_sms_manager_event_cb(void *handle, uint32_t event, uint32_t size, void *record, uintptr_t user);

#ifdef __cplusplus
}
#endif
#endif
