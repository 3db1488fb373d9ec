/*
 * The CoAP message codec of the LWM2M client: a received datagram into a
 * decoded message record, a message record into the bytes of a CoAP
 * message (RFC 7252 with Observe and the block-wise options of RFC 7959).
 * It is the only place that knows the wire format; the engine and the
 * request code work on the record through the accessors below.
 *
 * Limits: option numbers up to COAP_MAX_OPTION (60); token, ETag and
 * If-Match at most 8 bytes; a payload of at most COAP_MAX_PAYLOAD (1,024)
 * bytes; an encoded header (header, token and options) of at most
 * COAP_MAX_HEADER_SIZE (124) bytes.
 *
 * Strings stay where they are: a decoded string option points into the
 * datagram (several Uri-Path or Location-Path options joined there with
 * "/", Uri-Query and Location-Query with "&"), a string set for encoding
 * points into the caller's text, which must live until the encoding. No
 * string is NUL-terminated: use its length.
 *
 * Results: message operations answer 0 (or false) for a missing message or
 * pointer; decoding answers 0 or the CoAP code to answer with (0x80 4.00,
 * 0x82 4.02, 0xA5 5.05) and stores the error's text in the engine context.
 *
 * Decisions:
 *  - A datagram shorter than its 4-byte header and its token, or with an
 *    option value, an option's extended delta or length, or a token that
 *    reaches past its end, is a format error: 0x80 with its text, and
 *    nothing past the datagram is read.
 *  - Decoding writes a zero behind the payload, so the datagram buffer has
 *    room for one byte past the datagram; the length given never counts it.
 *  - Encoding is bounded by the target's capacity: a header over 124
 *    bytes, or a header and payload that do not fit, give 0 and nothing is
 *    written past the target. The payload may lie inside the target behind
 *    the header room (a transaction's message area): it is moved down.
 */
#ifndef LWM2M_COAP_CODEC_H
#define LWM2M_COAP_CODEC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COAP_VERSION 1
#define COAP_MAX_OPTION 60u
#define COAP_MAX_TOKEN 8u
#define COAP_MAX_PAYLOAD 1024u
#define COAP_MAX_HEADER_SIZE 124u

/* Message types. */
#define COAP_TYPE_CON 0
#define COAP_TYPE_NON 1
#define COAP_TYPE_ACK 2
#define COAP_TYPE_RST 3

/* Codes as the code byte (class << 5 | detail). */
#define COAP_CODE(cls, detail) ((uint8_t)(((cls) << 5) | (detail)))
#define COAP_EMPTY 0x00
#define COAP_GET 0x01
#define COAP_POST 0x02
#define COAP_PUT 0x03
#define COAP_DELETE 0x04
#define COAP_201_CREATED 0x41
#define COAP_202_DELETED 0x42
#define COAP_204_CHANGED 0x44
#define COAP_205_CONTENT 0x45
#define COAP_231_CONTINUE 0x5F
#define COAP_400_BAD_REQUEST 0x80
#define COAP_401_UNAUTHORIZED 0x81
#define COAP_402_BAD_OPTION 0x82
#define COAP_404_NOT_FOUND 0x84
#define COAP_405_NOT_ALLOWED 0x85
#define COAP_406_NOT_ACCEPTABLE 0x86
#define COAP_413_TOO_LARGE 0x8D
#define COAP_414_URI_TOO_LONG 0x8E
#define COAP_500_INTERNAL 0xA0
#define COAP_503_UNAVAILABLE 0xA3
#define COAP_505_PROXYING 0xA5
/* A code byte to class x 100 + detail (0x45 -> 205) and back. */
#define COAP_CODE_TO_DECIMAL(c) ((int32_t)((c) >> 5) * 100 + (int32_t)((c)&31))
#define COAP_DECIMAL_TO_CODE(d) ((uint8_t)((((d) / 100) << 5) | ((d) % 100)))

/* Option numbers. */
#define COAP_OPTION_IF_MATCH 1
#define COAP_OPTION_URI_HOST 3
#define COAP_OPTION_ETAG 4
#define COAP_OPTION_IF_NONE_MATCH 5
#define COAP_OPTION_OBSERVE 6
#define COAP_OPTION_URI_PORT 7
#define COAP_OPTION_LOCATION_PATH 8
#define COAP_OPTION_URI_PATH 11
#define COAP_OPTION_CONTENT_FORMAT 12
#define COAP_OPTION_MAX_AGE 14
#define COAP_OPTION_URI_QUERY 15
#define COAP_OPTION_ACCEPT 17
#define COAP_OPTION_LOCATION_QUERY 20
#define COAP_OPTION_BLOCK2 23
#define COAP_OPTION_BLOCK1 27
#define COAP_OPTION_SIZE2 28
#define COAP_OPTION_PROXY_URI 35
#define COAP_OPTION_PROXY_SCHEME 39
#define COAP_OPTION_SIZE1 60

struct CoapEngineContext;
struct CoapEndpoint;

/* A decoded or to-be-encoded message. Initialised whole to zero before
 * every use (coap_InitMessage, coap_DecodeMessage). */
