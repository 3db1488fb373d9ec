// The CoAP message codec (lwm2m_coap_codec.h): decoding walks the datagram
// once and never reads past its length; encoding writes the header into
// the target's first COAP_MAX_HEADER_SIZE bytes at most and the payload
// behind it.
#include <cstring>

#include "lwm2m_coap.h"
#include "ostrel_lwm2m_utils.h"

namespace {

// Converts between CoAP datagrams and CoapMessage. Decoding walks the options in wire order, marks
// each option number in a bitmap and stores the value, with strings and payload left as pointers
// into the datagram. Encoding goes the other way: the setters fill fields and mark bits, then the
// marked options are written in ascending number order through a bounded Writer, and the payload
// is moved in behind them. The bitmap decides whether an option exists, so a getter or the encoder
// ignores a field whose bit is clear. A message to be sent is initialised first, then set, then
// encoded.
constexpr char kLwm2mSrc[] = "lwm2m_coap_codec";

// The engine sends the recorded text back as the payload of its error answer, so these strings are
// visible to the peer.
constexpr const char *kBadVersion = "CoAP version must be 1";
constexpr const char *kBadToken = "Token Length must not be more than 8";
constexpr const char *kTruncated = "Message shorter than its header and token";
constexpr const char *kOutside = "Option outside the message";
constexpr const char *kTooLarge = "Option number too large";
constexpr const char *kProxy = "This is a constrained server";
constexpr const char *kCritical = "Unsupported critical option";
constexpr const char *kHeaderTooLong = "Serialized header exceeds COAP_MAX_HEADER_SIZE";

// Stores only the pointer, so the text must have static lifetime. A null engine is accepted and
// the text is then dropped.
void set_error(CoapEngineContext *engine, const char *text) {
  if (engine) engine->errorMessage = text;
}

// One bit per option number: option 11 is bit 3 of byte 1. There is no range check here, so
// callers must have n at or below COAP_MAX_OPTION before they call.
void mark(CoapMessage *m, uint32_t n) { m->options[n / 8] |= uint8_t(1u << (n % 8)); }
// The range test comes first and short-circuits, so a number beyond the bitmap reads as not set
// instead of indexing past it.
bool is_set(const CoapMessage *m, uint32_t n) { return n <= COAP_MAX_OPTION && (m->options[n / 8] >> (n % 8)) & 1; }

// Reads a big-endian unsigned integer of variable length. An empty value gives 0, and 01 00 gives
// 256.
uint32_t fold(const uint8_t *v, uint32_t len) {
  uint32_t x = 0;
  for (uint32_t i = 0; i < len; i++) x = x << 8 | v[i];
  return x;
}

// Joins a further occurrence of a string option behind the one before it,
// in place: the separator goes where the new value's option header was.
void join(const char **text, uint32_t *length, const uint8_t *value, uint32_t len, char separator) {
  // A null pointer, not a zero length, means first occurrence: an empty first segment still sets
  // the pointer, so the next one gets its separator.
  if (!*text) {
    *text = reinterpret_cast<const char *>(value);
    *length = len;
    return;
  }
  // At least one header byte lies between the joined text and the new value, so the separator
  // never lands on value bytes. The bytes 'a', 01, 'b' become "a/b". This writes into the
  // datagram, which is why that must be mutable.
  char *end = const_cast<char *>(*text) + *length;
  *end = separator;
  // With a longer option header the value slides down over the rest of it, and source and target
  // may overlap, hence memmove.
  std::memmove(end + 1, value, len);
  *length += 1 + len;
}

// Splits a block option: the low three bits are the size exponent, bit 3 is the more flag, the
// rest is the block number. For 42 (0x2A) that is number 2, more 1, size 16 << 2 = 64 and offset
// 32 << 2 = 128, which is number times size.
void block_of(uint32_t v, uint32_t *number, uint8_t *more, uint16_t *size, uint32_t *offset) {
  *number = v >> 4;
  *more = uint8_t((v >> 3) & 1);
  *size = uint16_t(16u << (v & 7));
  *offset = (v & ~0xFu) << (v & 7);
}

// Stores one option's value; 0 or the code that ends decoding.
uint8_t store(CoapEngineContext *engine, CoapMessage *m, uint32_t n, const uint8_t *v, uint32_t len) {
  switch (n) {
    case COAP_OPTION_IF_MATCH:
      // Longer values are cut to COAP_MAX_TOKEN bytes, the bound used for the copy. A repeated
      // If-Match overwrites the one before it.
      m->ifMatchLength = uint8_t(len < COAP_MAX_TOKEN ? len : COAP_MAX_TOKEN);
      std::memcpy(m->ifMatch, v, m->ifMatchLength);
      return 0;
    case COAP_OPTION_URI_HOST:
      // Points into the datagram and has no terminator, so it is valid only together with its
      // length and while the receive buffer is unchanged.
      m->uriHost = reinterpret_cast<const char *>(v);
      m->uriHostLength = len;
      return 0;
    case COAP_OPTION_ETAG:
      m->etagLength = uint8_t(len < COAP_MAX_TOKEN ? len : COAP_MAX_TOKEN);
      std::memcpy(m->etag, v, m->etagLength);
      return 0;
    case COAP_OPTION_IF_NONE_MATCH: m->ifNoneMatch = 1; return 0;
    case COAP_OPTION_OBSERVE: m->observe = fold(v, len); return 0;
    case COAP_OPTION_URI_PORT: m->uriPort = uint16_t(fold(v, len)); return 0;
    case COAP_OPTION_LOCATION_PATH: join(&m->locationPath, &m->locationPathLength, v, len, '/'); return 0;
    case COAP_OPTION_URI_PATH: join(&m->uriPath, &m->uriPathLength, v, len, '/'); return 0;
    case COAP_OPTION_CONTENT_FORMAT: m->contentFormat = uint16_t(fold(v, len)); return 0;
    case COAP_OPTION_MAX_AGE: m->maxAge = fold(v, len); return 0;
    case COAP_OPTION_URI_QUERY: join(&m->uriQuery, &m->uriQueryLength, v, len, '&'); return 0;
    case COAP_OPTION_ACCEPT: m->accept = uint16_t(fold(v, len)); return 0;
    case COAP_OPTION_LOCATION_QUERY: join(&m->locationQuery, &m->locationQueryLength, v, len, '&'); return 0;
    case COAP_OPTION_BLOCK2:
      block_of(fold(v, len), &m->block2Number, &m->block2More, &m->block2Size, &m->block2Offset);
      return 0;
    case COAP_OPTION_BLOCK1:
      block_of(fold(v, len), &m->block1Number, &m->block1More, &m->block1Size, &m->block1Offset);
      return 0;
    case COAP_OPTION_SIZE2: m->size2 = fold(v, len); return 0;
    case COAP_OPTION_SIZE1: m->size1 = fold(v, len); return 0;
    case COAP_OPTION_PROXY_URI:
    case COAP_OPTION_PROXY_SCHEME: set_error(engine, kProxy); return COAP_505_PROXYING;
    default:
      // Odd option numbers are critical in CoAP: a receiver that does not understand one must
      // refuse the message, while an unknown even one may be ignored.
      if (n & 1) {
        set_error(engine, kCritical);
        return COAP_402_BAD_OPTION;
      }
      return 0;  // an elective option we do not know
  }
}

// Reads an extended delta or length: 13 and 14 take one or two more bytes.
bool extended(const uint8_t *data, uint32_t length, uint32_t *at, uint32_t nibble, uint32_t *out) {
  // A nibble below 13 is the value itself. Nibble 13 with byte 05 gives 18, and nibble 14 with
  // bytes 00 0A gives 10 + 269 = 279. The position advances past the extra bytes, so delta must be
  // read before length.
  if (nibble == 13) {
    // Checked before the read, so an option cut off at the end of the datagram fails instead of
    // reading beyond it.
    if (*at + 1 > length) return false;
    *out = data[*at] + 13u;
    *at += 1;
  } else if (nibble == 14) {
    if (*at + 2 > length) return false;
    *out = (uint32_t(data[*at]) << 8 | data[*at + 1]) + 269u;
    *at += 2;
  } else {
    *out = nibble;
  }
  return true;
}

// The header bytes of the encoding, bounded by the header limit.
struct Writer {
  uint8_t *out;
  uint32_t limit;
  uint32_t at = 0;
  // Options carry only the difference to the previous number, so they must be written in ascending
  // order; a smaller number would make the unsigned delta wrap.
  uint32_t last = 0;  // the option number written last
  bool full = false;
  bool put(const void *bytes, uint32_t n) {
    // Once one write does not fit, full stays set and later writes are refused too. Callers can
    // therefore ignore the single results and test full at the end.
    if (full || at + n > limit) return !(full = true);
    if (n) std::memcpy(out + at, bytes, n);  // an empty option (If-None-Match) has no value at all
    at += n;
    return true;
  }
  bool byte(uint8_t b) { return put(&b, 1); }
  // Chooses the nibble form that ext() completes: the value itself below 13, 13 for one extra
  // byte, 14 for two.
  static uint8_t nibble(uint32_t v) { return v < 13 ? uint8_t(v) : v < 269 ? 13 : 14; }
  bool ext(uint32_t v) {
    if (v < 13) return true;
    if (v < 269) return byte(uint8_t(v - 13));
    // The inverse of extended(): 300 leaves 31, written as 00 1F behind nibble 14.
    const uint32_t x = v - 269;
    return byte(uint8_t(x >> 8)) && byte(uint8_t(x));
  }
  bool option(uint32_t number, const void *value, uint32_t len) {
    const uint32_t delta = number - last;
    last = number;
    // The order is fixed by the wire format: the byte with both nibbles, the extended delta, the
    // extended length, then the value.
    return byte(uint8_t(nibble(delta) << 4 | nibble(len))) && ext(delta) && ext(len) && put(value, len);
  }
  // Writes the shortest big-endian form by skipping leading zero bytes. 40 takes one byte, 256
  // takes two (01 00), and 0 becomes an option with an empty value, which fold() reads back as 0.
  bool integer(uint32_t number, uint32_t v) {
    uint8_t b[4];
    uint32_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8)
      if (n || (v >> shift) & 0xFF) b[n++] = uint8_t(v >> shift);
    return option(number, b, n);
  }
  // One option per part between separators (an empty part is an empty option).
  bool split(uint32_t number, const char *text, uint32_t len, char separator) {
    uint32_t start = 0;
    // Runs one step past the text so that the last part is written too. The test for i == len
    // comes first because text taken from a datagram has no terminator to read. "a/b" gives two
    // options, the second with delta 0.
    for (uint32_t i = 0; i <= len; i++)
      if (i == len || text[i] == separator) {
        if (!option(number, text + start, i - start)) return false;
        start = i + 1;
      }
    return true;
  }
};

