/*
 * The update agent: applies the checked update package after the reset,
 * then reports the new firmware. The module API's main task calls
 * fota_agent_run twice during start-up: early, only while the state record
 * says an update is in progress (the update run, which ends in a reboot),
 * and after the AT parser is up (the reporting states 0xF800 and above;
 * idle returns at once).
 *
 * Update run: the state word is the index of the next package entry; each
 * entry goes to the agent of its type (0 raw, 1 LZO, 2 delta, 4 file system,
 * 1000 nothing), the state word is written after it, and a reset repeats the
 * entry that was being applied. After the last entry the destination check,
 * then the reporting chain 0xFF10 -> 0xFF13 -> 0xFF20 -> (25 s) 0xFF17 ->
 * "#OTAEV: Module Upgraded To New Fw", 0xFF50 -> "FOTA_SUCCESS", idle.
 *
 * A failure on the update run (an agent's, a read, the record, the
 * destination check) is not a halt: the failed attempt is counted in the
 * record for the entry of the state word and the module reboots to try
 * again; the third failed attempt on one entry copies the backups back
 * (apps, secure world, power processor, device configuration), resets the
 * record to idle, invalidates the package, sends "#OTAEV: \"UPDATE
 * FAILED\"" and lets the start-up go on with the old image. A failing
 * filesystem agent is reported and the run goes on.
 *
 * Progress lines "[OTA] ..." go to every AT port by the agent's verbose
 * level (0, the default, prints none).
 *
 * Ports of the delta engine (kd_delta.h's KD_ callbacks) over the update
 * partitions: the delta in the package area (id 3) at the entry's payload
 * offset + 12, the image partition named by the entry, the backup sectors
 * at the end of "scrub" (id 4); every port call and every progress line
 * ticks the activity indicator (GPIO 76, toggled at most every 1000 kernel
 * ticks).
 */
#ifndef FOTA_MAIN_H
#define FOTA_MAIN_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FOTA_AGENT_VERSION "3.1"
#define FOTA_SUCCESS_FILE "FOTA_SUCCESS"
#define FOTA_AGENT_ATTEMPTS 3u
#define FOTA_ACTIVITY_PIN 76u

/* 0, or -1 init, -2 reset, -3 state, -4 trace settings failed, -6 an
 * unknown state; the update run and the reporting states reboot. */
int fota_agent_run(void);
/* Reboots through the power service after 3,000 ms; never returns. */
[[noreturn]] void fota_agent_reboot(void);

/* The agents; each gets the 256-byte package entry: 0, or negative. */
int fota_agent_raw(uint8_t *entry);
int fota_agent_lzo(uint8_t *entry);
int fota_agent_delta(uint8_t *entry);
int fota_agent_filesystem(uint8_t *entry);
int fota_agent_filesystem_file(const uint8_t *entry, uint32_t record_offset, const uint8_t *record);
int32_t fota_fs_progress_get(uint16_t *out);
int32_t fota_fs_progress_set(uint16_t value);
int fota_delta_backup_setup(uint16_t agent_type, uint32_t sectors);

/* The delta engine's file operations over the flash file system for one
 * file-system update, confined to `count` (1 to 3) existing directories:
 * the update's source, target and temporary directories. 1 installed, 0
 * refused (no table installed). Close closes what was left open and puts
 * the failing placeholders back. */
int fota_fileport_open(const char *const *dirs, int count);
void fota_fileport_close(void);

/* The calibration partition (logical id 5): its items and agents. The item
 * functions take a record read into memory (it starts at the group's place:
 * 0 header, 1 settings at 992, 2/3/5 slots at 1024, 6 at 0x40000, 7 XDLN at
 * 0x100000). get: 0 found, 1 null argument, 2 bad magic, 3 (groups 0, 1, 7)
 * or 6 (slots) empty record, 4 unknown id, 3 unknown group. check: 0 valid.
 * set: as get, 5 or 6 for an invalid value; a data item takes the length its
 * length item holds (set the length first). */
int32_t fota_cal_item_get(uint8_t *record, uint16_t group, uint16_t id, uint8_t **out);
int32_t fota_cal_item_check(uint16_t group, uint16_t id, const uint8_t *value);
int32_t fota_cal_item_set(uint8_t *record, uint16_t group, uint16_t id, const uint8_t *value);
/* The package check's calibration item check: the header, settings, slots
 * and large-item records present and valid, then the slot marks in slot
 * order; *count = the marks valid before the first that is not. 1, or 0
 * (count 0) when the partition cannot be read or a record is not valid. */
int32_t ymra_fota_calibration_items_check(uint32_t *count);
/* Reads `size` bytes of the XDLN file (calibration offset 1 MiB): 0 with the
 * item count and the header size 512, -1 to -5 as the traces say. */
int32_t fota_xdln_read(uint8_t *buffer, uint32_t size, uint32_t *items, uint32_t *header_size);
/* The logical partition of the calibration layout (default 5, "ico"; tests
 * may select another). */