typedef struct CoapMessage {
  uint8_t *buffer;
  uint8_t version;
  uint8_t type;
  uint8_t code;
  uint16_t messageId;
  uint8_t tokenLength;
  uint8_t token[COAP_MAX_TOKEN];
  uint8_t options[8]; /* bit n set when option n is present */
  uint16_t contentFormat;
  uint32_t maxAge;
  uint8_t etagLength;
  uint8_t etag[COAP_MAX_TOKEN];
  uint32_t proxyUriLength;
  const char *proxyUri;
  uint32_t proxySchemeLength;
  const char *proxyScheme;
  uint32_t uriHostLength;
  const char *uriHost;
  uint32_t locationPathLength;
  const char *locationPath;
  uint16_t uriPort;
  uint32_t locationQueryLength;
  const char *locationQuery;
  uint32_t uriPathLength;
  const char *uriPath;
  uint32_t observe;
  uint16_t accept;
  uint8_t ifMatchLength;
  uint8_t ifMatch[COAP_MAX_TOKEN];
  uint32_t block2Number;
  uint8_t block2More;
  uint16_t block2Size;
  uint32_t block2Offset;
  uint32_t block1Number;
  uint8_t block1More;
  uint16_t block1Size;
  uint32_t block1Offset;
  uint32_t size2;
  uint32_t size1;
  uint32_t uriQueryLength;
  const char *uriQuery;
  uint8_t ifNoneMatch;
  /* The endpoint a received message came from, while the engine handles it. */
  const struct CoapEndpoint *source;
  uint32_t payloadLength; /* a decoded one at most 1,024; an answer prepared in blocks may be longer */
  const uint8_t *payload;
  /* Set by the server-request handling when no reply is to be sent. */
  uint8_t noResponse;
} CoapMessage;

/* ---- message operations ------------------------------------------------------------- */
int32_t coap_InitMessage(CoapMessage *message, uint8_t type, uint8_t code, uint16_t messageId);
/* data holds length bytes and room for one more (the zero behind the payload). */
int32_t coap_DecodeMessage(struct CoapEngineContext *engine, CoapMessage *message, uint8_t *data, uint32_t length);
/* Bytes written into buffer (capacity bytes), 0 on failure. */
uint32_t coap_EncodeMessage(struct CoapEngineContext *engine, CoapMessage *message, uint8_t *buffer,
                            uint32_t capacity);
/* -1 for a missing message, 0 above 60, else whether the option is present. */
int32_t coap_IsOptionSet(const CoapMessage *message, uint32_t number);
int32_t coap_MarkOption(CoapMessage *message, uint32_t number);

/* ---- option accessors: setters answer 1 (strings: their length), getters 0
 * when the option is absent, else 1 (strings: their length) --------------------------- */
int32_t coap_SetObserve(CoapMessage *message, uint32_t value);
int32_t coap_GetObserve(const CoapMessage *message, uint32_t *value);
int32_t coap_SetLocationPath(CoapMessage *message, const char *text);
int32_t coap_GetLocationPath(const CoapMessage *message, const char **text);
int32_t coap_SetUriPath(CoapMessage *message, const char *text);
int32_t coap_GetUriPath(const CoapMessage *message, const char **text);
int32_t coap_SetContentFormat(CoapMessage *message, uint16_t number);
int32_t coap_GetContentFormat(const CoapMessage *message, uint16_t *number);
int32_t coap_SetUriQuery(CoapMessage *message, const char *text);
int32_t coap_GetUriQuery(const CoapMessage *message, const char **text);
int32_t coap_SetAccept(CoapMessage *message, uint16_t number);
int32_t coap_GetAccept(const CoapMessage *message, uint16_t *number);
int32_t coap_SetLocationQuery(CoapMessage *message, const char *text);
/* size 16 to 2,048, number below 2^20. */
int32_t coap_SetBlock2(CoapMessage *message, uint32_t number, uint8_t more, uint16_t size);
int32_t coap_GetBlock2(const CoapMessage *message, uint32_t *number, uint8_t *more, uint16_t *size,
                       uint32_t *offset);
int32_t coap_SetBlock1(CoapMessage *message, uint32_t number, uint8_t more, uint16_t size);
int32_t coap_GetBlock1(const CoapMessage *message, uint32_t *number, uint8_t *more, uint16_t *size,
                       uint32_t *offset);
int32_t coap_SetSize2(CoapMessage *message, uint32_t value);
int32_t coap_GetSize2(const CoapMessage *message, uint32_t *value);
int32_t coap_SetSize1(CoapMessage *message, uint32_t value);
int32_t coap_SetMaxAge(CoapMessage *message, uint32_t seconds);
int32_t coap_GetSize1(const CoapMessage *message, uint32_t *value);
/* At most 8 bytes; the stored length. */
int32_t coap_SetToken(CoapMessage *message, const uint8_t *bytes, uint32_t length);
/* At most 1,024 bytes; the stored length. */
int32_t coap_SetPayload(CoapMessage *message, const uint8_t *pointer, uint32_t length);
int32_t coap_GetPayload(const CoapMessage *message, const uint8_t **pointer);
/* Codes above 255 are refused. */
int32_t coap_SetCode(CoapMessage *message, uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
