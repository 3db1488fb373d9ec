/*
 * The thermal engine's configuration: the five built-in monitor sections,
 * the configuration file that adds sections or changes them field by
 * field, and the validation that turns them into what the threshold
 * monitor runs.
 *
 * The file is read whole, at its stored size, into one 2048-byte buffer
 * whose last byte is always NUL. A file larger than the buffer is refused
 * with a warning ("Config file too large (%d bytes), max %d") and the
 * built-in sections run alone: a cut-off file would be parsed as if its
 * last section ended mid-line.
 *
 * All messages go to the thermal log (thermal_log.h).
 */
#ifndef THERMAL_CONFIG_H
#define THERMAL_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERMAL_CONFIG_PATH "/nv/item_files/thermal-engine/thermal-engine.conf"
#define THERMAL_CONFIG_BUF 2048u
#define THERMAL_NAME_MAX 32u
#define THERMAL_THRESHOLDS_MAX 8u
#define THERMAL_ACTIONS_MAX 8u
#define THERMAL_MIN_SAMPLING_MS 250
#define THERMAL_DEFAULT_SAMPLING_MS 5000
#define THERMAL_TARGET 6

enum { ALGO_MONITOR = 0, ALGO_PID = 1, ALGO_SS = 2, ALGO_UNKNOWN = 3, ALGO_UNSET = -1 };

typedef struct tm_action {
  char device[THERMAL_NAME_MAX];
  int32_t info;
  int32_t device_idx;
} tm_action;

typedef struct tm_threshold {
  int32_t lvl_trig;
  int32_t lvl_clr;
  tm_action actions[THERMAL_ACTIONS_MAX];
  uint32_t num_actions;
} tm_threshold;

typedef struct tm_setting {
  int32_t sampling_period_ms; /* -1 while unset */
  uint32_t num_thresholds;    /* effective count, set by validation */
  uint8_t descending;
  tm_threshold t[THERMAL_THRESHOLDS_MAX];
  uint32_t num_thresholds_read, num_clr_read, num_action_groups, num_action_info_groups;
} tm_setting;

typedef struct pid_setting {
  char device[THERMAL_NAME_MAX];
  int32_t sampling_period_ms;
  int32_t i_samples, set_point, set_point_clr, dev_units_per_calc;
  float p_const, i_const, d_const, err_weight;
} pid_setting;

typedef struct ss_setting {
  char device[THERMAL_NAME_MAX];
  int32_t sampling_period_ms;
  int32_t set_point, set_point_clr, time_constant;
} ss_setting;

typedef struct setting_info {
  char desc[THERMAL_NAME_MAX];
  int32_t algo_type;
  uint8_t disable;
  uint8_t new_section; /* created by the parser: algo_type must come first */
  struct setting_info *next;
  char sensor[THERMAL_NAME_MAX];
  union {
    tm_setting tm;
    pid_setting pid;
    ss_setting ss;
  } data;
} setting_info;

typedef struct setting_list {
  int32_t sample_period_ms; /* default for sections without one; -1 when unset */
  setting_info *list;
  uint8_t debug;
} setting_list;

/* The names the file may name: sensors (and aliases) and devices. */
typedef struct thermal_names {
  const char (*sensors)[THERMAL_NAME_MAX];
  uint32_t num_sensors;
  const char (*devices)[THERMAL_NAME_MAX];
  uint32_t num_devices;
} thermal_names;

void init_settings(setting_list *list);
/* Clears a section record and marks its algorithm unset. */
void init_setting(setting_info *s);
void add_setting(setting_list *list, setting_info *s);
/* The first record whose description equals name over 32 characters. */
setting_info *find_setting(setting_list *list, const char *name);
/* The thermal target number of the chip, 0 when unknown. */
int thermal_target_id(void);
/* Adds the built-in sections of the target (6 only; others are fatal). */
void thermal_monitor_init_data(setting_list *list);
/* Resets the five built-in records and puts them at the list's head, in
 * table order (the chip's target already known). */
void thermal_builtin_settings(setting_list *list);
/* Reads, parses and validates the file at path (null: THERMAL_CONFIG_PATH)
 * with the names the sensors and devices managers list. 0, -5 when the file
 * is missing, unreadable or too large, -14 when it fails to parse. */
int load_config(setting_list *list, const char *path);
/* Parses text (NUL-terminated; at most THERMAL_CONFIG_BUF - 1 bytes are
 * read: text must hold min(bytes + 1, THERMAL_CONFIG_BUF) bytes) into the
 * list; 0, or -14 on a global-part error, a missing "]" or no memory. */
int parse_config(setting_list *list, char *text, uint32_t bytes, const thermal_names *names);
void validate_settings(setting_list *list);

#ifdef __cplusplus
}
#endif
#endif
