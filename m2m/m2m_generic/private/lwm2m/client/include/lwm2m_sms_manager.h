/*
 * The SMS side of the LWM2M client: every mobile-terminated SMS arrives
 * through the SMS API's new-message indication (a stored message is read
 * first), is decoded into a record and handed to the task "ChSMS_Task%d"
 * through the queue "SMSTaskQueue", which sends it down one of three
 * roads:
 *   1. a firmware-update push ("FOTA_START:" and this module's IMEI, as
 *      hexadecimal text) or an "F01," command: agent 0 is enabled when the
 *      last "F01," was accepted;
 *   2. a command of the maker's management service, 160 characters
 *      "VRK:" + type + Base64 of AES-128-GCM ciphertext and tag, checked,
 *      decrypted and carried out: "FA1," to the SMS firmware update,
 *      "D01," to the remote-SIM manager, "B01," to the bootstrap settings;
 *   3. an LWM2M message from a server's number: into that client's push
 *      queue (ostrel_lwm2m_sms_push.h), which its CoAP engine reads.
 *
 * Threads: the SMS API's callback (the messaging client's receive context)
 * decodes, asks for reads and posts without waiting; everything else runs
 * on the one SMS task, one message at a time under "smsPushSem", commands
 * under the SMS mutex. A record is allocated per message by the callback
 * and released by the task (or by the callback when the post fails).
 * The queue holds LWM2M_SMS_QUEUE_MESSAGES records; a post beyond is
 * refused and that message lost (logged).
 *
 * Decisions:
 *  - The decode checks every position against the transfer unit's length:
 *    a unit that ends early, an originating address over 12 octets or one
 *    whose digits do not fit the sender field drops the message with a
 *    log (it stays in the storage); nothing past the unit is read.
 *  - The key: the personalisation record's SMS key when the secondary
 *    identifier's type is 1; otherwise the key derived from the IMEI,
 *    which needs the key-derivation constant (lwm2m_sms.h), empty by
 *    default. Without either key every command is refused.
 *  - The IV (IMEI digits read as hexadecimal) is the management service's
 *    format and serves decryption only: the module never sends a command.
 *  - Replays: the tags of the last LWM2M_SMS_TAGS_KEPT accepted commands
 *    are kept in LWM2M_SMS_TAGS_FILE; a command whose tag is among them is
 *    dropped ("SMS replay").
 *  - "FA1," starts the update only through a request that the SMS
 *    firmware update accepts while its active flag is set by this
 *    verified command; the flag then holds the command's result.
 *  - "D01," needs the file "vs_flag" and a rest-of-world customization
 *    code (kRowCodes in the source).
 */
#ifndef LWM2M_SMS_MANAGER_H
#define LWM2M_SMS_MANAGER_H

#include <stdint.h>

#include "ymra_sms.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SMS_ADDRESS_BYTES 45u
#define LWM2M_SMS_PAYLOAD_BYTES 177u
#define LWM2M_SMS_ADDRESS_FIELD_OCTETS 12u
#define LWM2M_SMS_QUEUE_MESSAGES 300u
#define LWM2M_SMS_COMMAND_CHARS 160u
#define LWM2M_SMS_BASE64_CHARS 152u
#define LWM2M_SMS_DECODED_BYTES 112u /* LEN_DEC_OUT */
#define LWM2M_SMS_PLAIN_BYTES 96u    /* LEN_SMS_COMPLEX_DECRYPTED */
#define LWM2M_SMS_TAG_BYTES 16u
#define LWM2M_SMS_TAGS_KEPT 16u
#define LWM2M_SMS_TAGS_FILE "/lwm2m/config/sms_tags"

typedef struct LwM2MSmsRecord {
  uint8_t alphabet;
  char originatingAddress[LWM2M_SMS_ADDRESS_BYTES];
  uint8_t payload[LWM2M_SMS_PAYLOAD_BYTES];
  uint8_t userDataLength;
  uint16_t payloadLength;
  void *eventGroup;
  int16_t storageIndex;
} LwM2MSmsRecord;

int32_t lwm2m_sms_manager_init(const char *iniPath);
void smsEventCallback(YMRA_SMS_HANDLE handle, uint32_t event, uint16_t size, void *response, void *user);
/* 0 with the record filled, -1 when the unit is refused (logged); the
 * record is zero then. */
int32_t pduToPayload(LwM2MSmsRecord *record, uint32_t length, const uint8_t *unit, uint8_t *headerFlag);
void startTask(LwM2MSmsRecord *record);

int32_t smsHandleMessage(const char *text, const char *type);
int32_t base64Encode(char *out, uint32_t capacity, const uint8_t *in, uint32_t length);
int32_t base64Decode(uint8_t *out, uint32_t capacity, const char *in, uint32_t length);
int32_t base64Index(char c);
void hexToBytes(const char *hex, uint8_t *out, uint8_t characters);
void makeSmsIv(const char *imei, uint8_t iv[12]);
int32_t isRowConfig(uint8_t *flag);

/* The counter of new-message indications and its suspension, for the
 * objects layer. */
uint32_t lwm2m_sms_manager_incoming(uint8_t reset);
void lwm2m_sms_manager_suspend_counting(uint8_t suspended);

#ifdef __cplusplus
}
#endif
#endif