// The inverse of block_of(): number 2, more set and size 64 give 32 + 8 + 2 = 42. The exponent
// stops at 7, the largest its three bits can hold.
uint32_t block_value(uint32_t number, uint8_t more, uint16_t size) {
  uint32_t szx = 0;
  while ((16u << szx) < size && szx < 7) szx++;
  return number << 4 | (more ? 8u : 0u) | szx;
}

// Keeps the caller's pointer without copying, so the text must stay alive until the message is
// encoded. One leading skip character is dropped, since the separators are not part of the option
// values. An empty text returns 0, the same as a null argument, and does not mark the option.
int32_t set_string(CoapMessage *m, uint32_t option, const char **field, uint32_t *length, const char *text,
                   char skip) {
  if (!m || !text) return 0;
  if (*text == skip) text++;
  *field = text;
  *length = uint32_t(std::strlen(text));
  if (*length) mark(m, option);
  return int32_t(*length);
}

// Returns the length and leaves *text untouched when the option is absent. The text of a decoded
// message is not terminated at that length, so callers must use the returned value.
int32_t get_string(const CoapMessage *m, uint32_t option, const char *field, uint32_t length, const char **text) {
  if (!m || !text || !is_set(m, option)) return 0;
  *text = field;
  return int32_t(length);
}