void fota_cal_partition_select(uint16_t id);
/* The agents' phase word (state record progress word A): 1 or 0. */
int32_t fota_cal_phase_get(uint16_t *out);
int32_t fota_cal_phase_set(uint16_t value);
uint16_t fota_cal_blocks(uint32_t block);
int fota_cal_backup_base_set(uint16_t n);
int fota_cal_backup(uint16_t n, uint32_t block);
int fota_cal_slot_write(const uint8_t *entry, uint16_t n, uint32_t block);
int fota_cal_backup_clear(uint16_t n, uint32_t block);
int fota_cal_slots_erase(uint32_t first, uint16_t n, uint32_t block);
/* Agent type 3 (the slot named by the entry's partition field gets the
 * payload) and type 5 (erase slots from the entry's word at 240 when its
 * word at 236 is 0). */
int fota_agent_cal_slot(uint8_t *entry);
int fota_agent_special(uint8_t *entry);

/* A region of `size` bytes from "FOTA_POOL" at its window: 0, -1 size 0,
 * -2 no region pointer, -3 no pool, -4 not made, -5 attributes unreadable. */
typedef struct zelt_mem_region *fota_region;
int fota_pool_alloc(fota_region *region, uint32_t size, void **address);
/* A region of "FOTA_POOL" at 0x80000000 + offset (cut to end at the
 * window's end, 0x1240000): 0, -1 no address pointer, -2 size 0, -3 no
 * region pointer or no pool, -4 not made, -5 attributes unreadable. */
int fota_pool_map(fota_region *region, uint32_t zero, uint32_t offset, uint32_t size, void **address);

/* The compressed-image agents (types 8 to 14, fota_agent_cp2.cpp) and their
 * steps. The codec pool "MyPoolClade" over [address, address + size): 0, or
 * -1; release 0 or -1. */
int clade_pool_create(uintptr_t address, uint32_t size);
int clade_pool_release(void);
/* Expand the image partition's compressed image (descriptor at payload +
 * 76; mode 0 45 words, 1 14 words) into output: 0, -1 no output, -2 to -13
 * memory, reads and decoding. */
int32_t clade_expand(uint32_t payload_offset, uint8_t *output, uint16_t partition, int mode);
/* Code the expanded image into exactly `length` bytes of output: 0, -1 to
 * -4, or the coder's -20 to -24. */
int32_t clade_compress(uint32_t payload_offset, const uint8_t *image, uint8_t *output, uint32_t length, int mode);
int32_t cp2_expand(uint32_t payload_offset, uint8_t *output);
int32_t cp2_compress(uint32_t payload_offset, const uint8_t *image, uint8_t *output, uint32_t length);
/* `length` bytes into logical partition 35 from offset 0, the last partial
 * block through block_buffer (zero-filled): 0, -1 no data, -2 partition,
 * -3/-4 writes. */
int32_t fota_cp2_write_image(uint32_t length, const uint8_t *data, uint8_t *block_buffer);
/* The staged bytes [src, src + length) of partition 35 onto [dst, ...) of
 * the variant's image partition (16, 16, 31, 30), resumable through
 * progress word D: 0, -2/-3 partitions and writes, -4 the progress word. */
int32_t fota_cp2_move(uint32_t src, uint32_t dst, uint32_t length, uint8_t *block_buffer, int variant);
int fota_agent_cp2_configure(uint8_t *entry, int variant);
/* The delta agent's object deltas (fota_agent_object.cpp), marked by bit
 * 31 of the payload's sectors word: the in-place object update of the entry's partition with `ram` bytes of working RAM,
 * one slot per erase block (`sector` must be both partitions' block) and
 * `sectors` blocks at the end of "scrub" (the record area, then the
 * journal's two blocks): 0, -5 memory (or RAM past the pool's window),
 * -6 the engine, -11 a partition in "scrub" or unreadable, -12/-13 the
 * geometry, -14 the record area, -15/-16 the journal. */
#define FOTA_DELTA_OBJECT 0x80000000u
int fota_agent_object(uint8_t *entry, uint32_t ram, uint32_t sector, uint32_t sectors);
/* The image partition of every variant, for tests; 0 the defaults ("pevo",
 * "pevo_tiny", "pevo_paging"). */
void fota_cp2_partition_select(uint16_t id);
int fota_agent_cp2_update(uint8_t *entry, int variant);
/* The delta agent's image addresses start at `base` of its partition (the
 * configure agents' expanded image in the window); 0 otherwise. */
void fota_delta_image_base_set(uint32_t base);
void fota_pool_free(fota_region region);

int fota_activity_gpio_init(void);
void fota_activity_tick(void);
int32_t fota_timetick_get(uint64_t *out);

/* The agent's status mutex, created on first use: fota_status_mutex_init
 * allocates and initialises it from the default heap when there is none
 * yet (a failed allocation leaves none, and the next call tries again);
 * fota_status_mutex is the mutex, null until then. No lock of their own:
 * the first call comes from the agent's single thread. */
void fota_status_mutex_init(void);
zelt_mutex_t *fota_status_mutex(void);
/* Stores value without the bit at position (the bits above it move down
 * one place, the top bit becomes 0): 1 when that bit was set, else 0. A
 * position of 32 or more stores the value unchanged and answers 0. */
int bits_remove(uint32_t *out, uint32_t value, uint32_t position);

#ifdef __cplusplus
}
#endif
#endif
