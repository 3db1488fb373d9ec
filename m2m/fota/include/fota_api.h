/*
 * The firmware update's service: the FOTA API (handles, the shared
 * context, the result codes), the update state record, the update
 * partition layer and the package check.
 *
 * ---- API -------------------------------------------------------------------
 * Every operation returns 1 for success and 0 for failure and leaves a
 * result code (YMRA_FOTA_RESULT_*) in the one shared context; a failure is
 * also logged ("Error %d", class TC_FOTA) and offered as the report line
 * "#OTAUP: error %d", which appears only on the AT instance of a running
 * AT-driven check. Every operation but init checks the handle first (18)
 * and refuses with 22 while a download or check runs; it then sets the
 * result to 0 and, on success, to 1. ymra_fota_result_get answers the
 * result of the previous operation and then sets it to 1.
 *
 * Handles are kept in a handle list and found by identity: a handle the
 * list does not hold is refused without being read. The shared context is
 * made by the first init and released with the last handle. Its
 * package-checked flag is set by a passed check of this boot and cleared
 * by ymra_fota_reset and by a block write; ymra_fota_start needs it.
 *
 * Callback: (handle, event, size, response, user data), on the download or
 * check task: event 1 download finished (8 bytes, the first the result),
 * event 2 asynchronous check finished (1 byte: 1 failed, 0 passed).
 *
 * ---- State record -----------------------------------------------------------
 * YMRA_FOTA_STATE_RECORD: 248 bytes, little-endian, at the start of a
 * block of "t_fota_stat". The partition keeps two copies, one per block;
 * every write goes to the copy that does not hold the newest record, with
 * a sequence number one above it in the reserved bytes (offset 42), so a
 * write cut short leaves the record before it in force. A read takes the
 * valid copy with the higher sequence number; with none valid it gives the
 * defaults (state 0xFFFF idle, trace speed 3, ...). A copy is valid when it
 * ends with "higi" and its check word is the complement of its state.
 * Reserved bytes 46-48 count the failed attempts of one package entry
 * (u16 entry, u8 count); ymra_fota_state_set clears them with the rest of
 * the reserved area.
 *
 * ---- Update partitions -------------------------------------------------------
 * Logical ids: 0 "t_fota_stat", 1 "apps", 2 the application image's backup
 * copy in "scrub", 3 the update package area in "scrub", 4 all of "scrub",
 * 5 "ico", 6 and 7 the secure world's and the power processor's backup
 * copies, 8 "0:BACKUP", 10 "sbl", 11 "mibib", 12 "tz", 13 "0:MBA", 14
 * "acdb", 15 "rpm", 16 "pevo", 17 "secdata", 18 "0:DEVCFG", 19 and 20
 * memory windows, 30 "pevo_tiny", 31 "pevo_paging", 32 "multi_image", 33
 * "tz_devcfg", 34 the device configuration's backup copy, 35 "scrub"; any
 * other id fails. "scrub" holds the backup area (the four backup copies
 * back to back, at least 0x680000 bytes), then the package area, then at
 * its end the delta engine's backup sectors (YMRA_FOTA_DELTA_SECTORS_MAX
 * blocks, the calibration backup within them). Ids 2, 3, 6, 7 and 34 are
 * each bounded by their own area, which their information reports: a
 * package never runs into the backup sectors, and erasing a backup copy
 * leaves the rest of "scrub" alone. The byte operations add id 3's base
 * themselves; for ids 2, 6, 7 and 34 callers add the base. The memory
 * windows reach only the "FOTA_POOL" window at 0x80000000 (id 19: the
 * address is the offset; id 20: 0x80000000 + offset).
 *
 * Every partition operation opens the flash partition, works and closes
 * it; nothing stays open between calls.
 */
#ifndef FOTA_API_H
#define FOTA_API_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ------------------------------------------------------------------ */
#define YMRA_FOTA_RESULT_STARTED 0
#define YMRA_FOTA_RESULT_OK 1
#define YMRA_FOTA_RESULT_READ 3
#define YMRA_FOTA_RESULT_WRITE 4
#define YMRA_FOTA_RESULT_INFO 5
#define YMRA_FOTA_RESULT_VERBOSE 6
#define YMRA_FOTA_RESULT_SPEED 7
#define YMRA_FOTA_RESULT_NO_MEMORY 9
#define YMRA_FOTA_RESULT_NO_TAG 10
#define YMRA_FOTA_RESULT_BAD_ACTION 13
#define YMRA_FOTA_RESULT_BACKUP 14
#define YMRA_FOTA_RESULT_CALIBRATION 15
#define YMRA_FOTA_RESULT_CALIBRATION_COUNT 16
#define YMRA_FOTA_RESULT_HANDLE 18
#define YMRA_FOTA_RESULT_DIGEST 20
#define YMRA_FOTA_RESULT_MISMATCH 21
#define YMRA_FOTA_RESULT_BUSY 22
/* The package's inside does not hold together: a length, offset or count
 * past what holds it, a partition the module does not have. */
