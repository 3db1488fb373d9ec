/*
 * Call routines of driver operations, one per operation, and the small
 * register and bus-buffer routines the drivers share.
 *
 * Local and remote handles: a handle word with bit 0 clear is the address
 * of a DalDeviceHandle; with bit 0 set, the word with bit 0 cleared is the
 * address of a proxy record of the same shape whose table forwards: slot 10
 * forwards an operation given by its number with two value arguments, slot
 * 11 one whose second argument is where the operation stores its result.
 * Each routine is one test and one indirect call; nothing is checked (a
 * null handle or table is the caller's fault) and the called operation's
 * result comes back unchanged.
 */
#ifndef DAL_CALLS_H
#define DAL_CALLS_H

#include <stdint.h>

#include "DALDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_REMOTE_BIT 0x1u
#define DAL_PROXY_SLOT_FORWARD 10u        /* (op, proxy, a, b) */
#define DAL_PROXY_SLOT_FORWARD_RESULT 11u /* (op, proxy, a, result address) */

/* Operations that always call the handle's own table. */
int32_t dal_device_op10(uintptr_t h, uintptr_t a);             /* op 10 (h, a) */
int32_t dal_device_op9(uintptr_t h, uintptr_t a);              /* op 9 (h, a, 0) */
int32_t dal_device_op9_2(uintptr_t h, uintptr_t a, uintptr_t b); /* op 9 (h, a, b) */

/* Operations that also take a remote handle. */
int32_t dal_call_op4(uintptr_t h, uintptr_t a);                /* bit 0 cleared, never forwarded */
int32_t dal_call_op9_plain(uintptr_t h, uintptr_t a, uintptr_t b); /* the handle as given */
int32_t dal_call_op9(uintptr_t h, uintptr_t a, uintptr_t b);
int32_t dal_call_op16(uintptr_t h, uintptr_t a, uint32_t *result);
int32_t dal_call_op17(uintptr_t h, uintptr_t a, uintptr_t b);
int32_t dal_call_op27(uintptr_t h, uintptr_t a, uintptr_t b);

/* The larger of two signed words (the sleep code's resource aggregation). */
int32_t dal_max_i32(int32_t a, int32_t b);

/* ---- registers -------------------------------------------------------------- */
/* USB controller cores: a table of cores whose register bases the routines
 * use (the USB driver registers its table; a core is named by its index). */
typedef struct usb_core_entry {
  uint32_t id;
  uint32_t base; /* physical base of the core's registers */
  uint32_t reserved[3];
} usb_core_entry;
void usb_core_table_set(const usb_core_entry *cores, uint32_t count);
/* Read-modify-write with interrupts masked; the posture before is kept and
 * restored (interrupts come back only if they were enabled). A core index
 * outside the table does nothing (reads give 0). */
void usb_core_reg_set_bits(uint32_t core, uint32_t offset, uint32_t bits);
void usb_core_reg_clear_bits(uint32_t core, uint32_t offset, uint32_t bits);
uint32_t usb_core_reg_read(uint32_t core, uint32_t offset, uint32_t mask);

/* register = (register & reg_mask & ~field_mask) | ((value << shift) &
 * field_mask); the names are labels only. Bits outside the register mask
 * are cleared by every field write. */
void hw_reg_field_write(uint32_t base, const char *reg_name, const char *field_name, uint32_t value,
                        uint32_t offset, uint32_t reg_mask, uint32_t field_mask, uint32_t shift);

/* ---- transfer buffer iterators ------------------------------------------------- */
typedef struct xfer_addr_pair {
  uintptr_t virt;
  uintptr_t phys;
} xfer_addr_pair;
typedef struct xfer_buf_desc {
  const xfer_addr_pair *addr;
  uint32_t length;
} xfer_buf_desc;

/* Results of the iterator operations. */
#define XFER_TX_FULL 0u    /* a byte, or a full word */
#define XFER_TX_PART 1u    /* a word of 2 or 3 bytes */
#define XFER_TX_NONE 2u
#define XFER_RX_FULL 4u
#define XFER_RX_PART 5u
#define XFER_RX_NONE 6u
#define XFER_LOADED 8u     /* a buffer loaded, or an address reported */
#define XFER_NO_MORE 10u   /* no further descriptor, or no address */

struct xfer_iter;
/* The twelve operations, in the order the bus engine driver installs them. */
typedef struct xfer_iter_ops {
  uint32_t (*get_tx_word)(struct xfer_iter *it, uint32_t *word);
  uint32_t (*put_rx_word)(struct xfer_iter *it, uint32_t word);
  uint32_t (*get_tx_byte)(struct xfer_iter *it, uint8_t *byte);
  uint32_t (*put_rx_byte)(struct xfer_iter *it, uint8_t byte);
  uint32_t (*rx_virt)(struct xfer_iter *it, uintptr_t *out);
  uint32_t (*rx_phys)(struct xfer_iter *it, uintptr_t *out);
  uint32_t (*rx_left)(struct xfer_iter *it);
  uint32_t (*next_rx)(struct xfer_iter *it);
  uint32_t (*tx_virt)(struct xfer_iter *it, uintptr_t *out);
  uint32_t (*tx_phys)(struct xfer_iter *it, uintptr_t *out);
  uint32_t (*next_tx)(struct xfer_iter *it);
  uint32_t (*tx_left)(struct xfer_iter *it);
} xfer_iter_ops;

typedef struct xfer_side {
  const xfer_buf_desc *list; /* the side's descriptors */
  uint32_t next;             /* index of the next descriptor to load */
  uint32_t count;
  uintptr_t virt, phys;      /* the current buffer's addresses (0: none) */
  uint32_t left;             /* bytes left in the current buffer */
} xfer_side;

typedef struct xfer_iter {
  uint32_t in_use;
  xfer_side rx, tx;
  xfer_iter_ops ops;
} xfer_iter;

/* Sets an iterator up over the receive and send descriptor arrays (either
 * may be null with a count of 0); a side's first buffer is loaded by its
 * first byte or word, or by its next-buffer operation. A word operation
 * that finds fewer than 4 bytes takes what there is, crossing into the next
 * buffers, and answers a part word for 1 to 3 bytes (an odd last byte is
 * not lost). */
void xfer_iter_init(xfer_iter *it, const xfer_buf_desc *rx, uint32_t rx_count, const xfer_buf_desc *tx,
                    uint32_t tx_count);

#ifdef __cplusplus
}
#endif
#endif
