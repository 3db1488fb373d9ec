/*
 * The short-message PDUs of the device-information service (3GPP TS 23.040
 * with the alphabets of TS 23.038): SMS-SUBMIT encoding with the service
 * centre in front, SMS-DELIVER and SMS-STATUS-REPORT decoding, and the
 * decoding of a stored SMS-SUBMIT. Pure
 * functions over caller buffers; nothing is allocated.
 */
#ifndef SMS_CODEC_H
#define SMS_CODEC_H

#include <stdint.h>

#include "ymra_devinfo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_PDU_MAX 255u

/* The PDU's length, or -1 when a field is out of range or the PDU would
 * not fit in cap bytes. */
int sms_encode_submit(const devinfo_sms_message *m, uint8_t *out, uint32_t cap);
/* 0, or -1 for a PDU that is cut short, of another type or whose user
 * data is longer than its alphabet allows. with_smsc: the PDU starts with
 * the service-centre address. */
int sms_decode(const uint8_t *pdu, uint32_t len, int with_smsc, devinfo_sms_decoded *out);
/* A stored message (service centre first): as sms_decode, and an
 * SMS-SUBMIT too, with its reference and validity period. Sets every
 * field of out but the format and the tag. */
int sms_decode_stored(const uint8_t *pdu, uint32_t len, devinfo_sms_read_out *out);

/* Septets first .. first + count - 1 of packed 7-bit user data (septet 0
 * at bit 0 of ud[0], each one LSB first), one septet value 0-127 a byte,
 * reading no octet at or past octets and writing at most cap bytes: the
 * number written. A header of h octets in front is skipped with
 * first = ceil(8h / 7). */
uint32_t sms_unpack_septets(const uint8_t *ud, uint32_t octets, uint32_t first, uint32_t count, uint8_t *out,
                            uint32_t cap);

#ifdef __cplusplus
}
#endif
#endif
