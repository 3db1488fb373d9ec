/*
 * Turns one record of a named log into a line of text, on the processor
 * that wrote it: the addresses in real-time printf records (the format,
 * string arguments) are read directly. The formatter never writes beyond
 * its output; running out of room ends the record with "<...>".
 */
#ifndef ULOGPARSERS_H
#define ULOGPARSERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The cursor over one record (a record that wrapped around the ring end is
 * given in two pieces; a value never straddles them). */
typedef struct ulog_parse_ctx {
  const uint8_t *part1;
  const uint8_t *part2;
  uint32_t part1_left;
  uint32_t part2_left;
  char *out;
  uint32_t out_left;
  uint32_t out_pos;
  uint8_t multipart_mode; /* 1: "%m" expands the contained records */
} ulog_parse_ctx;

/* The record's consumed size (its length rounded up to 4) in *consumed;
 * for a length of 5 to 1024 the record as text (time stamp, text, newline)
 * and 0; otherwise an empty text and -1. */
int ULogParsers_FormatMessage(const uint8_t *record, char *out, uint32_t out_size, uint32_t *consumed);
/* One record at the cursor; outer: the enclosing multipart's cursor or
 * null at top level. 0, or -1 for fewer than 5 bytes or no room for the
 * time stamp. */
int ULogParsers_FormatRecord(ulog_parse_ctx *ctx, ulog_parse_ctx *outer);

#ifdef __cplusplus
}
#endif
#endif