#define YMRA_FOTA_RESULT_LAYOUT 23
/* A package without a signature (allowed only where allow_unsigned says so). */
#define YMRA_FOTA_RESULT_UNSIGNED 24
/* A package whose signature is not the maker's. */
#define YMRA_FOTA_RESULT_SIGNATURE 25

/* Report levels of the AT-driven check's lines. */
#define YMRA_FOTA_URC_ALWAYS 0xFFF0u
#define YMRA_FOTA_REPORT_LINE_BYTES 110u

#define YMRA_FOTA_EVENT_DOWNLOAD 1u
#define YMRA_FOTA_EVENT_CHECK 2u

typedef void (*YMRA_FOTA_CB)(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user_data);

typedef struct YMRA_FOTA_CONTEXT YMRA_FOTA_CONTEXT;

typedef struct YMRA_FOTA_HANDLE {
  YMRA_FOTA_CB callback;
  uintptr_t user_data;
  YMRA_FOTA_CONTEXT *context;
  char *download_path;
} YMRA_FOTA_HANDLE;

struct YMRA_FOTA_CONTEXT {
  uint16_t package_checked;
  uint8_t last_result;
  void *download;
  volatile uint8_t busy;
};

int32_t ymra_fota_init(YMRA_FOTA_HANDLE **out, YMRA_FOTA_CB cb, uintptr_t user_data);
int32_t ymra_fota_deinit(YMRA_FOTA_HANDLE *h);
/* Mode 0 HTTP, 2 FTP (m2m/fota/download, ymra_fota_download.h): 1 when
 * the download task runs (busy until it ends, its end as event 1); 0 with
 * 22 while busy, 9 without memory, or result 0 and "#OTAUP: error 0" when
 * it cannot start (also any other mode, or before the downloads are
 * installed). */
int32_t ymra_fota_download_start(YMRA_FOTA_HANDLE *h, uint8_t mode, const void *params);
/* The downloads' parameters (m2m/fota/download, ymra_fota_download.h). */
#define YMRA_FOTA_DL_TEXT 256u
#define YMRA_FOTA_DL_MODE_HTTP 0u
#define YMRA_FOTA_DL_MODE_FTP 2u
#define YMRA_FOTA_DL_TASKS 5u
#define YMRA_FOTA_CA_DIR "/nv/item_files/ostrel/ssl_cert/"
#define YMRA_FOTA_CA_FILE "GlobalRootCA.der"
#define YMRA_FOTA_DWNL_DIR "temp_app_dwnl"
#define YMRA_FOTA_HTTP_HOST_MAX 64u

#define YMRA_FOTA_FTP_OK 0u
#define YMRA_FOTA_FTP_FAILED 1u
#define YMRA_FOTA_FTP_NO_HOST 2u
#define YMRA_FOTA_FTP_LOGIN 5u
#define YMRA_FOTA_FTP_CHDIR 6u
#define YMRA_FOTA_FTP_TRANSFER 7u

/* Mode 2. */
typedef struct ymra_fota_ftp_params {
  char url[YMRA_FOTA_DL_TEXT]; /* ftp://host/dir/file or host/dir/file */
  char user[YMRA_FOTA_DL_TEXT];
  char password[YMRA_FOTA_DL_TEXT];
  uint8_t passive;     /* FTP option 3: non-zero 1 (passive), zero 2 */
  uint32_t value100;   /* passed along */
  uint8_t ip_ignore;   /* FTP option 5 */
  uint8_t flags[2];
  uint8_t cid;
  uint8_t cid_active;  /* 1: up already, neither activated nor deactivated */
  uint16_t values[4];  /* passed along */
  uint32_t last;
} ymra_fota_ftp_params;

typedef struct ymra_fota_tls_settings {
  uint16_t suites[8];
  uint8_t count;
  uint8_t verify;                  /* 0: the server is taken unchecked */
  char ca_file[64];                /* under YMRA_FOTA_CA_DIR; "" the CA setting */
} ymra_fota_tls_settings;

