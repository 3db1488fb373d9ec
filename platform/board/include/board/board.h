/*
 * The simulated board: what is powered and wired before the application
 * processor's boot loader runs, and taken down after the image has stopped.
 *
 * Power-on, in this order:
 *   0. the power chip (hw/pmic.h): its real-time clock starts from
 *      "<state>/rtc" (the host clock when there is none; kept there at
 *      power-off and when set), its power-on status word stays as the
 *      control socket's "power pon" left it (0 at first);
 *   1. the secure world takes the module key, the key-master's hardware key
 *      and the trusted OS's settings and TA key from the state folder (the
 *      development keys without one), and the factory serial number;
 *   2. the modem processor boots beside this one and lays shared memory out
 *      (the image's shared-memory start-up looks for it); its AT parser and
 *      its identity service answer from the state folder's modem profile
 *      (defaults without one);
 *   2a. the boot chain's platform record goes into the global context
 *      (shared-memory item 404) from "<state>/board.ini" (external_host=1:
 *      an external application processor drives the module; the board
 *      then holds the host's lines C and D, pins 54 high and 56 low);
 *   2b. the SD card of the trace path is "<state>/trace_sd.bin"
 *      (BOARD_TRACE_SD_FILE; stream records appended, none without a
 *      state folder);
 *   3. the NAND part comes up: its cells in "<state>/nand.img" (or the
 *      image file named in the options), in RAM without either, unless the
 *      caller opened a chip already, as tests do (a new chip's file is laid
 *      from the prepared factory image on a host thread of its own from
 *      the start of the power-on, beside steps 0 to 2b); the boot chain's
 *      partition table then goes into shared memory (item 9), where the
 *      flash driver finds the file system's partition; a blank "apps"
 *      gets the factory application image (boot/apps_image.h), as
 *      production leaves it, so a state folder made before it had one
 *      gets it too.
 * An image file the NAND model refuses as damaged is left as it is and the
 * part comes up erased in RAM for that run (reported as not come up).
 * The board also keeps what the file system gives up: when a mount finds
 * the file system damaged and is about to format, the board copies the
 * cell file to "<image>.damaged" first (the first such copy is kept; a
 * later damaged boot does not replace it).
 * The image therefore always finds a NAND and its partition table when the
 * modem is up; which medium backs the cells is the board's business only.
 */
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#define BOARD_TRACE_SD_FILE "trace_sd.bin"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct board_options {
  const char *state_dir;  /* the state folder: module key, modem profile, NAND image; null or "": none */
  const char *nand_image; /* the NAND's cell file when set, in place of "<state>/nand.img" */
} board_options;

/* Powers the board on (opt may be null). -> 0, or -1 when a part did not
 * come up (the cause is on stderr); the image may still be booted, as the
 * boot loader of a board with a failed part would. */
int board_power_on(const board_options *opt);

/* Takes the board down after the image has stopped: the NAND is closed
 * (its cell file flushed), the clock controller, bus QoS and BAM go back
 * to their power-on state, and the modem's end of the data path (the
 * multiplexer's far end and the data links) stops; the next power-on
 * starts it again. */
void board_power_off(void);

/* The power chip's alarm, which powers the board on when its time comes:
 * -> 1 when it is enabled; *at is its time, *now the clock's and *set_at
 * the clock's when the alarm time was written, in seconds since 1970 (any
 * may be null). */
int board_wake_alarm(uint32_t *at, uint32_t *now, uint32_t *set_at);

/* The power chip's power-on control register (0x880; bit 5: power-on
 * suppression). */
uint32_t board_pon_ctrl(void);

/* Sets the power chip's clock to secs and keeps it for the next power-on
 * (the clock of a board that stayed off until then). */
void board_rtc_keep(uint32_t secs);

/* Programs len bytes into the partition at the byte offset (a block
 * multiple; its good blocks, erased first) as production would, between
 * board_power_on and the boot (`appsimage --program
 * <partition>[@offset]=<file>`): 0, or -1 (no such partition, not aligned,
 * too long). */
int board_program_partition(const char *name, uint64_t offset, const void *data, uint32_t len);
/* SHA-256 of the partition's first length bytes (UINT64_MAX: all of it);
 * *covered gets the length. 0, or -1. */
int board_partition_sha256(const char *name, uint64_t length, uint8_t out[32], uint64_t *covered);

/* Control-socket commands of the board: the power chip's "rtc", "rtc set
 * <s>", "power pon <hex>", the partitions' "flash info" and "flash sha256
 * <partition> [length]" (call before the socket starts). */
void board_register_control_commands(void);

/* The trusted-environment images (signed Farrow and trusted-application
 * images, tools/teesign): board_tee_images_load finds every readable
 * "*.mbn" of a host folder (null, "" or "none": none) before the image
 * boots, -> the number, or -1 when the folder cannot be read;
 * board_tee_images_put reads each one and puts it where it is missing from
 * the flash file system's "/firmware/image/" or differs there, through ops,
 * -> the number written (no copy is kept between the calls). The composition
 * runs the put on the file system's task right after its mount (the file
 * seam's backend hook), so the images are in place before the trusted
 * environment's start-up looks for them. */
typedef struct board_file_ops {
  int (*open)(const char *path);
  int32_t (*read)(int fd, void *buf, uint32_t len);
  int (*close)(int fd);
  int (*put)(const char *path, const void *data, size_t len);
} board_file_ops;
int board_tee_images_load(const char *dir);
int board_tee_images_put(const board_file_ops *ops);

/* -> 1 when the file system was formatted during this power-on because the
 * mount found it damaged, else 0. */
int board_fs_formatted_after_damage(void);

/* Keeps the cell file as "<image>.damaged" (the first copy stays) and
 * notes the damage for board_fs_formatted_after_damage. The composition
 * that boots the image installs it as the file system's damage hook
 * (efs_set_damage_hook), between board_power_on and board_power_off, so
 * the board itself links no firmware. */
void board_keep_damaged_nand(const char *what);

#ifdef __cplusplus
}
#endif
#endif
