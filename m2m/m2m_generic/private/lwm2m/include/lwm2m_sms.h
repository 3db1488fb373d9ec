/*
 * The small pure routines of the SMS binding: the data coding scheme
 * (TS 23.038), the user-data header's size and the user data of an
 * SMS-DELIVER (TS 23.040), the originating address as text, and the SMS
 * payload key. The SMS manager (client/lwm2m_sms_manager.cpp) calls them in
 * that order for every message it receives.
 *
 * Every routine reads only within the lengths it is given and writes only
 * within the capacities it is given; none keeps state but the SMS update
 * flag (one byte, no lock: the SMS manager reads and sets it under its own
 * mutex).
 *
 * Decisions:
 *  - An address whose digits do not fit the 43-character working text, or
 *    whose text with the "+" does not fit the 44-character sender field,
 *    is refused: the text is empty and the length 0, and the SMS manager
 *    drops the message with a log. Nothing is truncated into a number that
 *    might match another server's.
 *  - The header walk stops at the end of the octets it was given, not only
 *    at the header length.
 *  - The five-byte constant in front of the key-derivation input is a
 *    setting (LWM2M_SMS_KEY_CONSTANT_FILE, ten hexadecimal digits), empty
 *    by default: without it no key is derived (null), so that a module
 *    without a provisioned SMS key refuses every command.
 */
#ifndef LWM2M_SMS_H
#define LWM2M_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SMS_ALPHABET_RESERVED 0u
#define LWM2M_SMS_ALPHABET_7BIT 1u
#define LWM2M_SMS_ALPHABET_8BIT 2u
#define LWM2M_SMS_ALPHABET_UCS2 3u
#define LWM2M_SMS_NO_CLASS 5u

#define LWM2M_SMS_ADDRESS_TEXT_MAX 43u   /* working text, without the terminator */
#define LWM2M_SMS_SENDER_TEXT_MAX 44u    /* the sender field, without the terminator */
#define LWM2M_SMS_ADDRESS_OCTETS_MIN 2u  /* octet count of the address record */
#define LWM2M_SMS_ADDRESS_OCTETS_MAX 40u
#define LWM2M_SMS_IDENTITY_CHARS 15u
#define LWM2M_SMS_KEY_BYTES 16u
#define LWM2M_SMS_KEY_DATA_BYTES 8u
#define LWM2M_SMS_KEY_CONSTANT_BYTES 5u
#define LWM2M_SMS_KEY_CONSTANT_FILE "/lwm2m/config/sms_key_constant"

typedef struct Lwm2mSmsCodingScheme {
  uint8_t compressed;
  uint8_t alphabet;
  uint8_t messageClass;
  uint8_t codingScheme;
} Lwm2mSmsCodingScheme;

Lwm2mSmsCodingScheme Lwm2mSms_DecodeDataCodingScheme(uint8_t codingScheme, uint8_t extendedGroups);

/* header: the user data from its header-length octet on, available octets
 * of it. The sum of the walked elements' sizes (low 8 bits): the header
 * length for a well-formed header. 0 when nothing is available. */
uint8_t Lwm2mSms_UserDataHeaderLength(const uint8_t *header, uint32_t available);

/* True for "*" or "#" first and at least two of these characters; with
 * strict the text must also end with "#". */
int32_t Lwm2mUtil_IsServiceString(const char *text, uint8_t strict);

/* Semi-octet digits (low nibble first) up to a 0xF nibble, as dialling
 * characters, into at most cap - 1 characters and a terminator: the
 * number of characters, or -1 when they did not fit (out is then empty). */
int32_t Lwm2mSms_DecodeSemiOctets(char *out, uint32_t cap, const uint8_t *octets, uint32_t count);

/* address: {octet count after it (type octet included), type of address,
 * semi-octets}, addressBytes of it readable. Writes the text (at most
 * LWM2M_SMS_SENDER_TEXT_MAX characters and the terminator) into out of cap
 * bytes: its length, or 0 with the empty text when the record is refused. */
int8_t Lwm2mSms_DecodeAddress(char *out, uint32_t cap, const uint8_t *address, uint32_t addressBytes);

/* Puts the international "+" into a service-code string, in place (cap:
 * the text's buffer). -1 when it would not fit, else 0. */
int32_t Lwm2mSms_InsertServicePlus(char *text, uint32_t cap);

/* data: the user data from its first octet (the header included), available
 * octets of it; udl: TP-UDL (characters for UCS2); headerOctets: the
 * octets to skip. At most cap bytes go to out: the number written (low 8
 * bits); for a reserved alphabet nothing is written and udl is answered. */
uint8_t Lwm2mSms_UnpackUserData(uint8_t *out, uint32_t cap, const uint8_t *data, uint32_t available, uint32_t udl,
                                uint32_t headerOctets, uint8_t alphabet);

/* The six decimal digits at offset (-1 when they are not six digits); the
 * second form swaps the second and the fifth digit first. */
int32_t readDigitGroup(const char *text, uint32_t offset);
int32_t readSwappedDigitGroup(const char *text, uint32_t offset);

/* The 32-byte value of a 15-digit identity that the key is derived from:
 * 1, or 0 for a text that is not 15 decimal digits. */
int32_t Lwm2mSms_IdentityValue(const char *identity, uint8_t out[32]);

/* The SMS payload key: 16 bytes, or 32 lower-case hexadecimal characters
 * and a terminator with hexOutput; a new block of the core's port
 * (Lwm2mCore_GetPort()->alloc) that the caller releases there, null on any failure (a missing constant included). */
uint8_t *Lwm2mSms_DeriveKey(const char *identity, const uint8_t *constant, const uint8_t *keyData,
                            uint8_t hexOutput);

/* The SMS update flag: the result of the last firmware-update command. */
uint8_t Lwm2mSms_GetUpdateFlag(void);
void ymra_fota_sms_update_flag_set(uint8_t value);

#ifdef __cplusplus
}
#endif
#endif
