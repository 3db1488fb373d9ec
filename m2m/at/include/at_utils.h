/*
 * AT parameter checks and conversions that feature modules call on the
 * parameter texts of their commands (ymra_atp_get_input_data gives them as
 * typed, quotes kept). None of them allocates; the in-place ones change the
 * caller's text. A null text is refused by every check (false, or the
 * stated error) and never dereferenced.
 *
 * Decisions:
 *  - at_utils_strip_quotes removes a pair only when the text both begins
 *    and ends with a double quote; anything else is left as it is.
 *  - at_utils_all_digits accepts decimal digits, '+' and '-' (the check a
 *    signed parameter passes before strToL), at_utils_is_number digits only.
 *  - strToL takes one sign, first; a sign elsewhere is a bad character (-4).
 */
#ifndef AT_UTILS_H
#define AT_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of strToUL / strToL. */
#define AT_STR_OK 0
#define AT_STR_OVERFLOW (-1)
#define AT_STR_EMPTY (-2)
#define AT_STR_NULL (-3)
#define AT_STR_BAD_CHAR (-4)

/* Decimal text of "0123456789" only -> out; the results above. */
int strToUL(const char *text, uint32_t *out);
/* As strToUL with one leading '+' or '-'; the range of a signed 32-bit value. */
int strToL(const char *text, int32_t *out);

int at_utils_not_empty(const char *text);
/* One decimal digit, or an empty text. */
int at_utils_digit_or_empty(const char *text);
/* A non-empty text of decimal digits only. */
int at_utils_is_number(const char *text);
/* A non-empty text of decimal digits, '+' and '-'. */
int at_utils_all_digits(const char *text);
/* A non-empty text of hexadecimal digits only. */
int at_utils_all_hex(const char *text);
/* 1 when the text starts with "0x"/"0X"; *rest then points behind it, or is
 * null when nothing follows. 0 otherwise or for a null argument. */
int at_utils_hex_prefix(const char *text, const char **rest);
size_t at_utils_strlen(const char *text);
/* Length not counting double-quote characters. */
size_t at_utils_len_without_quotes(const char *text);
/* Removes leading '0's in place, keeping at least one character. */
char *at_utils_strip_leading_zeros(char *text);
char *at_utils_strip_quotes(char *text);
/* 1 for a text enclosed in double quotes or one without any double quote. */
int at_utils_is_quoted(const char *text);
/* Kind 1: a number (at_utils_is_number). Other kinds: a string; the quoting
 * check, quotes removed in place, then at most max_len characters. */
#define AT_PARAM_KIND_NUMBER 1
int at_utils_check_param(char *text, int kind, size_t max_len);
/* Copies a parameter that passes at_utils_is_quoted without its quotes into
 * dest (room for dest_size bytes with the NUL); escape_mode 10 decodes the
 * backslash escapes \\ \" \r \n \t and \xHH, 0 copies them as they stand.
 * 1 on success, 0 when refused or when it does not fit. */
int at_utils_copy_quoted(const char *text, char *dest, size_t dest_size, int escape_mode);
/* Parameter with no double quote, or exactly one pair at its start and
 * end, copied without them (dest_size with the NUL): dest, or null when
 * refused or when it does not fit. */
char *at_utils_copy_unquoted(const char *text, char *dest, size_t dest_size);
/* As at_utils_copy_unquoted: 1, or 0 refused. */
int at_param_unquote(const char *text, char *dest, size_t dest_size);

int at_utils_str_to_u8(const char *text, uint8_t *out);
int at_utils_str_to_u32(const char *text, uint32_t *out);
unsigned long at_utils_strtoul(const char *text, char **end, int base);
/* Leading blanks, an optional '-', digits up to the first non-digit. */
int32_t at_utils_atoi(const char *text);
/* 0..15, or -1 for a character that is not a hexadecimal digit. */
int at_utils_hex_nibble(char c);
/* Pairs of hexadecimal characters, high digit first, into out (room for
 * out_size bytes): the count written, or -1 for an odd length, a bad digit
 * or too little room. */
int32_t at_utils_hex_to_bytes(const char *text, uint8_t *out, size_t out_size);
/* Bytes as upper-case hexadecimal text with a NUL (out_size >= 2*n + 1). */
int32_t at_utils_bytes_to_hex(const uint8_t *bytes, size_t n, char *out, size_t out_size);
/* Appends at most n characters of src to dest and terminates dest. */
char *at_utils_strncat(char *dest, const char *src, size_t n);
/* Copies at most n characters of src, stopping after its NUL, without
 * padding (n characters with no NUL among them leave dest unterminated);
 * dest, or null for a null argument. */
char *at_utils_strncpy(char *dest, const char *src, size_t n);

/* Reads the rest of the line at *pos as at most AT_PARSE_VALUES_MAX signed
 * decimal integers separated by blanks, tabs and CRs into values, logs
 * "No. of items found : %d", moves *pos past the line (and its LF) and
 * returns the count. A field that is not an integer ends the reading. */
#define AT_PARSE_VALUES_MAX 8
int parse_values(const char **pos, double values[AT_PARSE_VALUES_MAX]);

#ifdef __cplusplus
}
#endif
#endif
