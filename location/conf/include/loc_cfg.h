/*
 * The location engine's configuration files (chiefly
 * "/location/location.conf") and the table-driven reader of their numeric
 * settings.
 *
 * Line format: a line is read up to its newline, at most 159 bytes at a
 * time (the rest of a longer line is read as the next line). A line whose
 * first character is '#', carriage return or newline is ignored. The line
 * is split at '=' characters, runs of them counting as one: the first
 * piece is the key, the second the value, anything further is ignored; a
 * line without a second piece, or whose second piece is only white space,
 * is ignored. Key and value are trimmed of
 * white space; keys compare exactly. The value reads as a decimal integer
 * (optional '-', digits up to the first non-digit, none: 0; no range
 * check). A key given twice: the last wins, and each counts as one
 * assignment, so reading stops once as many assignments were made as the
 * table has entries.
 *
 * Every read also takes DEBUG_LEVEL (initially 255) and TIMESTAMP
 * (initially 0) from the same file in a second pass and keeps them in the
 * engine's words (loc_debug_level, loc_timestamp), also when the file
 * cannot be opened.
 *
 * Threads: the reader keeps no state but those two words; callers read a
 * file from one task at a time.
 */
#ifndef LOC_CFG_H
#define LOC_CFG_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#define LOC_CONF_PATH "/location/location.conf"
#define LOC_CONF_LINE_MAX 160 /* 159 bytes of a line and the terminator */

/* One numeric setting: only type 'n' (32-bit integer) is accepted. */
struct loc_param_entry {
  const char *name;
  void *value;
  uint8_t *set; /* may be null */
  char type;
};

/* A line split into key and value. */
struct loc_param_pair {
  const char *key;
  const char *value;
  int32_t number;
};

void loc_read_conf(const char *path, const loc_param_entry *table, uint32_t count);
/* 0, or -1 for descriptor -1. */
int32_t loc_read_conf_r(int fd, const loc_param_entry *table, uint32_t count);
/* One line with its newline, or null at the end of the file before any
 * byte or on a read error. */
char *efs_gets(char *buffer, int size, int fd);
/* The number of entries that took the line's value. */
uint32_t loc_parse_conf_line(char *line, const loc_param_entry *table, uint32_t count);
/* 0 when stored, -1 otherwise. */
int32_t loc_set_config_entry(const loc_param_entry *entry, const loc_param_pair *pair);
/* In place; a text of only white space is left as it is. */
void loc_util_trim_space(char *text);
/* 0 for an empty text, one of 20 characters or more, or a non-digit. */
uint64_t loc_util_string_to_uint64(const char *text);
/* "" for a value of 20 digits. */
std::string loc_util_uint64_to_string(uint64_t value);

uint32_t loc_debug_level();
uint32_t loc_timestamp();

/* The 21 general settings of location.conf, in their order in memory. */
struct LocGeneralConf {
  uint32_t LOCATION_ENABLED;
  uint32_t BATCH_SIZE;
  uint32_t BATCH_SESSION_TIMEOUT;
  uint32_t ACCURACY;
  uint32_t MODE;
  uint32_t INTERMEDIATE_POS;
  uint32_t SINGLESHOT_TIMEOUT;
  uint32_t WWAN_ACCURACY_THRESHOLD;
  uint32_t NMEA_PROVIDER;
  uint32_t BATCH_ALL_POS;
  uint32_t PRAVO_INT_DL_WAIT_TIME;
  uint32_t PRAVO_INT_DL_RETRY_LIMIT;
  uint32_t NO_ZPP_BEFORE_WWAN;
  uint32_t DISABLE_NMEA_TIME_CHECK;
  uint32_t NMEA_FOR_INTERMEDIATE_POS;
  uint32_t LOW_ACCURACY_THRESHOLD;
  uint32_t MED_ACCURACY_THRESHOLD;
  uint32_t HIGH_ACCURACY_THRESHOLD;
  uint32_t MAX_EFS_LOG_COUNT;
  uint32_t LKV_MCS_POSITIONING_ENABLED;
  uint32_t WIFI_POSITIONING_ENABLED;
};
static_assert(sizeof(LocGeneralConf) == 21 * 4, "21 consecutive words");

LocGeneralConf loc_general_conf_defaults();
/* Sets the defaults, then reads the file over them. */
void loc_read_general_conf(const char *path, LocGeneralConf *conf);

#endif
