/*
 * The USB channel of application modules: the SER3 port (0x0204) opened
 * straight on the serial adaptation layer, served as module requests
 * 0x10401 to 0x10419 (0x10401 open, 0x10402 read, 0x10403 write, 0x10404
 * ioctl; the others answer -1).
 *
 * Requests:
 * - open (): 0, -1 when the port cannot be opened (a later open tries
 *   again), -160001 when the channel is open already. There is no close:
 *   the channel stays open until reset.
 * - read (p0 address of a word holding the buffer's address, p1 size, low
 *   16 bits): 0 with the oldest received packet copied and gone; -160002
 *   with nothing received; -8 before open; -1 when the word or the buffer
 *   is not the caller's, the buffer is null, or the buffer is smaller than
 *   the packet (the packet stays for the next read). The result does not
 *   carry the length: a0, when not 0, is the address of a 32-bit word of
 *   the caller's where the packet's length goes.
 * - write (p0 buffer, p1 length, low 16 bits): 0 when sent as one
 *   transfer; -3 above 1,024 bytes or without a free item; -1 for a null
 *   buffer or one that is not the caller's; -8 before open.
 * - ioctl (p0 command, low 8 bits; p1 callback in the caller's code; a0
 *   word handed to the callback as its first word): command 0 sets the
 *   receive callback (called once per received packet), 1 the disconnect
 *   callback (called when the host disables the function, after the
 *   received packets are dropped). 0; -2 for another command or a callback
 *   outside the caller's code; -1 when no callback slot is left; -8 before
 *   open. A module's callbacks are forgotten when it is unloaded.
 *
 * Received packets with no receive callback set are dropped; at most
 * HSU_AL_PLIX_RX_LIMIT bytes wait unread, later packets are dropped.
 */
#ifndef HSU_AL_PLIX_APP_H
#define HSU_AL_PLIX_APP_H

#include <stdint.h>

#include "dsm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_PLIX_FIRST 0x10401u
#define HSU_AL_PLIX_OPEN 0x10401u
#define HSU_AL_PLIX_READ 0x10402u
#define HSU_AL_PLIX_WRITE 0x10403u
#define HSU_AL_PLIX_IOCTL 0x10404u
#define HSU_AL_PLIX_PORT 0x0204u
#define HSU_AL_PLIX_WRITE_MAX 1024u
#define HSU_AL_PLIX_RX_LIMIT 65536u
#define HSU_AL_PLIX_RX_CB_ID 0x186C3u
#define HSU_AL_PLIX_DISCONNECT_CB_ID 0x186C4u

enum {
  HSU_AL_PLIX_OK = 0,
  HSU_AL_PLIX_FAIL = -1,
  HSU_AL_PLIX_BAD_IOCTL = -2,
  HSU_AL_PLIX_NO_BUFFER = -3,
  HSU_AL_PLIX_NOT_OPEN = -8,
  HSU_AL_PLIX_ALREADY_OPEN = -160001,
  HSU_AL_PLIX_NO_DATA = -160002
};

/* Registers the request row; the serial I/O driver's start-up calls it. */
int hsu_al_plix_app_register(void);

int32_t plix_USB_Handler(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3);
int32_t plix_USB_Open(void);
int32_t plix_USB_Read(uintptr_t buffer_word, uint16_t size, uintptr_t length_word);
int32_t plix_USB_Write(uintptr_t buffer, uint16_t length);
/* handle: what a module callback's registration gave (a trampoline), or a
 * firmware function of the same form; 0 is refused. */
typedef void (*hsu_al_plix_cb_t)(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                                 uintptr_t w5, uintptr_t w6, uintptr_t w7);
int32_t plix_USB_Ioctl(uint32_t command, hsu_al_plix_cb_t handle, uintptr_t word);

void hsu_al_plix_app_rx_cb_func(dsm_item_type **chain);
void hsu_al_plix_dtr_event_cb(void);

/* Packets waiting (current and queued), for tests and `usb` commands. */
uint32_t hsu_al_plix_app_pending(void);

#ifdef __cplusplus
}
#endif
#endif
