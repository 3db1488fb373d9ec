/*
 * 27.010 basic-option frame codec: the frame check sequence, building one
 * frame into a caller's buffer, and a byte-at-a-time decoder for the
 * receiving side. No allocation and no locks: each decoder belongs to one
 * thread, its caller's.
 *
 * Frame: F9, address (DLCI x 4 + C/R x 2 + EA), control (P/F = 0x10),
 * length (one octet length x 2 + 1 below 128, else two octets with EA 0 in
 * the first), information, FCS, F9. The FCS covers address, control and
 * length and, for every frame but UIH, the information too.
 */
#ifndef MUX_CODEC_H
#define MUX_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MUX_FLAG 0xF9u
#define MUX_PF 0x10u
#define MUX_CTRL_SABM 0x2Fu
#define MUX_CTRL_UA 0x63u
#define MUX_CTRL_DM 0x0Fu
#define MUX_CTRL_DISC 0x43u
#define MUX_CTRL_UIH 0xEFu
#define MUX_CTRL_UI 0x03u
#define MUX_MAX_INFO 32767u
/* Flag, address, control, two length octets, FCS, flag. */
#define MUX_FRAME_OVERHEAD 7u

/* FCS of n octets: 0xFF less the reflected CRC-8 (x^8 + x^2 + x + 1) run
 * from 0xFF. */
uint8_t mux_fcs(const uint8_t *data, size_t n);
/* True when fcs is the right check octet of the n covered octets. */
int mux_fcs_ok(const uint8_t *covered, size_t n, uint8_t fcs);
/* Octets of the header the FCS covers for a frame whose control octet is
 * ctrl (P/F ignored): 0 = header only (UIH), 1 = header and information. */
int mux_fcs_covers_info(uint8_t ctrl);

/* Builds one frame into out (cap octets): ctrl is the control octet with
 * P/F already in it. Returns the frame's length, or 0 when the DLCI is over
 * 63, the information is over MUX_MAX_INFO or the frame does not fit. */
size_t mux_frame_encode(uint8_t *out, size_t cap, uint8_t dlci, int cr, uint8_t ctrl, const uint8_t *info,
                        size_t len);

/* ---- receiving ------------------------------------------------------------ */
/* Why a frame was dropped, indexing mux_decoder.drops. */
enum {
  MUX_DROP_FCS = 0,     /* bad check octet */
  MUX_DROP_LENGTH = 1,  /* information longer than the decoder's limit */
  MUX_DROP_ADDRESS = 2, /* address without its EA bit */
  MUX_DROP_CONTROL = 3, /* a control octet that names no frame type */
  MUX_DROP_FORM = 4,    /* no closing flag where the length put it */
  MUX_DROP_KINDS = 5
};

typedef struct mux_frame_view {
  uint8_t dlci;
  uint8_t cr;
  uint8_t pf;
  uint8_t ctrl; /* without P/F */
  const uint8_t *info;
  uint16_t len;
} mux_frame_view;

/* The decoder's buffer is the caller's (max_info + 4 octets at least: the
 * header and the information, not the FCS); max_info is the longest
 * information field taken and may be changed between feeds. */
typedef struct mux_decoder {
  uint8_t *buf;
  uint16_t max_info;
  /* 1 (the default): a closing flag also opens the next frame. 0: every
   * frame needs its own opening flag (the AT engine's multiplexer, whose
   * hosts send two). */
  uint8_t shared_flag;
  uint8_t stage;
  uint16_t at;
  uint16_t len;
  uint32_t frames;
  uint32_t drops[MUX_DROP_KINDS];
} mux_decoder;

void mux_decoder_init(mux_decoder *d, uint8_t *buf, uint16_t max_info);
/* Drops the frame under way (if any) and hunts for the next flag; the
 * counts stay. */
void mux_decoder_hunt(mux_decoder *d);
/* Feeds one octet; returns 1 with *out filled when it completed a good
 * frame (out->info points into the decoder's buffer until the next feed). */
int mux_decoder_feed(mux_decoder *d, uint8_t octet, mux_frame_view *out);
uint32_t mux_decoder_dropped(const mux_decoder *d);

#ifdef __cplusplus
}
#endif
#endif
