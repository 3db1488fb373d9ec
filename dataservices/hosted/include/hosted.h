/*
 * Small services built with the data services for other subsystems: the
 * protection of the secure-socket service's private folder, the closing
 * and removal of a diagnostic log file, the frame handlers and timer
 * expiries of the Wi-Fi positioning link, and the two word rotations of
 * the SHA-1 rounds. (The conversion of counter ticks into time units,
 * timetick_to_unit, lives with the counter in timetick.h.)
 *
 * The Wi-Fi link's state belongs to the location engine's link driver,
 * which cuts the chip's frames and starts the link's one timer; the
 * handlers here read and change that state. They share it without a lock:
 * the driver never starts a second timer while one is set.
 */
#ifndef HOSTED_H
#define HOSTED_H

#include <stdint.h>

#include "zelt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- private storage ---------------------------------------------------- */
/* The secure-socket service's folders, in the order it makes them. */
#define SSL_PRIVATE_DIR_COUNT 9u
extern const char *const ssl_private_dirs[SSL_PRIVATE_DIR_COUNT];
/* Registers the access filter that refuses application modules every
 * access to "/datatx/private/" and everything in it. Again: the same entry. */
void SSL_private_dir_protect(void);

/* ---- diagnostic log file -------------------------------------------------- */
/* The fields of the diagnostic service's log-file record used here. */
typedef struct diag_log_file {
  int32_t fd;       /* -1 when no file is open */
  const char *path;
} diag_log_file;
/* Closes the record's file (when open; fd becomes -1 either way) and
 * removes it by its path; failures are logged. */
void diag_file_close_remove(diag_log_file *rec);

/* ---- Wi-Fi positioning link ---------------------------------------------- */
#define WIFI_POS_ADDR_BYTES 6u
#define WIFI_POS_SCAN_HEADER_BYTES 6u
#define WIFI_POS_SCAN_ENTRY_BYTES 41u
enum { WIFI_POS_OFF = 0, WIFI_POS_ON = 1, WIFI_POS_SWITCHING = 2 };
/* (context, error, on, address): (0, 1, address) on; (0, 0, null) off;
 * (1, 0, null) switching on failed in time. */
typedef void (*wifi_pos_event_cb)(uintptr_t context, uint32_t error, uint32_t on, const uint8_t *address);
/* (identifier, 0, header, count, entries) a scan's results; (context, 1,
 * null, 0, null) none in time. Header and entries are valid during the call. */
typedef void (*wifi_pos_scan_cb)(uintptr_t id, uint32_t error, const uint8_t *header, uint32_t count,
                                 const uint8_t *entries);
typedef struct wifi_pos_callbacks {
  wifi_pos_event_cb event;
  wifi_pos_scan_cb scan;
} wifi_pos_callbacks;
typedef struct wifi_pos_link_state {
  const wifi_pos_callbacks *cb;
  uintptr_t context;     /* of the last switch-on or switch-off request */
  uint8_t state;         /* WIFI_POS_* */
  uint8_t scan_pending;  /* 1 while a scan awaits its results */
  zelt_timer_t timer;    /* the one timer of the link, or null */
  uint8_t address[WIFI_POS_ADDR_BYTES];
  void (*power_off)(void); /* the driver's request 0: the chip off */
} wifi_pos_link_state;
/* The link's state, as the link driver keeps it. */
extern wifi_pos_link_state wifi_pos_link;

/* Frames the driver cut: "MAC=" and "APS=" payloads. */
void wifi_pos_on_mac(const uint8_t *payload, uint16_t length);
void wifi_pos_on_aps(const uint8_t *payload, uint16_t length);
/* Expiries of the switch-off, switch-on and scan timers. */
void wifi_pos_off_timeout(void);
void wifi_pos_on_timeout(void);
void wifi_pos_scan_timeout(void);
/* Stops and deletes the timer *t names, if any, and clears it. */
void wifi_pos_timer_release(zelt_timer_t *t);
/* The chip's settling time after its control line was driven: the switch
 * is reported when it ends (fixed settings). */
#define WIFI_POWER_ON_DELAY_MS 3000u
#define WIFI_POWER_OFF_DELAY_MS 20u
/* Starts the power-switch delay (low byte of on: 1 on, 0 off) whose end
 * runs wifi_pos_on_timeout or wifi_pos_off_timeout, and the scan time-out
 * of ms milliseconds (wifi_pos_scan_timeout), in wifi_pos_link.timer:
 * 0 started, 1 a timer of the link already pending (nothing started),
 * 2 the timer could not be made. */
int wifi_power_timer_start(uint32_t on);
int wifi_scan_timer_start(uint32_t ms);
/* Exactly 8 characters, most significant first; a character that is no
 * hexadecimal digit repeats the previous digit's value (0 at first). */
uint32_t hex8_to_u32(const char *text);

/* ---- SHA-1 rounds ------------------------------------------------------- */
uint32_t sha1_rol30(uint32_t w);
uint32_t sha1_rol5(uint32_t w);

#ifdef __cplusplus
}
#endif
#endif