template <typename T>
int32_t set_number(CoapMessage *m, uint32_t option, T *field, T value) {
  if (!m) return 0;
  *field = value;
  // Marked for a value of 0 as well: an option that is present with 0, such as Observe, differs
  // from one that is absent.
  mark(m, option);
  return 1;
}

template <typename T>
int32_t get_number(const CoapMessage *m, uint32_t option, T field, T *value) {
  if (!m || !value || !is_set(m, option)) return 0;
  *value = field;
  return 1;
}

bool block_ok(uint32_t number, uint16_t size) {
  // The number must fit 20 bits, because with the four low bits it forms a block value of at most
  // three bytes. The limits also keep number * size below 2^31, so the offset in set_block()
  // cannot overflow.
  if (size < 16 || size > 2048 || number >= (1u << 20)) return false;
  // Accepts powers of two only, as the wire carries just an exponent: 64 & 63 is 0, while 100 & 99
  // is 96 and is refused.
  return (size & (size - 1)) == 0;
}

// The caller must have checked m, since the field addresses passed in are already formed from it.
// A refused number or size leaves the message unchanged.
int32_t set_block(CoapMessage *m, uint32_t option, uint32_t *n, uint8_t *mo, uint16_t *sz, uint32_t *off,
                  uint32_t number, uint8_t more, uint16_t size) {
  if (!block_ok(number, size)) return 0;
  *n = number;
  *mo = more;
  *sz = size;
  *off = number * size;
  mark(m, option);
  return 1;
}

