/*
 * Debug messages towards the diagnostic tool. Three forms:
 *  - hashed (MSG_HASH*): only an identifier leaves the device; the build's
 *    message database maps it back to file, line and format;
 *  - text (msg_send*): the record carries the constant's address and
 *    32-bit arguments;
 *  - formatted (MSG_SPRINTF, diag_msg_sprintf): the device formats the text.
 * Every form is filtered by the message masks before anything is reserved;
 * senders never block and count what they could not reserve.
 */
#ifndef MSG_H
#define MSG_H

#include <stdarg.h>
#include <stdint.h>

/* msg_const_type, the subsystem ids and the level bits: the kernel's
 * message path, which this service takes over as its sink. */
#include "zelt_report.h"

#ifdef __cplusplus
extern "C" {
#endif


/* A hashed-message constant: 8 bytes in the section "diag_msg_hash". The
 * section is the hashed window: slot = 53 + position in the section, and the
 * identifier sent is 0xF0000000 + 8 * slot. The format stays in the source
 * only (the build's database carries it). The key is a hash of the file's
 * base name and the line, which ties a slot to its database row. */
typedef struct msg_hash_const_type {
  uint32_t key;
  uint16_t ss_id;
  uint16_t ss_mask;
} msg_hash_const_type;


#define MSG_HASH_WINDOW_BASE 0xF0000000u
#define MSG_HASH_WINDOW_END 0xF000B630u
#define MSG_HASH_SLOTS 5830u
#define MSG_HASH_FIRST_SLOT 53u
#define MSG_HASH_CLASSES 42u
#define MSG_MAX_ARGS 9u

/* Hashed senders. */
void msg_hash_send(const msg_hash_const_type *c);
void msg_hash_send_1(const msg_hash_const_type *c, uint32_t a1);
void msg_hash_send_2(const msg_hash_const_type *c, uint32_t a1, uint32_t a2);
void msg_hash_send_3(const msg_hash_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3);
void msg_hash_send_var(const msg_hash_const_type *c, uint32_t count, ...);
void diag_msg_send_ret(const msg_hash_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3,
                       const char *file, uint16_t line);
/* Extended hashed message: the record rides behind the identified wrapper
 * {0x98, 1, u16 1, u32 ext_id}; up to 9 arguments. */
void msg_hash_send_ext(const msg_hash_const_type *c, uint32_t ext_id, uint32_t count, ...);
/* Identifier of a hashed constant (0 when it lies outside the window). */
uint32_t msg_hash_address(const msg_hash_const_type *c);

/* Extended hashed senders: version 1 puts the record behind the identified
 * wrapper {0x98, 1, u16 1, u32 *param} (param null: 0), any other version
 * sends it plain. Like every hashed sender they also save the message in
 * the F3 trace. */
void msg_send_ext_0(const msg_hash_const_type *c, uint32_t version, const void *param);
void msg_send_ext_1(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1);
void msg_send_ext_2(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1, uint32_t a2);
void msg_send_ext_3(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1, uint32_t a2,
                    uint32_t a3);
void msg_send_ext_var(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t count, ...);

/* A hashed message that keeps its text in the image: the record (0x92)
 * leaves as the hashed message {header, u16 line, u16 SSID, u32 mask, u32
 * hash, arguments} when the constant has no text, and is otherwise expanded
 * into a text message (0x79) whose file name is the text up to its first
 * colon and whose format is the rest. */
typedef struct msg_qsr_const_type {
  uint16_t line;
  uint16_t ss_id;
  uint32_t ss_mask;
  uint32_t hash;    /* of the format, as the tool's database knows it */
  const char *text; /* "file:format", or null */
} msg_qsr_const_type;
/* Up to 9 arguments. */
void msg_qsr_send(const msg_qsr_const_type *c, uint32_t count, ...);

/* Text senders. */
void msg_send(const msg_const_type *c);
void msg_send_1(const msg_const_type *c, uint32_t a1);
void msg_send_2(const msg_const_type *c, uint32_t a1, uint32_t a2);
void msg_send_3(const msg_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3);
/* A text message with count argument words: all of them in the diagnostic
 * record (at most MSG_TEXT_N_MAX_ARGS, the record's one-byte count; words
 * past that are not read), the first MSG_MAX_ARGS in the F3 trace. */
#define MSG_TEXT_N_MAX_ARGS 255u
void msg_send_text_n(const msg_const_type *c, uint32_t count, ...);

/* Senders for constants that may come from an application module: -1
 * (nothing sent) for a null constant or one that is neither a mapped
 * kernel address nor in the calling module's window; else count clamped to
 * MSG_MAX_ARGS and 0. The formatted one passes arguments beyond count as 0;
 * a string argument must be one the format may read. */
int32_t msg_send_checked(const msg_const_type *c, uint32_t count, ...);
int32_t msg_sprintf_checked(const msg_const_type *c, uint32_t count, ...);

/* Formatted senders (the second behind the identified wrapper). */
void diag_msg_sprintf(const msg_const_type *c, ...);
void diag_msg_sprintf_ext(const msg_const_type *c, uint32_t ext_id, ...);
/* The formatted sender by version: 1 behind the wrapper with *param, any
 * other version plain. */
void msg_sprintf_ext(const msg_const_type *c, uint32_t version, const void *param, ...);
/* diag_msg_sprintf over a va_list: the kernel's message sink. */
void diag_msg_vsprintf(const msg_const_type *c, va_list args);

/* Building blocks. The record builders reserve the record (with_id: 8 bytes
 * more, the wrapper first) and fill its header; they return the start of
 * the allocation, which the caller fills behind the header and commits. */
void *msg_send_prep(uint32_t addr, uint32_t count, uint32_t stream_mask, uint8_t width,
                    uint8_t with_id, uint32_t id);
void *msg_text_prep(const msg_const_type *c, uint32_t count, uint32_t ts_lo, uint32_t ts_hi,
                    uint8_t ts_given, uint32_t stream_mask, uint8_t with_id, uint32_t id);
uint8_t msg_arg_fold(uint8_t width, uint32_t arg);
/* Class of a hashed constant below the window (fallback table; 0 when absent). */
uint32_t msg_hash_ssid_lookup(uint32_t addr);
/* Hands a hashed (kind 4, with its argument width) or text (kind 0) message
 * and its record, if one was built, to the F3 trace buffer. */
void msg_f3_trace_save(const void *c, const uint32_t *args, uint32_t count, const void *rec, uint32_t kind,
                       uint32_t with_id, const uint32_t *id, uint32_t width);
/* A text record in the ring: {0x7E, 0, count, drops, 8-byte time, u32 low
 * address of the constant, count u32 arguments, the constant's whole
 * address}; its drain hook sends it as 0x79 (or the legacy 0x1F). A
 * hashed record with text has the same layout with 0x92 and, in byte 1,
 * 1 when it leaves hashed (msg_qsr_send). */
#define MSG_TEXT_CONST_BYTES (sizeof(const msg_const_type *))
void msg_drain_hooks_register(void);
void msg_sent_add(uint32_t n);
int msg_mask_enabled(uint32_t msg_class);
int msg_text_enabled(const msg_const_type *c);

/* Message service gates, set by msg_init (the diagnostic task's start-up). */
void msg_init(void);
/* Makes this service the kernel's message sink (zelt_msg_sink_set): the
 * image composition calls it before the kernel starts, msg_init again. */
void diag_msg_kernel_sink_install(void);
/* Formatted and text messages are copied to the debug console while this
 * is on (default), so start-up stays visible before a tool attaches. */
void diag_msg_console_set(int on);

/* msg_mask_read: runtime 1 the runtime masks of the built-in ranges
 * (dynamic 0) in the given preset, runtime 0 the build masks of the dynamic
 * ranges (the built-in ones with every category compiled in, and the
 * modem's); stream 1 and presets 1..DIAG_PRESETS. Both return 1 when every
 * id of [first, last] lies in a range. */
int msg_mask_read(int runtime, uint16_t first, uint16_t last, uint32_t *out, uint8_t stream,
                  uint8_t preset, int dynamic);
int msg_mask_write(uint16_t first, uint16_t last, const uint32_t *masks);
void msg_set_all_masks(uint32_t value, uint8_t stream, uint8_t preset);
/* msg_set_all_masks, then the message-mask change is scheduled for the tool. */
void msg_mask_set_all(uint32_t mask, uint8_t stream, uint8_t preset);
/* One SSID's mask in the preset (stream 1, presets 1..DIAG_PRESETS): it keeps
 * masks for up to 200 SSIDs from each range's first (never into the next
 * range), the runtime masks only those of the range. 1 when the preset
 * could hold it. */
int msg_mask_set_ssid(uint16_t ssid, uint32_t mask, uint8_t stream, uint8_t preset);
/* Senders run only while some runtime mask is nonzero; the message
 * client's sleep vote follows. */
void msg_update_enabled(void);
/* Service flags: bit 0 some runtime mask of the current preset is nonzero,
 * bit 1 the last set was one for every preset (preset 0). */
uint8_t msg_service_flags(void);
/* The preset switch: every range's current masks become the preset's. */
void msg_preset_switch(uint8_t preset);
/* Legacy mode: text messages leave as 87-byte legacy packets (0x1F). */
void msg_legacy_mode_set(uint8_t on);
int msg_legacy_mode(void);
/* Messages sent to the tool (with the drops they reported). */
uint32_t msg_sent_count(void);
/* Range index of the preset: first SSID, last SSID set so far, status in
 * the current preset (1 all off, 2 all on, 3 set one by one); 0 past the
 * last range. */
int msg_preset_range(uint32_t index, uint16_t *first, uint16_t *last_so_far, uint8_t *status);
/* Row index of the built-in (dynamic 0) or dynamic (1) range holding id,
 * or that table's row count. */
uint32_t msg_ssid_range_find(uint16_t id, int dynamic);
uint32_t msg_ssid_range_count(void);
void msg_ssid_range_get(uint32_t index, uint16_t *first, uint16_t *last);

/* Recent-error table: 20 entries {index, count (0 free), 8-byte base name,
 * line}, filled by diag_msg_send_ret while recording is on and the table
 * is ready. Nothing in the system reads it back; err_recent_get is for
 * dumps and tests. */
#define ERR_RECENT_ENTRIES 20u
#define ERR_RECENT_NAME_BYTES 8u
typedef struct err_recent_entry_type {
  uint8_t index;
  uint8_t count;
  char name[ERR_RECENT_NAME_BYTES];
  uint16_t line;
} err_recent_entry_type;
void err_recent_record(uint16_t line, const char *file);
/* 1 while the recording switch and the ready flag are both set. */
int err_recent_enabled(void);
void err_recent_set_recording(uint8_t on);
/* Copies the table; returns the entries written and not recorded. */
void err_recent_get(err_recent_entry_type out[ERR_RECENT_ENTRIES], uint32_t *written,
                    uint32_t *not_recorded);

/* Drop counters. */
uint32_t msg_hash_drop_total(void);
uint32_t msg_text_drop_total(void);

/* 16-byte message-database identifier (generated by the build). */
extern const uint8_t msg_db_id[16];

#define MSG_FILE_BASE (__builtin_strrchr("/" __FILE__, '/') + 1)

/* Formatted message from a call site: MSG_SPRINTF(ssid, mask, fmt, args...). */
#define MSG_SPRINTF(ssid, mask, ...)                                            \
  do {                                                                          \
    static const msg_const_type msg_c_ = {(uint16_t)__LINE__, (uint16_t)(ssid), \
                                          (uint32_t)(mask), _ZELT_MSG_FIRST(__VA_ARGS__, 0), \
                                          __FILE__};                            \
    diag_msg_sprintf(&msg_c_ _ZELT_MSG_REST(__VA_ARGS__, 0));                    \
  } while (0)

/* Text message: MSG_TEXT(ssid, mask, fmt, up to 9 integer args). */
#define MSG_TEXT(ssid, mask, fmt, ...)                                                   \
  do {                                                                                   \
    static const msg_const_type msg_c_ = {(uint16_t)__LINE__, (uint16_t)(ssid),          \
                                          (uint32_t)(mask), fmt, __FILE__};              \
    _MSG_PICK(_0, ##__VA_ARGS__, _MSG_TV, _MSG_TV, _MSG_TV, _MSG_TV, _MSG_TV, _MSG_TV,   \
              _MSG_T3, _MSG_T2, _MSG_T1, _MSG_T0)(&msg_c_, ##__VA_ARGS__);               \
  } while (0)
#define _MSG_T0(c) msg_send(c)
#define _MSG_T1(c, a) msg_send_1(c, (uint32_t)(a))
#define _MSG_T2(c, a, b) msg_send_2(c, (uint32_t)(a), (uint32_t)(b))
#define _MSG_T3(c, a, b, d) msg_send_3(c, (uint32_t)(a), (uint32_t)(b), (uint32_t)(d))
#define _MSG_TV(c, ...) msg_send_text_n(c, _MSG_NARGS(__VA_ARGS__), __VA_ARGS__)
#define _MSG_PICK(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, NAME, ...) NAME
#define _MSG_NARGS(...) _MSG_PICK(_0, ##__VA_ARGS__, 9u, 8u, 7u, 6u, 5u, 4u, 3u, 2u, 1u, 0u)

#ifdef __cplusplus
}

/* Hashed messages (C++ call sites): MSG_HASH(ssid, mask, "format", args...).
 * The build scans sources for MSG_HASH( to write the message database, so
 * the format must be a string literal on the same line as the macro name. */
namespace msg_detail {
constexpr const char *base_name(const char *p) {
  const char *b = p;
  for (; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}
/* FNV-1a over "<base name>:<line>"; the database generator computes the same. */
constexpr uint32_t hash_key(const char *file, uint32_t line) {
  uint32_t h = 2166136261u;
  for (const char *p = base_name(file); *p; ++p) h = (h ^ (uint8_t)*p) * 16777619u;
  h = (h ^ (uint8_t)':') * 16777619u;
  char digits[12] = {};
  int n = 0;
  do {
    digits[n++] = (char)('0' + line % 10);
    line /= 10;
  } while (line);
  while (n) h = (h ^ (uint8_t)digits[--n]) * 16777619u;
  return h;
}
}  // namespace msg_detail

#define MSG_HASH(ssid, mask, fmt, ...)                                                     \
  do {                                                                                     \
    __attribute__((section("diag_msg_hash"), used, aligned(8))) static const               \
        msg_hash_const_type msg_h_ = {msg_detail::hash_key(__FILE__, __LINE__),            \
                                      (uint16_t)(ssid), (uint16_t)(mask)};                 \
    _MSG_PICK(_0, ##__VA_ARGS__, _MSG_HV, _MSG_HV, _MSG_HV, _MSG_HV, _MSG_HV, _MSG_HV,     \
              _MSG_H3, _MSG_H2, _MSG_H1, _MSG_H0)(&msg_h_, ##__VA_ARGS__);                 \
  } while (0)
/* Extended hashed message: MSG_HASH_EXT(ext_id, ssid, mask, "format", args...). */
#define MSG_HASH_EXT(ext_id, ssid, mask, fmt, ...)                                         \
  do {                                                                                     \
    __attribute__((section("diag_msg_hash"), used, aligned(8))) static const               \
        msg_hash_const_type msg_h_ = {msg_detail::hash_key(__FILE__, __LINE__),            \
                                      (uint16_t)(ssid), (uint16_t)(mask)};                 \
    msg_hash_send_ext(&msg_h_, (uint32_t)(ext_id), _MSG_NARGS(__VA_ARGS__), ##__VA_ARGS__); \
  } while (0)
/* A named hashed constant for senders that take one (diag_msg_send_ret):
 * MSG_HASH_DEF(name, ssid, mask, "format"); the database row is this line. */
#define MSG_HASH_DEF(name, ssid, mask, fmt)                                                \
  __attribute__((section("diag_msg_hash"), used, aligned(8))) static const                 \
      msg_hash_const_type name = {msg_detail::hash_key(__FILE__, __LINE__), (uint16_t)(ssid), \
                                  (uint16_t)(mask)}
#define _MSG_H0(c) msg_hash_send(c)
#define _MSG_H1(c, a) msg_hash_send_1(c, (uint32_t)(a))
#define _MSG_H2(c, a, b) msg_hash_send_2(c, (uint32_t)(a), (uint32_t)(b))
#define _MSG_H3(c, a, b, d) msg_hash_send_3(c, (uint32_t)(a), (uint32_t)(b), (uint32_t)(d))
#define _MSG_HV(c, ...) msg_hash_send_var(c, _MSG_NARGS(__VA_ARGS__), __VA_ARGS__)
#endif

#endif
