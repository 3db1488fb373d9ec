/*
 * The location engine's small persistent items: whole-file reads and
 * writes (LocFSIface), key databases (LocDBIface) and the ring log
 * "/location/efs_log_file.txt" built on them.
 *
 * A key database is a text file of lines "key=value\n". Keys and values
 * hold neither '=' nor a newline and are stored trimmed of spaces, tabs,
 * carriage returns and newlines; a key occurs once. A line matches a key
 * when the text before its first '=' is exactly the key (white space
 * before a key and blanks between it and the '=' are skipped, so the
 * settings files' "KEY = value" lines are found too; "1" never matches
 * "10").
 *
 * A key update keeps the line in its place and every other line byte for
 * byte. It writes the whole new content to "<path>.new" and renames that
 * over the file, so a failed write leaves the old file as it was (never a
 * file cut after the updated key). Files are created with mode 0660.
 *
 * The ring log holds at most MAX_EFS_LOG_COUNT lines (0: off) with keys
 * 0..capacity-1 and values "<ms>:<text>", overwriting the oldest in turn;
 * its index starts at 0 after each restart.
 *
 * Threads: no locks; each file belongs to one component, which writes it
 * from its own task.
 */
#ifndef LOC_DB_H
#define LOC_DB_H

#include <stdint.h>

#include <string>

#define LOC_EFS_LOG_PATH "/location/efs_log_file.txt"

class LocFSIface {
 public:
  /* Bytes written; 0 when the file cannot be opened. Never truncates. */
  static uint32_t write(const void *data, uint32_t length, const char *path, bool append);
  /* Bytes read; 0 when the file cannot be opened or length > size. */
  static uint32_t read(void *buffer, uint32_t size, uint32_t length, const char *path);
  /* The file's size, or -1. */
  static int64_t size(const char *path);
};

/* The start of the line of key in buffer[0..length), or null. */
const char *LocDBIface_searchKey(const char *buffer, uint32_t length, const char *key);

class LocDBIface {
 public:
  /* 0 with the value, or -1 (bad key, empty or missing file, no such key). */
  static int get(const char *path, const char *key, std::string *value);
  /* 0, or -1 for a key or value with '=' or a newline, an empty one, or a
   * file system failure. */
  static int set(const char *path, const char *key, const char *value);
  static std::string trim(const std::string &text);
};

/* Capacity of the ring log (the engine sets it from MAX_EFS_LOG_COUNT). */
void location_efs_log_set_capacity(uint32_t capacity);
void location_efs_log(const char *text);

#endif
