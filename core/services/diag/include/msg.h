/*
 * Debug messages. The senders take a message constant {line, subsystem id,
 * subsystem mask, format, file}. Until the diagnostic service's outbound
 * path exists, every message is formatted on the spot and written to the
 * debug console, so start-up progress stays visible.
 */
#ifndef MSG_H
#define MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_const_type {
  uint16_t line;
  uint16_t ss_id;
  uint32_t ss_mask;
  const char *fmt;
  const char *fname;
} msg_const_type;

/* Subsystem ids and level bits used by the platform's messages. */
#define MSG_SSID_DFLT 0
#define MSG_SSID_TMS 65
#define MSG_LEGACY_LOW 0x01u
#define MSG_LEGACY_MED 0x02u
#define MSG_LEGACY_HIGH 0x04u
#define MSG_LEGACY_ERROR 0x08u
#define MSG_LEGACY_FATAL 0x10u

void diag_msg_sprintf(const msg_const_type *c, ...);
void msg_send(const msg_const_type *c);
void msg_send_1(const msg_const_type *c, uint32_t a1);
void msg_send_2(const msg_const_type *c, uint32_t a1, uint32_t a2);
void msg_send_3(const msg_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3);

#define MSG_FILE_BASE (__builtin_strrchr("/" __FILE__, '/') + 1)

/* Formatted message from a call site: MSG_SPRINTF(ssid, mask, fmt, args...). */
#define MSG_SPRINTF(ssid, mask, ...)                                            \
  do {                                                                          \
    static const msg_const_type msg_c_ = {(uint16_t)__LINE__, (uint16_t)(ssid), \
                                          (uint32_t)(mask), _MSG_FIRST(__VA_ARGS__, 0), \
                                          __FILE__};                            \
    diag_msg_sprintf(&msg_c_ _MSG_REST(__VA_ARGS__, 0));                         \
  } while (0)
#define _MSG_FIRST(f, ...) f
#define _MSG_REST(f, ...) , ##__VA_ARGS__

#ifdef __cplusplus
}
#endif
#endif
