/*
 * Text utilities the AT commands share: whether a string parameter is
 * quoted, its copy without the quotes with backslash-hexadecimal escapes
 * decoded under an escape mode, and bytes as upper-case hexadecimal. They
 * allocate nothing and keep no state.
 *
 * Escape modes (the two digits after a backslash; the second is always a
 * hexadecimal digit): 0, 3 and 4 take bytes 0x00..0x7F; 1 takes
 * 0x20..0x7E and 0xA0..0xFF; any other mode takes every byte. Mode 3 also
 * knows the introducer "\1b" (0x1B) and writes a decoded 0x00 as 0xFF.
 *
 * Decision: the destination of utils_unquote_string must hold the source's
 * length plus one; decoding only shortens the text.
 */
#ifndef UTILS_TEXT_H
#define UTILS_TEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t utils_count_char(const char *text, char c);
/* dflt for no text or one without a double quote; 1 when the text holds
 * exactly two, first and last; else 0. */
int utils_is_quoted_string(const char *text, int dflt);
uint8_t utils_hex_char_value(char c);
int utils_is_valid_escape(char first, char second, int mode);
/* Bytes the escape at text yields (0, 1 or 2), written to out when given. */
int utils_decode_escape(const char *text, uint8_t *out, int decode, int mode);
/* dest, or null when the source is refused. */
char *utils_unquote_string(char *dest, const char *src, int decode, int mode);
/* 2 * count characters, no terminator; 1, or 0 for a missing argument. */
int utils_bin_to_hex(const uint8_t *bytes, uint16_t count, char *dest);

#ifdef __cplusplus
}
#endif
#endif
