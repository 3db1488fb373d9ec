/*
 * Watermark queues: packet queues of memory items on a backing q_type.
 *
 * A watermark queue counts the bytes it holds, drops packets beyond a byte
 * limit and a packet limit, and calls its owner's functions when the byte
 * count crosses the low and high marks, becomes empty or non-empty, and on
 * every accepted enqueue. Marks and callbacks are plain fields the owner
 * sets after dsm_queue_init; a null callback is skipped.
 *
 * Ownership: an enqueue always takes the packet from the caller (it is
 * queued, or dropped and freed) and clears the caller's pointer; whoever
 * dequeues a packet owns it and frees it or passes it on. The backing queue
 * lives in memory the owner provides.
 *
 * Lock order: the watermark lock is held for the whole of an enqueue,
 * dequeue, mark change or destruction, callbacks included; the backing
 * queue's own mutex is taken inside it, never the other way round. So
 * callbacks run in the caller's task with the lock held and must not
 * operate on the same watermark queue.
 */
#ifndef DSM_QUEUE_H
#define DSM_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#include "dsm.h"
#include "queue.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSM_WM_COOKIE 0x0FF51DE5u
#define DSM_WM_NO_PACKET_LIMIT 0xFFFFFFFFu

struct dsm_watermark_type;
typedef void (*wm_cb_type)(struct dsm_watermark_type *wm, void *data);
typedef void (*wm_drop_cb_type)(struct dsm_watermark_type *wm, dsm_item_type *packet);

/* Callback and lock words are pointer-sized here (words on the chip). */
typedef struct dsm_watermark_type {
  uint32_t low_mark;        /* bytes */
  uint32_t high_mark;       /* bytes */
  uint32_t limit_bytes;     /* do-not-exceed byte count; not 0 when enqueueing */
  uint32_t limit_packets;   /* DSM_WM_NO_PACKET_LIMIT after initialisation */
  uint32_t byte_count;      /* bytes queued */
  uint32_t peak_byte_count;
  uint64_t total_bytes;     /* bytes ever accepted */
  uint32_t dropped_packets;           /* at the byte limit */
  uint32_t dropped_packets_by_count;  /* at the packet limit */
  uint32_t dropped_bytes;
  uint32_t dropped_bytes_by_count;
  wm_cb_type each_enqueue_cb;
  void *each_enqueue_data;
  wm_cb_type low_cb;        /* byte count fell below low_mark */
  void *low_data;
  wm_cb_type gone_empty_cb; /* byte count became 0 */
  void *gone_empty_data;
  wm_cb_type non_empty_cb;  /* byte count left 0 */
  void *non_empty_data;
  wm_cb_type high_cb;       /* byte count rose above high_mark */
  void *high_data;
  wm_drop_cb_type drop_cb;  /* called before a packet is dropped */
  q_type *backing_queue;
  uint8_t lock_owned;       /* an initialisation of this record created the lock */
  zelt_mutex_t *lock;       /* from the default heap */
  uint32_t cookie;          /* DSM_WM_COOKIE while initialised */
  uint32_t reserved[3];
} dsm_watermark_type;

void dsm_queue_init(dsm_watermark_type *wm, uint32_t limit_bytes, q_type *backing);
void dsm_enqueue(dsm_watermark_type *wm, dsm_item_type **packet, const char *file,
                 uint32_t line);
void dsm_enqueue_item(dsm_watermark_type *wm, dsm_item_type **item, const char *file,
                      uint32_t line);
dsm_item_type *dsm_dequeue(dsm_watermark_type *wm, const char *file, uint32_t line);
void dsm_empty_queue(dsm_watermark_type *wm, const char *file, uint32_t line);
bool dsm_is_wm_empty(dsm_watermark_type *wm);
void dsm_set_low_wm(dsm_watermark_type *wm, uint32_t bytes);
void dsm_set_hi_wm(dsm_watermark_type *wm, uint32_t bytes);
void dsm_set_limit(dsm_watermark_type *wm, uint32_t bytes);
void dsm_queue_destroy(dsm_watermark_type *wm, const char *file, uint32_t line);

#define DSM_ENQUEUE(wm, pp) dsm_enqueue((wm), (pp), DSM_FILE_BASE, __LINE__)
#define DSM_ENQUEUE_ITEM(wm, ip) dsm_enqueue_item((wm), (ip), DSM_FILE_BASE, __LINE__)
#define DSM_DEQUEUE(wm) dsm_dequeue((wm), DSM_FILE_BASE, __LINE__)
#define DSM_EMPTY_QUEUE(wm) dsm_empty_queue((wm), DSM_FILE_BASE, __LINE__)
#define DSM_QUEUE_DESTROY(wm) dsm_queue_destroy((wm), DSM_FILE_BASE, __LINE__)

#ifdef __cplusplus
}
#endif
#endif
