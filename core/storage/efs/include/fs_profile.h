/*
 * Profiling samples of the file API: each main call brackets itself with
 * a sample that counts the call and, with the matching switch on, its
 * time, the flash operations it caused and a trace record. In this system
 * the timing, flash-counter and trace switches are off, so a sample checks
 * its own state and counts the call; nothing is allocated.
 *
 * Samples live on the caller's stack and run under the global file-system
 * lock, which also guards the statistics. A sample used out of turn (not
 * begun, ended twice) or a null sample stops the system.
 */
#ifndef FS_PROFILE_H
#define FS_PROFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* API ids the file API counts. */
#define FS_PROFILE_OPEN 0u
#define FS_PROFILE_READ 1u
#define FS_PROFILE_WRITE 2u
#define FS_PROFILE_CLOSE 3u
#define FS_PROFILE_PUT 4u
#define FS_PROFILE_GET 5u
#define FS_PROFILE_MKDIR 6u
#define FS_PROFILE_SYNC 7u
#define FS_PROFILE_COUNTED 8u
#define FS_PROFILE_FLASH_COUNTERS 6u

typedef struct fs_profile_sample {
  uint64_t start;
  uint32_t api;
  void *trace;
  uint32_t state; /* 1 between begin and end */
} fs_profile_sample;

typedef struct fs_profile_config {
  uint8_t timing, flash_counters, trace, trace_task_name, trace_buffers, path_tail;
} fs_profile_config;

typedef struct fs_profile_stats {
  uint32_t flash_delta[FS_PROFILE_FLASH_COUNTERS];
  uint32_t flash_snapshot[FS_PROFILE_FLASH_COUNTERS];
  uint64_t total_us;
} fs_profile_stats;

void fs_profile_init(void);
void fs_profile_api_begin(fs_profile_sample *s, uint32_t api);
void fs_profile_api_start(fs_profile_sample *s);
void fs_profile_api_stop(fs_profile_sample *s);
void fs_profile_api_add_value(fs_profile_sample *s, uint32_t value);
void fs_profile_api_add_path(fs_profile_sample *s, const char *path);
void fs_profile_api_end(fs_profile_sample *s);

/* Calls counted for an API id below FS_PROFILE_COUNTED (0 for others),
 * its figures, and the configuration in force. */
uint32_t fs_profile_call_count(uint32_t api);
const fs_profile_stats *fs_profile_api_stats(uint32_t api);
const fs_profile_config *fs_profile_get_config(void);

#ifdef __cplusplus
}

/* The bracket of one call: begin and start, then stop and end. */
class fs_profile_scope {
 public:
  explicit fs_profile_scope(uint32_t api) {
    fs_profile_api_begin(&s_, api);
    fs_profile_api_start(&s_);
  }
  ~fs_profile_scope() {
    fs_profile_api_stop(&s_);
    fs_profile_api_end(&s_);
  }
  fs_profile_scope(const fs_profile_scope &) = delete;
  fs_profile_scope &operator=(const fs_profile_scope &) = delete;

 private:
  fs_profile_sample s_;
};
#endif
#endif