/* Mode 0. */
typedef struct ymra_fota_http_params {
  uint8_t cid;
  char host[257];
  uint16_t port;       /* 0: 80 */
  char url[768];       /* the request's path */
  uint32_t unused;
  uint8_t tls;         /* non-zero: HTTPS */
  const ymra_fota_tls_settings *tls_settings; /* or null */
} ymra_fota_http_params;

/* The downloads' entry points: start (busy already set: 1 when the task
 * runs, else the result code to leave, 0 for a plain failure) and release
 * (the last handle went: end the tasks, free the download context). */
typedef struct ymra_fota_download_ops {
  int32_t (*start)(YMRA_FOTA_HANDLE *h, uint8_t mode, const void *params, uint8_t *code);
  void (*release)(void *download);
} ymra_fota_download_ops;
void ymra_fota_download_ops_set(const ymra_fota_download_ops *ops);
/* Zeroes n bytes in a way the compiler keeps (secrets of the parameters). */
void ymra_fota_wipe(void *p, size_t n);
int32_t ymra_fota_reset(YMRA_FOTA_HANDLE *h);
int32_t ymra_fota_result_get(YMRA_FOTA_HANDLE *h, uint8_t *out);
int32_t ymra_fota_config_set(YMRA_FOTA_HANDLE *h, uint16_t verbose, uint16_t speed);
int32_t ymra_fota_config_get(YMRA_FOTA_HANDLE *h, uint16_t *verbose, uint16_t *speed);
int32_t ymra_fota_partition_info_get(YMRA_FOTA_HANDLE *h, uint32_t *block_size, uint32_t *partition_size);
/* One block of the package area at `offset` (a block multiple). */
int32_t ymra_fota_partition_block_write(YMRA_FOTA_HANDLE *h, uint32_t offset, const uint8_t *data);
int32_t ymra_fota_update_package_check(YMRA_FOTA_HANDLE *h, uint8_t source);
int32_t ymra_fota_start(YMRA_FOTA_HANDLE *h);
int32_t ymra_fota_state_clear(YMRA_FOTA_HANDLE *h);
int32_t ymra_fota_state_get(YMRA_FOTA_HANDLE *h, uint16_t *out);
/* The LWM2M agent's download path (a copy is kept): 1, 0 busy or no
 * memory, -1 bad handle or text. */
int32_t ymra_fota_download_path_set(YMRA_FOTA_HANDLE *h, const char *path);
/* The LWM2M agent's firmware-update configuration: the text is kept in
 * the handle as its download path (above), with the same answers. Called
 * in the image, not through the module requests. */
int32_t ymra_fota_store_config(YMRA_FOTA_HANDLE *h, const char *configuration);

/* A block of the package area was written outside the API (the
 * downloads' writer): the package-checked flag is cleared. */
void ymra_fota_package_changed(void);

/* 1 when h is an open handle. */
int ymra_fota_handle_valid(const YMRA_FOTA_HANDLE *h);

/* ---- package check ------------------------------------------------------------------ */
/* The check trusts nothing inside the package: after the tag, the covered
 * region and the entry table must lie in the package area (23), the
 * region's digest must match (21), the signature behind it must be the
 * maker's (the secure world checks it: 25; none at all: 24 unless
 * ZELT_MODULE_ALLOW_UNSIGNED_FILE holds "1", as for unsigned modules),
 * then every entry's payload must lie in the package and its partition be
 * one the module has, its lengths within it, an image delta's header one
 * its agent takes (23), and a raw entry's
 * payload must be the destination it names, an application image whose
 * own digest holds (21), before any digest of a partition is taken. A
 * refusal is the "#OTAUP: error" and "#OTAEV: \"INTEGRITY CHECK FAIL\""
 * lines and a "fota: package refused" console line. */
#define YMRA_FOTA_CHECK_SOURCE 0u
#define YMRA_FOTA_CHECK_DESTINATION 1u
int32_t ymra_fota_update_package_check_setup_verbose(YMRA_FOTA_HANDLE *h, uint8_t source);
int32_t ymra_fota_update_package_check_setup(YMRA_FOTA_HANDLE *h, ymra_atp_handle_t atp, uint8_t instance,
                                             uint8_t source, uint16_t verbose);
/* On the task "ymraFotaCheckPckgTask": 1 started, 0 a check still runs
 * or the task could not be made, -1 bad arguments (user_data may not be
 * 0). */
int32_t ymra_fota_update_package_check_async(YMRA_FOTA_HANDLE *h, uint8_t source, uintptr_t user_data);
int32_t ymra_fota_partition_source_check(YMRA_FOTA_HANDLE *h, uint16_t entry, uint8_t *match);

