/*
 * The modem's far end of the IP data path: the A2 behind the data
 * multiplexer's BAM pipes (this processor transmits on pipe 4 and receives
 * on pipe 5), its power side of the handshake over SMSM entry 1 (bit 0x2
 * the A2 is on, toggle 0x800 to acknowledge a vote change), and the rmnet
 * end of channel 0, whose links 1-4 go to the packet bridge (modem_net.h,
 * links 0-3), and channel 8, whose Ethernet frames go to the tether TAP.
 *
 * Power: it acknowledges every vote change of this processor, powers the
 * A2 on when voted or when it has frames to deliver and off when unvoted
 * (mode auto), and uses the pipes only after this processor acknowledged
 * the A2's power-on. At its first power-on it opens every channel it
 * serves (channel 0: command 1, options 0x42).
 *
 * Bounds: frames from this processor wait in a queue of kA2InFrames; when
 * it is full the model keeps the descriptor and the A2 takes it later.
 * Frames towards this processor wait in a queue of kA2OutFrames data
 * frames while it has no receive buffer posted; when that is full the
 * bridge's receiver refuses, and the unix backend stops reading its socket
 * (modem_a2_rx_room), so back-pressure reaches the writer.
 *
 * Threads: one host thread serves the A2 (busy for virtual time while it
 * has work it can do); the SMSM listener and the control calls only queue
 * and wake it. A data frame from this processor with nothing queued ahead
 * goes to the bridge on the thread that rang the doorbell, and a packet
 * from the bridge into a posted receive buffer on the link's thread; the
 * rest queue and wake it, in order. All calls may be made from any host
 * thread.
 */
#ifndef MODEM_MODEM_A2_H
#define MODEM_MODEM_A2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODEM_A2_MODE_AUTO 0
#define MODEM_A2_MODE_ON 1
#define MODEM_A2_MODE_OFF 2

int modem_a2_start(void);
void modem_a2_stop(void);

void modem_a2_set_mode(int mode);
/* The far end of channel 8 (the tethered host's Ethernet frames): a TAP
 * descriptor, or -1 for none (frames counted and dropped). Set before
 * modem_a2_start; the caller keeps the descriptor open for the run. */
void modem_a2_set_tether(int fd);
/* Withholds every acknowledgement of vote changes (1) or not (0). */
void modem_a2_set_noack(int on);
/* Delays each acknowledgement by ms (host time, busy meanwhile). */
void modem_a2_set_slow_ms(uint32_t ms);
/* How channel ch is opened by the A2 (at its first power-on, and now when
 * the pipes are usable): options and command 1, or 4 with keep. 0 or -1. */
int modem_a2_dmux_open(uint32_t ch, uint32_t opts, int keep);
int modem_a2_dmux_close(uint32_t ch);
/* Queues a raw frame towards this processor (tests of bad input). */
int modem_a2_inject(const uint8_t *frame, size_t len);
/* Room for another packet towards this processor on link (0-3). */
int modem_a2_rx_room(int link);

typedef struct modem_a2_stats {
  uint64_t frames_in, bytes_in;   /* from this processor */
  uint64_t frames_out, bytes_out; /* to this processor */
  uint64_t drops;                 /* refused: queue full, no service */
  uint64_t errors;                /* frames with a bad header or length */
  uint64_t votes;                 /* vote changes seen */
  uint64_t acks;                  /* acknowledgements sent */
  uint64_t power_ons, power_offs;
  uint64_t tether_in, tether_out; /* channel 8 frames from and to the TAP */
  uint64_t tether_drops;          /* channel 8 frames with no TAP or no room */
  uint32_t a2_on, usable, mode, out_queued;
} modem_a2_stats;
void modem_a2_stats_get(modem_a2_stats *out);
/* The channel's state as the A2 sees it: bit 0 the A2 opened it, bit 1
 * this processor opened it. */
uint32_t modem_a2_channel_state(uint32_t ch);

/* The last frames each way (dir 0 from this processor, 1 to it), oldest
 * first, each cut at 64 bytes: how many copied. */
#define MODEM_A2_CAPTURE 64u
#define MODEM_A2_CAPTURE_BYTES 64u
typedef struct modem_a2_frame {
  uint32_t size; /* whole frame */
  uint8_t bytes[MODEM_A2_CAPTURE_BYTES];
} modem_a2_frame;
uint32_t modem_a2_capture(uint32_t dir, modem_a2_frame *out, uint32_t max);

#ifdef __cplusplus
}
#endif
#endif
