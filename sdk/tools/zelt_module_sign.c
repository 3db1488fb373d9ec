/*
 * zelt_module_sign KEYFILE IMAGE.bin OUT.elf
 *
 * Wraps a flat module image (the preamble first) into a signed ELF module
 * image, 32-bit layout:
 *   0    ELF header (52 bytes), program headers right behind it
 *   52   program header 0: the hash segment (flags bits 24..26 = 2), 32 bytes
 *   84   program header 1: the loadable segment, the flat image
 *   116  the hash segment: HMAC-SHA-256 under the module key over bytes
 *        0..115 (header and program headers) followed by the flat image
 *   256  the flat image
 * The module manager loads the loadable segment and has the secure world
 * check the hash segment against it before the module may start.
 *
 * KEYFILE: 64 hexadecimal digits (32 bytes); lines starting with '#' are
 * comments. Exit status 0, or 1 with a message on a bad argument or file.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds the signed file in memory order: the key text is read and parsed, the image is read and
   checked, the headers are filled in, and the MAC is computed over both. Only then is the output
   opened and written, the 256-byte head first and the image after it. The SHA-256 code works as a
   stream, which lets hmac cover headers and image without joining them in one buffer. */
#define KEY_BYTES 32
#define MAC_BYTES 32
#define ELF_HEADER 52
#define PH_BYTES 32
#define PH_COUNT 2
#define HASH_OFFSET (ELF_HEADER + PH_COUNT * PH_BYTES)
/* The MAC ends at 116 + 32 = 148; the image starts at 256, a multiple of the 64-byte alignment its
   program header states. */
#define IMAGE_OFFSET 256
#define PT_NULL 0
#define PT_LOAD 1
#define HASH_SEGMENT_FLAGS (2u << 24)
#define LOAD_SEGMENT_FLAGS 7u
#define MACHINE_X86_64 62
#define MAX_IMAGE (16u << 20)

/* ---- SHA-256 and HMAC ---- */
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Running hash state: fill is below 64 between calls, and bytes counts all input so far, padding
   included. */
typedef struct {
  uint32_t h[8];
  uint8_t buf[64];
  size_t fill;
  uint64_t bytes;
} sha256;

/* n must be 1 to 31, since a shift by 32 is undefined. */
static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha_init(sha256 *s) {
  static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, h0, sizeof h0);
  s->fill = 0;
  s->bytes = 0;
}

static void sha_block(sha256 *s, const uint8_t *p) {
  uint32_t w[64], v[8];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; i++)
    w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
           (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
  memcpy(v, s->h, sizeof v);
  for (int i = 0; i < 64; i++) {
    const uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                        K[i] + w[i];
    const uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    /* Shifts the eight working words up by one, so v[4] now holds the old v[3], to which t1 is
       added. Both t1 and t2 must be computed before this, from the unshifted words. */
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; i++) s->h[i] += v[i];
}

static void sha_update(sha256 *s, const uint8_t *p, size_t n) {
  s->bytes += n;
  while (n) {
    /* Takes what fits in the block: with fill 60 and 10 bytes to add, 4 complete and hash the
       block and 6 start the next one. */
    size_t take = 64 - s->fill < n ? 64 - s->fill : n;
    memcpy(s->buf + s->fill, p, take);
    s->fill += take;
    p += take;
    n -= take;
    if (s->fill == 64) {
      sha_block(s, s->buf);
      s->fill = 0;
    }
  }
}

static void sha_final(sha256 *s, uint8_t out[32]) {
  /* Taken before padding, because sha_update adds the padding bytes to the count as well. */
  const uint64_t bits = s->bytes * 8;
  const uint8_t pad = 0x80, zero = 0;
  uint8_t len[8];
  /* Padding runs until 56 bytes are filled, leaving room for the 8-byte length that completes the
     last block. A 60-byte message has 61 after the 0x80 byte, so zeros finish that block and 56
     more open another. */
  sha_update(s, &pad, 1);
  while (s->fill != 56) sha_update(s, &zero, 1);
  for (int i = 0; i < 8; i++) len[i] = (uint8_t)(bits >> (56 - 8 * i));
  sha_update(s, len, 8);
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = (uint8_t)(s->h[i] >> (24 - 8 * j));
}

/* Authenticates a followed by b as one message. The key is shorter than the 64-byte hash block, so
   it is zero-padded and not hashed first. */