/* ---- report lines (the AT-driven check's sink) -------------------------------------- */
int32_t ymra_fota_urc_printf(uint16_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The shared line buffer of the report lines and the agent's lines. */
char *ymra_fota_line_buffer(void);

/* ---- state record ------------------------------------------------------------------- */
#define YMRA_FOTA_RECORD_BYTES 248u
#define YMRA_FOTA_STATE_IDLE 0xFFFFu
#define YMRA_FOTA_STATE_REQUESTED 0x0000u
#define YMRA_FOTA_STATE_IN_PROGRESS_MAX 0xF000u
#define YMRA_FOTA_STATE_VERSION 0xFF00u
#define YMRA_FOTA_APPS_RELOAD 0xAABBu
#define YMRA_FOTA_SKIP_RESTORE 0xCCDDu
#define YMRA_FOTA_CHECKED_NONE 0xFFFFu
#define YMRA_FOTA_CHECKED_APPLY 0xFFFEu
#define YMRA_FOTA_CHECKED_SKIP 0xFFFDu

typedef struct YMRA_FOTA_STATE_RECORD {
  uint16_t state;
  uint16_t check;
  uint16_t verbose;
  uint16_t speed;
  uint16_t word_a;
  uint16_t apps_reload;
  uint16_t word_b; /* the filesystem agent's progress */
  uint16_t word_c;
  uint16_t skip_restore;
  uint16_t word_d;
  uint32_t backup_apps, backup_tz, backup_rpm, backup_tz_devcfg;
  uint16_t checked_status;
  uint32_t calibration_backup;
  uint8_t reserved[202];
  uint8_t magic[4];
} YMRA_FOTA_STATE_RECORD;

/* Reads the newer valid copy (defaults when none): 1, or 0 when neither
 * copy can be read. */
int32_t ymra_fota_state_record_read(YMRA_FOTA_STATE_RECORD *r);
/* Writes the record into the older copy: 1 or 0. */
int32_t ymra_fota_state_record_write(const YMRA_FOTA_STATE_RECORD *r);
/* The defaults (the u32 at 38 set to calibration_backup). */
void ymra_fota_state_defaults(YMRA_FOTA_STATE_RECORD *r, uint32_t calibration_backup);
/* Record <-> its 248 bytes. */
void ymra_fota_state_encode(const YMRA_FOTA_STATE_RECORD *r, uint8_t out[YMRA_FOTA_RECORD_BYTES]);
void ymra_fota_state_decode(const uint8_t in[YMRA_FOTA_RECORD_BYTES], YMRA_FOTA_STATE_RECORD *r);
int ymra_fota_state_valid(const uint8_t in[YMRA_FOTA_RECORD_BYTES]);

int32_t ymra_fota_state_set(YMRA_FOTA_HANDLE *h, uint16_t state);
int32_t ymra_fota_state_set_partition(YMRA_FOTA_HANDLE *h, uint16_t state, uint16_t word);
int32_t ymra_fota_state_record_erase(YMRA_FOTA_HANDLE *h);
int32_t ymra_fota_state_skip_backup_restore_get(YMRA_FOTA_HANDLE *h, uint16_t *out);
int32_t ymra_fota_state_skip_backup_restore_set(YMRA_FOTA_HANDLE *h, uint16_t value);
int32_t ymra_fota_state_checked_status_get(YMRA_FOTA_HANDLE *h, uint16_t *out);
int32_t ymra_fota_state_checked_status_set(YMRA_FOTA_HANDLE *h, uint16_t value);
int32_t ymra_fota_state_set_offset_partitions(YMRA_FOTA_HANDLE *h, uint32_t apps, uint32_t tz, uint32_t rpm,
                                              uint32_t tz_devcfg);
int32_t ymra_fota_state_get_backup_offset(uint32_t *out);
int32_t ymra_fota_state_set_backup_offset(const uint32_t *value);
/* The failed attempts of a package entry (reserved bytes 46-48): the
 * count for `entry` (0 when the record counts another entry), and a new
 * count for it. 1 or 0. */
int32_t ymra_fota_state_attempts_get(uint16_t entry, uint8_t *count);
int32_t ymra_fota_state_attempts_set(uint16_t entry, uint8_t count);

int ymra_fota_state_is_idle(void);
/* 1 and the state word when the record can be read (a module without the
 * update's partitions cannot: it has no update either). */
int ymra_fota_state_word(uint16_t *out);
int ymra_fota_state_in_progress(void);
/* Data-service start-up: reads the record once (10 attempts) and sets the
 * update-pending flag when it holds an update in progress. 0. */
int ymra_fota_state_boot_probe(void);
void ymra_fota_state_boot_probe_init(void);
int ymra_fota_update_pending(void);
void ymra_fota_set_update_pending(void);
/* The state word of the record in force as the firmware last read or
 * wrote it during this boot, without reading the flash:
 * YMRA_FOTA_STATE_NO_RECORD when neither copy was valid (idle),
 * YMRA_FOTA_STATE_UNSEEN before the first read or write. */
#define YMRA_FOTA_STATE_NO_RECORD (-1)
#define YMRA_FOTA_STATE_UNSEEN (-2)
int ymra_fota_state_seen(void);

/* ---- update partition layer ------------------------------------------------------------ */
#define YMRA_FOTA_PART_STATUS 0u
#define YMRA_FOTA_PART_APPS 1u
#define YMRA_FOTA_PART_APPS_BACKUP 2u
#define YMRA_FOTA_PART_PACKAGE 3u
#define YMRA_FOTA_PART_SCRUB 4u
#define YMRA_FOTA_PART_CALIBRATION 5u
#define YMRA_FOTA_PART_TZ_BACKUP 6u
#define YMRA_FOTA_PART_RPM_BACKUP 7u
#define YMRA_FOTA_PART_TZ 12u
#define YMRA_FOTA_PART_RPM 15u
#define YMRA_FOTA_PART_TZ_DEVCFG 33u
#define YMRA_FOTA_PART_TZ_DEVCFG_BACKUP 34u
#define YMRA_FOTA_BACKUP_AREA_MIN 0x680000u
#define YMRA_FOTA_SUB_BLOCK 0x8000u
#define YMRA_FOTA_DELTA_SECTORS_MAX 20u
#define YMRA_FOTA_WINDOW_BASE 0x80000000u
#define YMRA_FOTA_WINDOW_BYTES 0x1240000u

int32_t ymra_fota_base_partition_info_get(uint16_t id, uint32_t *block_size, uint32_t *partition_size);
int32_t ymra_fota_base_partition_info_get_extended(uint16_t id, uint32_t *block_size, uint32_t *partition_size,
                                                   uint32_t *sub_block);
int32_t ymra_fota_base_partition_offset_get(uint16_t id, uint32_t *out);
int32_t ymra_fota_base_partition_data_read(uint16_t id, uint32_t offset, void *buf, uint32_t len);
/* buf holds buf_size plus one page; runs of whole pages go straight into it. */
int32_t ymra_fota_base_partition_data_read_pages(uint16_t id, uint32_t offset, void *buf, uint32_t len,
                                                 uint32_t buf_size);
int32_t ymra_fota_base_partition_block_unlock(uint16_t id, uint32_t offset);
int32_t ymra_fota_base_partition_data_write(uint16_t id, uint32_t offset, const void *data, uint32_t len);
int32_t ymra_fota_base_partition_block_write(uint16_t id, uint32_t offset, const void *data);
int32_t ymra_fota_base_partition_block_read(uint16_t id, uint32_t offset, void *data);
int32_t ymra_fota_base_partition_block_clear(uint16_t id, uint32_t offset);
int32_t ymra_fota_partition_erase(YMRA_FOTA_HANDLE *h, uint16_t id);
int32_t ymra_fota_package_invalidate(void);
int32_t ymra_fota_partition_copy(uint16_t from, uint16_t to, uint8_t *buffer);
int32_t ymra_fota_calibration_backup_compare(void);
int32_t ymra_fota_calibration_backup_restore(void);
/* The flash partition name of an id, null for none. */
const char *ymra_fota_base_partition_name(uint16_t id);
/* Keeps the flash partition of id open between operations (keep 1) or
 * lets it close again (keep 0; counted, one 0 per 1): the operations in
 * between find it open instead of reading its bad-block map each time. A
 * long run of operations (a download) holds it for its length. 1, or 0
 * when it cannot be opened or was not kept. */
int32_t ymra_fota_base_partition_keep_open(uint16_t id, uint8_t keep);

/* SHA-256 of [offset, offset + length) of a partition, through buffer
 * (0x8800 bytes): 1 or 0. */
int32_t ymra_fota_partition_sha256(uint16_t id, uint32_t length, uint32_t offset, uint8_t digest[32],
                                   uint8_t *buffer);

/* Registers module id 23 with the request router: 0 or -1. */
int32_t ymra_fota_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
