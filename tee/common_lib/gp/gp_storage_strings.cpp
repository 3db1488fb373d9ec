/*
 * Byte-string and 16-bit ("wide") string helpers of the library's C API.
 * Wide strings end with a 0 unit; sizes are in units unless named bytes.
 */
#include "farrow_gp_storage.h"
#include "farrow_internal.h"

// The return value is the full length of src, whatever was copied, so a result of size or more
// means the text was cut: "hello" into size 4 stores "hel" and a 0 and returns 5. A size of 0
// writes nothing.
size_t vesk_strlcpy(char *dst, const char *src, size_t size) {
  const size_t n = strlen(src);
  if (size) {
    const size_t k = n < size - 1 ? n : size - 1;
    memmove(dst, src, k);
    dst[k] = 0;
  }
  return n;
}

size_t vesk_strlcat(char *dst, const char *src, size_t size) {
  const size_t d = strnlen(dst, size);
  // With no 0 among the first size bytes there is no end to append at, so dst stays as it is.
  if (d == size) return d + strlen(src);
  return d + vesk_strlcpy(dst + d, src, size - d);
}

// Folds ASCII letters alone, whatever the locale; the result is the difference of the first
// unequal folded bytes.
int vesk_strnicmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x - y;
    if (x == 0) break;
  }
  return 0;
}

size_t vesk_wstrlen(const uint16_t *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

size_t vesk_wstrlcpy(uint16_t *dst, const uint16_t *src, size_t size) {
  const size_t n = vesk_wstrlen(src);
  if (size) {
    const size_t k = n < size - 1 ? n : size - 1;
    memmove(dst, src, k * sizeof *dst);
    dst[k] = 0;
  }
  return n;
}

size_t vesk_wstrlcat(uint16_t *dst, const uint16_t *src, size_t size) {
  const size_t d = vesk_wstrlen(dst);
  // Unlike the byte version, the length of dst is taken without a bound, so dst must already end
  // with a 0 unit.
  if (size > d + 1) return d + vesk_wstrlcpy(dst + d, src, size - d);
  return d + vesk_wstrlen(src);
}

uint16_t *vesk_strtowstr(const char *src, uint16_t *dst, size_t dst_bytes) {
  if (!src || !dst) return nullptr;
  if (dst_bytes < 2) return dst;
  size_t n = strlen(src);
  // One unit is kept for the end: 7 bytes hold 3 units, so at most 2 characters are converted.
  if (n > dst_bytes / 2 - 1) n = dst_bytes / 2 - 1;
  /* From the end backwards: the units may overlay the bytes they come from. */
  dst[n] = 0;
  for (size_t i = n; i-- > 0;) dst[i] = (unsigned char)src[i];
  return dst;
}

char *vesk_wstrtostr(const uint16_t *src, char *dst, size_t dst_bytes) {
  if (!src || !dst) return nullptr;
  if (dst_bytes < 1) return dst;
  size_t i = 0;
  // Only the low byte of a unit survives: 0x0141 becomes 0x41.
  for (; i < dst_bytes - 1 && src[i]; i++) dst[i] = (char)(src[i] & 0xFF);
  dst[i] = 0;
  return dst;
}

uint16_t *vesk_wstrchr(const uint16_t *s, uint16_t c) {
  if (!s) return nullptr;
  for (;; s++) {
    // The match is tested before the end, so searching for 0 finds the terminator.
    if (*s == c) return const_cast<uint16_t *>(s);
    if (!*s) return nullptr;
  }
}

int vesk_wstrcmp(const uint16_t *a, const uint16_t *b) {
  if (!a || !b) return 0;
  while (*a && *a == *b) a++, b++;
  return (int)*a - (int)*b;
}