static void hmac(const uint8_t key[KEY_BYTES], const uint8_t *a, size_t an, const uint8_t *b, size_t bn,
                 uint8_t mac[32]) {
  uint8_t ipad[64] = {0}, opad[64] = {0}, inner[32];
  sha256 s;
  memcpy(ipad, key, KEY_BYTES);
  memcpy(opad, key, KEY_BYTES);
  for (int i = 0; i < 64; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  sha_init(&s);
  sha_update(&s, ipad, 64);
  sha_update(&s, a, an);
  sha_update(&s, b, bn);
  sha_final(&s, inner);
  sha_init(&s);
  sha_update(&s, opad, 64);
  sha_update(&s, inner, 32);
  sha_final(&s, mac);
}

/* ---- files ---- */
static uint8_t *slurp(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  uint8_t *data = NULL;
  size_t n = 0, cap = 0;
  for (;;) {
    if (n == cap) {
      cap = cap ? cap * 2 : 4096;
      if (cap > MAX_IMAGE + 1) break;
      uint8_t *grown = realloc(data, cap);
      if (!grown) break;
      data = grown;
    }
    const size_t got = fread(data + n, 1, cap - n, f);
    /* fread gives 0 both at the end of the file and on an error; ferror tells them apart below. */
    if (!got) break;
    n += got;
  }
  const int bad = ferror(f) || n > MAX_IMAGE;
  fclose(f);
  if (bad) {
    free(data);
    return NULL;
  }
  *len = n;
  return data ? data : calloc(1, 1);
}

static int hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Digits may be spread over lines and separated by blanks; high holds the first digit of a pair,
   so 3 then f gives 0x3f. The text has no terminator, so len bounds the scan. */
static int parse_key(const uint8_t *text, size_t len, uint8_t key[KEY_BYTES]) {
  size_t n = 0;
  int high = -1, comment = 0, line_start = 1;
  for (size_t i = 0; i < len; i++) {
    const int c = text[i];
    if (c == '\n') {
      comment = 0;
      line_start = 1;
      continue;
    }
    /* Only a '#' in the first column opens a comment; after a blank or a digit it fails as a bad
       digit. */
    if (line_start && c == '#') comment = 1;
    line_start = 0;
    if (comment || c == ' ' || c == '\t' || c == '\r') continue;
    const int d = hex(c);
    /* The count test refuses a 65th digit before it could be stored past the key. */
    if (d < 0 || n == KEY_BYTES) return -1;
    if (high < 0) {
      high = d;
    } else {
      key[n++] = (uint8_t)(high << 4 | d);
      high = -1;
    }
  }
  return n == KEY_BYTES && high < 0 ? 0 : -1;
}

/* Stores the low 16 bits, low byte first, on any host: 0x1234 becomes 34 12. wr32 relies on the
   upper bits being dropped here. */
static void wr16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void wr32(uint8_t *p, uint32_t v) {
  wr16(p, v);
  wr16(p + 2, v >> 16);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: zelt_module_sign KEYFILE IMAGE.bin OUT.elf\n");
    return 1;
  }
  size_t key_len = 0, image_len = 0;
  uint8_t key[KEY_BYTES];
  uint8_t *key_text = slurp(argv[1], &key_len);
  if (!key_text || parse_key(key_text, key_len, key) != 0) {
    fprintf(stderr, "zelt_module_sign: %s: not a key file (64 hexadecimal digits)\n", argv[1]);
    return 1;
  }
  free(key_text);
  uint8_t *image = slurp(argv[2], &image_len);
  /* The length test comes first, so a short file is never indexed past its end. */
  if (!image || image_len < 128 || image[0] != 'U' || image[1] != 'D' || image[2] != 'O' || image[3] != 'M') {
    fprintf(stderr, "zelt_module_sign: %s: not a module image\n", argv[2]);
    return 1;
  }
  uint8_t head[IMAGE_OFFSET];
  /* Header fields not set below, and the gap from the MAC to the image, go out as zero. */
  memset(head, 0, sizeof head);
  memcpy(head, "\x7f" "ELF", 4);
  head[4] = 1; /* 32-bit layout */
  head[5] = 1; /* little-endian */
  head[6] = 1;
  wr16(head + 16, 3); /* position-independent */
  wr16(head + 18, MACHINE_X86_64);
  wr32(head + 20, 1);
  wr32(head + 28, ELF_HEADER);
  wr16(head + 40, ELF_HEADER);
  wr16(head + 42, PH_BYTES);
  wr16(head + 44, PH_COUNT);
  uint8_t *ph = head + ELF_HEADER;
  wr32(ph + 0, PT_NULL);
  wr32(ph + 4, HASH_OFFSET);
  /* Only the file size is set; the memory size stays 0, as this segment takes no room in the
     loaded module. */
  wr32(ph + 16, MAC_BYTES);
  wr32(ph + 24, HASH_SEGMENT_FLAGS);
  wr32(ph + 28, 4);
  ph += PH_BYTES;
  wr32(ph + 0, PT_LOAD);
  wr32(ph + 4, IMAGE_OFFSET);
  wr32(ph + 16, (uint32_t)image_len);
  /* Memory size equals file size, so the segment asks for no zero-filled tail beyond the flat
     image. */
  wr32(ph + 20, (uint32_t)image_len);
  wr32(ph + 24, LOAD_SEGMENT_FLAGS);
  wr32(ph + 28, 64);
  /* Must follow the last header write, since the MAC covers those 116 bytes; its result lands just
     behind them. A 1000-byte image gives a MAC over 1116 bytes and a 1256-byte file. */
  hmac(key, head, HASH_OFFSET, image, image_len, head + HASH_OFFSET);
  memset(key, 0, sizeof key);
  FILE *out = fopen(argv[3], "wb");
  /* fclose is checked too, because buffered data may reach the file only then and a write error
     would show up there. */
  if (!out || fwrite(head, 1, sizeof head, out) != sizeof head || fwrite(image, 1, image_len, out) != image_len ||
      fclose(out) != 0) {
    fprintf(stderr, "zelt_module_sign: cannot write %s\n", argv[3]);
    return 1;
  }
  free(image);
  return 0;
}
