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

/* GSM 7-bit packed user data (septets run from the least significant bit
 * of each octet) unpacked one septet a byte: stops after max_septets or
 * when the packed octets hold no further whole septet. The number
 * written. */
uint32_t sms_ud_unpack_7bit(const uint8_t *packed, uint32_t packed_len, uint8_t *out, uint32_t max_septets);
/* n bytes of 8-bit or UCS-2 user data copied from in to out: the count,
 * 0 when n is below 1. The second argument is not used. */
int32_t sms_ud_copy_8bit(const uint8_t *in, uint32_t unused, uint8_t *out, int32_t n);
int32_t sms_ud_copy_ucs2(const uint8_t *in, uint32_t unused, uint8_t *out, int32_t n);

#ifdef __cplusplus
}
#endif
#endif
