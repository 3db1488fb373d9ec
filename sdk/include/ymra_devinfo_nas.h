/*
 * The device-information service's network items and requests, beside
 * ymra_devinfo_api.h (which includes this header): the records of the
 * network requests 12, 23 to 36 and of the indications items 61, 67 and
 * 72, and the ids of the network items.
 *
 * Selection preferences are word-list items (Get gives up to eight words
 * and their count, a 64-bit value high word first; Set takes the words):
 *   40 preference word (1 word; Set sign-extends it)
 *   41, 42 64-bit masks A and B (2 words; Set takes 1 word as the low half)
 *   43 preference value (16 bits)
 *   44 selection record (up to 5 words; Set takes 1 to 5)
 *   45, 46 (Set only) preference field A to 4 or 3, its companion to 0
 *   63 (Set only) the feature: {0} off, or {1, p1, p2} on with two 16-bit
 *      parameters
 *   64 the combination code of fields A and B: 0 (1,2), 1 (2,1), 2 (2,2);
 *      Get may also give 3 (1,1)
 *   74, 75 256-bit band masks (8 words: four masks, each high word first)
 * Other network items: 8 the time-zone offset in minutes, 18 and 19 the
 * cell-location words, 21 the serving physical cell, 23 the serving
 * channel, 62 the scan summary (a 52-byte buffer named at the record's
 * offset 8), 73 the timer value (5000 when the modem gives none; Set
 * takes one word), 78 a 16-bit value.
 */
#ifndef YMRA_DEVINFO_NAS_H
#define YMRA_DEVINFO_NAS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DEVINFO_TIME_ZONE = 8,
  DEVINFO_RCCS = 18,
  DEVINFO_EMMS = 19,
  DEVINFO_SERVING_PCI = 21,
  DEVINFO_SIGNAL_QUALITY_READ = 22,
  DEVINFO_SERVING_CHANNEL = 23,
  DEVINFO_SEL_PREF_WORD = 40,
  DEVINFO_SEL_MASK_A = 41,
  DEVINFO_SEL_MASK_B = 42,
  DEVINFO_SEL_PREF_VALUE = 43,
  DEVINFO_SEL_RECORD = 44,
  DEVINFO_SEL_FIELD_A4 = 45,
  DEVINFO_SEL_FIELD_A3 = 46,
  DEVINFO_EDRX = 61,
  DEVINFO_SCAN_SUMMARY = 62,
  DEVINFO_SEL_FEATURE = 63,
  DEVINFO_SEL_CODE = 64,
  DEVINFO_CELL_MODE = 67,
  DEVINFO_NAS_VALUE = 72,
  DEVINFO_NAS_TIMER = 73,
  DEVINFO_BAND_MASK_A = 74,
  DEVINFO_BAND_MASK_B = 75,
  DEVINFO_LTE_SNR = 77,
  DEVINFO_NAS_VALUE16 = 78,
};

/* Item 62's buffer: the count, then up to eight networks with code 0 (GSM),
 * 7 (LTE mode 2) or 9 (LTE mode 3). */
#define DEVINFO_SCAN_SUMMARY_MAX 8u
typedef struct devinfo_scan_summary {
  uint32_t count;
  struct {
    uint16_t mcc;
    uint16_t mnc;
    uint8_t code;
    uint8_t reserved;
  } net[DEVINFO_SCAN_SUMMARY_MAX];
} devinfo_scan_summary; /* 52 bytes */

/* Item 67 (indication) and request 12's answer: mode 1 (LTE mode 3), 2
 * (LTE mode 2) or 3 (GSM), 0 for another. Request 12's input is that
 * selector as one byte; another selector is refused unsent (-1). */
typedef struct devinfo_cell_mode {
  uint8_t mode;
  uint8_t level;
  uint16_t value;
  uint8_t extra[2];
} devinfo_cell_mode; /* 6 bytes */

/* Request 23's 40-byte status record. */
typedef struct devinfo_nas_pair {
  uint8_t b;
  uint8_t reserved[3];
  uint32_t w;
} devinfo_nas_pair;
typedef struct devinfo_nas_status {
  uint8_t b[3];
  uint8_t reserved;
  uint32_t w;
  devinfo_nas_pair pairs[4];
} devinfo_nas_status; /* 40 bytes */

/* Request 27's 10-byte record. */
typedef struct devinfo_nas_record10 {
  uint8_t b[3];
  uint8_t reserved;
  uint8_t w[4]; /* a word, low byte first */
  uint8_t tail[2];
} devinfo_nas_record10;

/* Request 33's mode record (input: the selector byte of request 12). */
typedef struct devinfo_nas_mode_record {
  uint8_t mode;
  uint8_t reserved[3];
  devinfo_nas_pair pairs[3];
  uint8_t tail[2];
  uint8_t reserved2[2];
} devinfo_nas_mode_record;

/* The setting blocks of requests 24 and 28 (8 bytes), 26 (204), 30 (212)
 * and 32 (6), sent as they are; request 25 has none. Requests 31 answers
 * six bytes. Requests 24, 25, 27, 28, 31 and 32 are refused with -15
 * unless the operating mode (item 60) reads 1 or cannot be read. */
#define DEVINFO_NAS_BLOCK24_BYTES 8u
#define DEVINFO_NAS_BLOCK26_BYTES 204u
#define DEVINFO_NAS_BLOCK28_BYTES 8u
#define DEVINFO_NAS_BLOCK30_BYTES 212u
#define DEVINFO_NAS_BLOCK32_BYTES 6u
#define DEVINFO_NAS_RECORD31_BYTES 6u

/* Request 35: signal reporting. Each entry names a measurement kind 1 to 4
 * and its form: 2 a threshold list (count in value, at most 32), 1 a delta
 * (the low 16 bits of value); entries of other kinds are ignored. */
#define DEVINFO_SIG_THRESHOLDS_MAX 32u
#define DEVINFO_SIG_ENTRIES_MAX 16u
typedef struct devinfo_sig_report_entry {
  uint8_t kind;
  uint8_t form;
  uint8_t reserved[2];
  uint32_t value;
  int16_t thresholds[DEVINFO_SIG_THRESHOLDS_MAX];
} devinfo_sig_report_entry; /* 72 bytes */
typedef struct devinfo_sig_report_in {
  uint32_t count;
  const devinfo_sig_report_entry *entries;
} devinfo_sig_report_in;

/* Request 36: the neighbour cells of the serving technology (input: a
 * technology byte, 8 asks for WCDMA's cells while WCDMA serves). */
#define DEVINFO_CELL_LIST_CELLS 8u
#define DEVINFO_CELL_LISTS_MAX 4u
typedef struct devinfo_cell_list {
  uint16_t channel;
  uint16_t count;
  uint16_t cell[DEVINFO_CELL_LIST_CELLS];
  uint16_t value[DEVINFO_CELL_LIST_CELLS];
} devinfo_cell_list; /* 36 bytes */
typedef struct devinfo_cell_lists {
  uint16_t count;
  devinfo_cell_list list[DEVINFO_CELL_LISTS_MAX];
} devinfo_cell_lists;

#ifdef __cplusplus
}
#endif
#endif