int32_t get_block(const CoapMessage *m, uint32_t option, uint32_t n, uint8_t mo, uint16_t sz, uint32_t off,
                  uint32_t *number, uint8_t *more, uint16_t *size, uint32_t *offset) {
  // An absent option leaves the outputs as they were; the engine's dispatch relies on this to keep
  // its default block size. Each output pointer may be null.
  if (!m || !is_set(m, option)) return 0;
  if (number) *number = n;
  if (more) *more = mo;
  if (size) *size = sz;
  if (offset) *offset = off;
  return 1;
}

}  // namespace

extern "C" {

int32_t coap_InitMessage(CoapMessage *message, uint8_t type, uint8_t code, uint16_t messageId) {
  if (!message) return 0;
  // Clears the option bitmap, token and payload along with everything else, so it must run before
  // any setter.
  std::memset(message, 0, sizeof *message);
  message->version = COAP_VERSION;
  message->type = type;
  message->code = code;
  message->messageId = messageId;
  return 1;
}

// Returns 0 or the CoAP error code for the answer. The message keeps pointers into data and string
// options are joined there in place, so data must outlive the message and cannot be decoded a
// second time. After an error the fields filled so far remain.
int32_t coap_DecodeMessage(CoapEngineContext *engine, CoapMessage *m, uint8_t *data, uint32_t length) {
  if (!m || !data) return COAP_400_BAD_REQUEST;
  std::memset(m, 0, sizeof *m);
  m->buffer = data;
  if (length < 4) {
    // Too short to carry a message id: nothing to answer (the engine drops it).
    m->type = COAP_TYPE_NON;
    set_error(engine, kTruncated);
    return COAP_400_BAD_REQUEST;
  }
  m->version = data[0] >> 6;
  m->type = (data[0] >> 4) & 3;
  m->tokenLength = data[0] & 15;
  m->code = data[1];
  // The message id is read before the checks below, so that an error answer to a refused message
  // can still carry it.
  m->messageId = uint16_t(data[2] << 8 | data[3]);
  if (m->version != COAP_VERSION) {
    // The token has not been copied yet. An error answer echoes tokenLength bytes of it, so the
    // length is reset here and in the next two refusals.
    m->tokenLength = 0;
    set_error(engine, kBadVersion);
    return COAP_400_BAD_REQUEST;
  }
  if (m->tokenLength > COAP_MAX_TOKEN) {
    m->tokenLength = 0;
    set_error(engine, kBadToken);
    return COAP_400_BAD_REQUEST;
  }
  // Must precede the copy: a token length of 8 needs 12 bytes of datagram.
  if (4u + m->tokenLength > length) {
    m->tokenLength = 0;
    set_error(engine, kTruncated);
    return COAP_400_BAD_REQUEST;
  }
  std::memcpy(m->token, data + 4, m->tokenLength);
  uint32_t at = 4u + m->tokenLength, number = 0;
  while (at < length) {
    const uint8_t b = data[at];
    if ((b & 0xF0) == 0xF0) {  // the payload marker, whatever its lower bits
      at++;
      uint32_t n = length - at;
      // A payload above the limit is cut to COAP_MAX_PAYLOAD, not refused.
      if (n > COAP_MAX_PAYLOAD) n = COAP_MAX_PAYLOAD;
      m->payload = data + at;
      m->payloadLength = n;
      data[at + n] = 0;
      return 0;
    }
    at++;
    uint32_t delta = 0, len = 0;
    // The delta's extra bytes come before the length's, and the short-circuit keeps that order.
    // The end of the value is computed in 64 bits so that the comparison cannot wrap.
    if (!extended(data, length, &at, b >> 4, &delta) || !extended(data, length, &at, b & 15, &len) ||
        uint64_t(at) + len > length) {
      LWM2M_ERROR("BAD REQUEST: options outside data message: %u > %u\n", unsigned(at + len), unsigned(length));
      set_error(engine, kOutside);
      return COAP_400_BAD_REQUEST;
    }
    // Option numbers are running sums: deltas 11, 0 and 1 mean options 11, 11 and 12.
    number += delta;
    // Must stay before mark(), which indexes the bitmap unchecked.
    if (number > COAP_MAX_OPTION) {
      LWM2M_ERROR("BAD REQUEST: option number too large: %u\n", unsigned(number));
      set_error(engine, kTooLarge);
      return COAP_400_BAD_REQUEST;
    }
    // Unknown elective options are marked too, so coap_IsOptionSet() reports them although their
    // value is not kept.
    mark(m, number);
    if (const uint8_t rc = store(engine, m, number, data + at, len)) return rc;
    at += len;
  }
  return 0;
}

// Returns the encoded length, or 0 on failure, when the target may already hold part of the
// header. The message itself is changed as well: its buffer and version are set here.
uint32_t coap_EncodeMessage(CoapEngineContext *engine, CoapMessage *m, uint8_t *buffer, uint32_t capacity) {
  if (!m || !buffer || capacity < 4) return 0;
  m->buffer = buffer;
  m->version = COAP_VERSION;
  const bool empty = m->code == COAP_EMPTY;
  const uint8_t tkl = empty ? 0 : m->tokenLength;
  // The header gets the smaller of the two limits. Bytes from COAP_MAX_HEADER_SIZE on stay
  // untouched while options are written, so a payload prepared there in the same buffer survives
  // until it is moved.
  Writer w{buffer, capacity < COAP_MAX_HEADER_SIZE ? capacity : COAP_MAX_HEADER_SIZE};
  w.byte(uint8_t(COAP_VERSION << 6 | (m->type & 3) << 4 | (tkl & 15)));
  w.byte(m->code);
  w.byte(uint8_t(m->messageId >> 8));
  w.byte(uint8_t(m->messageId));
  // An empty message is exactly the four-byte header; token, options and payload are left out even
  // if they are set.
  if (empty) return 4;
  w.put(m->token, tkl);
  // From here the calls must stay in ascending option number, because each option is written as a
  // delta to the one before. A new option belongs at its numeric place, not at the end.
  if (is_set(m, COAP_OPTION_IF_MATCH)) w.option(COAP_OPTION_IF_MATCH, m->ifMatch, m->ifMatchLength);
  if (is_set(m, COAP_OPTION_URI_HOST)) w.option(COAP_OPTION_URI_HOST, m->uriHost, m->uriHostLength);
  if (is_set(m, COAP_OPTION_ETAG)) w.option(COAP_OPTION_ETAG, m->etag, m->etagLength);
  if (is_set(m, COAP_OPTION_IF_NONE_MATCH)) w.option(COAP_OPTION_IF_NONE_MATCH, nullptr, 0);
  if (is_set(m, COAP_OPTION_OBSERVE)) w.integer(COAP_OPTION_OBSERVE, m->observe);
  if (is_set(m, COAP_OPTION_URI_PORT)) w.integer(COAP_OPTION_URI_PORT, m->uriPort);
  if (is_set(m, COAP_OPTION_LOCATION_PATH))
    w.split(COAP_OPTION_LOCATION_PATH, m->locationPath, m->locationPathLength, '/');
  if (is_set(m, COAP_OPTION_URI_PATH)) w.split(COAP_OPTION_URI_PATH, m->uriPath, m->uriPathLength, '/');
  if (is_set(m, COAP_OPTION_CONTENT_FORMAT)) w.integer(COAP_OPTION_CONTENT_FORMAT, m->contentFormat);
  if (is_set(m, COAP_OPTION_MAX_AGE)) w.integer(COAP_OPTION_MAX_AGE, m->maxAge);
  if (is_set(m, COAP_OPTION_URI_QUERY)) w.split(COAP_OPTION_URI_QUERY, m->uriQuery, m->uriQueryLength, '&');
  if (is_set(m, COAP_OPTION_ACCEPT)) w.integer(COAP_OPTION_ACCEPT, m->accept);
  if (is_set(m, COAP_OPTION_LOCATION_QUERY))
    w.split(COAP_OPTION_LOCATION_QUERY, m->locationQuery, m->locationQueryLength, '&');
  if (is_set(m, COAP_OPTION_BLOCK2))
    w.integer(COAP_OPTION_BLOCK2, block_value(m->block2Number, m->block2More, m->block2Size));
  if (is_set(m, COAP_OPTION_BLOCK1))
    w.integer(COAP_OPTION_BLOCK1, block_value(m->block1Number, m->block1More, m->block1Size));
  if (is_set(m, COAP_OPTION_SIZE2)) w.integer(COAP_OPTION_SIZE2, m->size2);
  if (is_set(m, COAP_OPTION_PROXY_URI)) w.option(COAP_OPTION_PROXY_URI, m->proxyUri, m->proxyUriLength);
  if (is_set(m, COAP_OPTION_PROXY_SCHEME)) w.option(COAP_OPTION_PROXY_SCHEME, m->proxyScheme, m->proxySchemeLength);
  if (is_set(m, COAP_OPTION_SIZE1)) w.integer(COAP_OPTION_SIZE1, m->size1);
  // The extra byte is the payload marker, which is written only when there is a payload: a 12-byte
  // header with 100 payload bytes makes 113.
  const uint32_t total = w.at + (m->payloadLength ? 1u + m->payloadLength : 0u);
  if (w.full || total > capacity) {
    m->buffer = nullptr;
    set_error(engine, kHeaderTooLong);
    LWM2M_ERROR("%s", kHeaderTooLong);
    return 0;
  }
  if (!m->payloadLength) return w.at;
  // The payload may lie in this same buffer, since the engine's handlers write theirs behind the
  // header room, hence memmove. The move must come before the marker: with a completely filled
  // header room the marker lands on the payload's old first byte.
  std::memmove(buffer + w.at + 1, m->payload, m->payloadLength);
  buffer[w.at] = 0xFF;
  return total;
}

// Three results: -1 for a null message, 1 for set, 0 for not set or beyond the bitmap. Compare
// with 1, because -1 also counts as true.
int32_t coap_IsOptionSet(const CoapMessage *message, uint32_t number) {
  if (!message) return -1;
  return is_set(message, number) ? 1 : 0;
}

// Sets the bit alone; the value encoded for the option is whatever its field holds.
int32_t coap_MarkOption(CoapMessage *message, uint32_t number) {
  if (!message || number > COAP_MAX_OPTION) return 0;
  mark(message, number);
  return 1;
}

int32_t coap_SetObserve(CoapMessage *m, uint32_t value) { return set_number(m, COAP_OPTION_OBSERVE, &m->observe, value); }
int32_t coap_GetObserve(const CoapMessage *m, uint32_t *value) {
  // The argument is evaluated before get_number() can test m, so the null check is needed here
  // too. The other getters do the same.
  return get_number(m, COAP_OPTION_OBSERVE, m ? m->observe : 0, value);
}

// Splits at the first '?': "/rd/5?x=1" stores the path "rd/5" with length 4 and passes "?x=1" on
// as the query, whose setter drops the '?'. The path then ends by its length, not by a terminator,
// and the result counts the path only.
int32_t coap_SetLocationPath(CoapMessage *m, const char *text) {
  if (!m || !text) return 0;
  if (*text == '/') text++;
  const char *q = std::strchr(text, '?');
  m->locationPath = text;
  m->locationPathLength = uint32_t(q ? q - text : std::strlen(text));
  if (m->locationPathLength) mark(m, COAP_OPTION_LOCATION_PATH);
  if (q) coap_SetLocationQuery(m, q);
  return int32_t(m->locationPathLength);
}
int32_t coap_GetLocationPath(const CoapMessage *m, const char **text) {
  return get_string(m, COAP_OPTION_LOCATION_PATH, m ? m->locationPath : nullptr, m ? m->locationPathLength : 0, text);
}
int32_t coap_SetUriPath(CoapMessage *m, const char *text) {
  return m ? set_string(m, COAP_OPTION_URI_PATH, &m->uriPath, &m->uriPathLength, text, '/') : 0;
}
int32_t coap_GetUriPath(const CoapMessage *m, const char **text) {
  return get_string(m, COAP_OPTION_URI_PATH, m ? m->uriPath : nullptr, m ? m->uriPathLength : 0, text);
}
int32_t coap_SetContentFormat(CoapMessage *m, uint16_t number) {
  return set_number(m, COAP_OPTION_CONTENT_FORMAT, &m->contentFormat, number);
}
int32_t coap_GetContentFormat(const CoapMessage *m, uint16_t *number) {
  return get_number(m, COAP_OPTION_CONTENT_FORMAT, m ? m->contentFormat : uint16_t(0), number);
}
int32_t coap_SetUriQuery(CoapMessage *m, const char *text) {
  return m ? set_string(m, COAP_OPTION_URI_QUERY, &m->uriQuery, &m->uriQueryLength, text, '?') : 0;
}
int32_t coap_GetUriQuery(const CoapMessage *m, const char **text) {
  return get_string(m, COAP_OPTION_URI_QUERY, m ? m->uriQuery : nullptr, m ? m->uriQueryLength : 0, text);
}
int32_t coap_SetAccept(CoapMessage *m, uint16_t number) { return set_number(m, COAP_OPTION_ACCEPT, &m->accept, number); }
int32_t coap_GetAccept(const CoapMessage *m, uint16_t *number) {
  return get_number(m, COAP_OPTION_ACCEPT, m ? m->accept : uint16_t(0), number);
}
int32_t coap_SetLocationQuery(CoapMessage *m, const char *text) {
  return m ? set_string(m, COAP_OPTION_LOCATION_QUERY, &m->locationQuery, &m->locationQueryLength, text, '?') : 0;
}

int32_t coap_SetBlock2(CoapMessage *m, uint32_t number, uint8_t more, uint16_t size) {
  return m ? set_block(m, COAP_OPTION_BLOCK2, &m->block2Number, &m->block2More, &m->block2Size, &m->block2Offset,
                       number, more ? 1 : 0, size)
           : 0;
}
int32_t coap_GetBlock2(const CoapMessage *m, uint32_t *number, uint8_t *more, uint16_t *size, uint32_t *offset) {
  return m ? get_block(m, COAP_OPTION_BLOCK2, m->block2Number, m->block2More, m->block2Size, m->block2Offset, number,
                       more, size, offset)
           : 0;
}
int32_t coap_SetBlock1(CoapMessage *m, uint32_t number, uint8_t more, uint16_t size) {
  return m ? set_block(m, COAP_OPTION_BLOCK1, &m->block1Number, &m->block1More, &m->block1Size, &m->block1Offset,
                       number, more, size)
           : 0;
}
int32_t coap_GetBlock1(const CoapMessage *m, uint32_t *number, uint8_t *more, uint16_t *size, uint32_t *offset) {
  return m ? get_block(m, COAP_OPTION_BLOCK1, m->block1Number, m->block1More, m->block1Size, m->block1Offset, number,
                       more, size, offset)
           : 0;
}
// For a GET answer the engine takes this value as the full size of the resource when it decides
// whether more blocks follow, so it may exceed the payload supplied.
int32_t coap_SetSize2(CoapMessage *m, uint32_t value) { return set_number(m, COAP_OPTION_SIZE2, &m->size2, value); }
int32_t coap_GetSize2(const CoapMessage *m, uint32_t *value) {
  return get_number(m, COAP_OPTION_SIZE2, m ? m->size2 : 0, value);
}
int32_t coap_SetSize1(CoapMessage *m, uint32_t value) { return set_number(m, COAP_OPTION_SIZE1, &m->size1, value); }
int32_t coap_SetMaxAge(CoapMessage *m, uint32_t seconds) { return set_number(m, COAP_OPTION_MAX_AGE, &m->maxAge, seconds); }
int32_t coap_GetSize1(const CoapMessage *m, uint32_t *value) {
  return get_number(m, COAP_OPTION_SIZE1, m ? m->size1 : 0, value);
}

// Copies the bytes, cutting them to COAP_MAX_TOKEN, and returns the length kept. A null pointer
// with length 0 is valid and removes the token.
int32_t coap_SetToken(CoapMessage *m, const uint8_t *bytes, uint32_t length) {
  if (!m || (!bytes && length)) return 0;
  m->tokenLength = uint8_t(length < COAP_MAX_TOKEN ? length : COAP_MAX_TOKEN);
  if (m->tokenLength) std::memcpy(m->token, bytes, m->tokenLength);
  return m->tokenLength;
}

// Stores the pointer, not the bytes, so they must stay valid until encoding. The result can be
// smaller than length when the payload is cut to the limit.
int32_t coap_SetPayload(CoapMessage *m, const uint8_t *pointer, uint32_t length) {
  if (!m || (!pointer && length)) return 0;
  m->payload = pointer;
  m->payloadLength = length < COAP_MAX_PAYLOAD ? length : COAP_MAX_PAYLOAD;
  return int32_t(m->payloadLength);
}

int32_t coap_GetPayload(const CoapMessage *m, const uint8_t **pointer) {
  if (!m || !pointer) return 0;
  *pointer = m->payloadLength ? m->payload : nullptr;
  return int32_t(m->payloadLength);
}

int32_t coap_SetCode(CoapMessage *m, uint32_t code) {
  // Codes above 255 are refused, as the cast to one byte would turn 256 into 0, the empty message.
  if (!m || code > 255) return 0;
  m->code = uint8_t(code);
  return 1;
}

}  // extern "C"
