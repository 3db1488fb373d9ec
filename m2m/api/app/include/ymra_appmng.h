/*
 * Application manager of the module API: the customer applications listed
 * in "/mod/appcfg.ini" (module images "/mod/<name>"), loaded into module
 * instances and started at start-up or on request, stopped and deleted on
 * request; the AT commands for applications; and the main task "m2m_app".
 *
 * Requests reach the manager task "TskAppMng" as messages on "appMng_Q";
 * only that task loads, starts and stops modules, holding the manager
 * mutex for the whole of one request. The manager mutex also guards the
 * configuration list, the application list and the configuration file.
 *
 * Configuration file (CR LF lines, every block after an empty line):
 *   [m2m]  run=<0|1|4>  delay=<0..60>
 *   [exe]  name=<image>  address=0x<link address>  args=<text>
 *          delay=<seconds>  run=<0|1>
 *
 * Decisions (open points, settled here):
 *  - The configuration list and the application list are tables of
 *    YMRA_APPMNG_MAX_APPS entries; an "[exe]" section beyond that is
 *    ignored.
 *  - A start loads the image afresh ("/mod/<name>") and a stop unloads it,
 *    so a replaced image is picked up at the next start and nothing of a
 *    stopped application stays in memory. ELF images are authenticated;
 *    unsigned (preamble) images start only where the device's owner allows
 *    them (ZELT_MODULE_ALLOW_UNSIGNED_FILE), as for every module.
 *  - After a failed run-mode step the manager's task and queue are gone:
 *    calls that need the manager then answer 20 (initialisation failed).
 *  - An application reads its arguments with the OS layer's call
 *    (ymra_os_api_args): the text its entry held when it was started, so
 *    an AT#M2MARG while it runs counts from its next start.
 *  - An encrypted application file is one with a number in the application
 *    tables (at_app_file_key_id). ymra_appMng_getCryptoAppRamSize decrypts
 *    its 176-byte header as the module reader decrypts the whole image:
 *    AES-CBC from an all-zero chaining value under the key of the staged
 *    secure item whose id is that number (restricted items too), inside
 *    Quillon. A file without a number has no key: the call answers 0 and
 *    the caller falls back to the plain preamble.
 *
 * AT commands (settled here; the texts are the system's own):
 *  - AT+M2M=<run>[,<delay>]  run mode 0, 1 or 4 and the delay 0..60 s of
 *    the "[m2m]" block; AT+M2M? gives "+M2M: <run>,<delay>"; AT+M2M=?
 *    gives "+M2M: (0,1,4),(0-60)".
 *  - AT#M2MRUN=<mode>,<name>[,<delay>]  mode 0 stops the application and
 *    clears its run flag; 1 sets its run flag (and delay when given) and
 *    starts it; 2 sets the run flag and the delay only (next start-up). An
 *    image in "/mod" that is not configured yet is added. AT#M2MRUN? lists
 *    "#M2MRUN: "<name>",<run>,<delay>,<state>" per application (state 0
 *    idle, 1 starting, 2 running, 4 stopped); AT#M2MRUN=? gives
 *    "#M2MRUN: (0-2),<name>,(0-65535)".
 *  - AT#M2MARG=<name>,<args>  stores the arguments; AT#M2MARG? lists
 *    "#M2MARG: "<name>","<args>"".
 *  Errors are +CME ERROR 4 (operation not supported) for a bad parameter
 *  and 100 (unknown) when the manager refuses.
 */
#ifndef YMRA_APPMNG_H
#define YMRA_APPMNG_H

#include <stdint.h>

#include "rtos/rtos_module.h"
#include "ymra_atp.h"
#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_APPMNG_CONFIG_FILE "/mod/appcfg.ini"
#define YMRA_APPMNG_DIR "/mod"
#define YMRA_APPMNG_MAX_APPS 16u
#define YMRA_APPMNG_NAME_MIN 5u
#define YMRA_APPMNG_NAME_MAX 64u
#define YMRA_APPMNG_ARGS_MAX 128u
#define YMRA_APPMNG_DELAY_MAX 60u
#define YMRA_APPMNG_ERROR_NAME "error_name"

/* Run modes of the "[m2m]" block. */
#define YMRA_APPMNG_RUN_NONE 0u
#define YMRA_APPMNG_RUN_START 1u
#define YMRA_APPMNG_RUN_DELAYED 4u

/* Request primitives of the manager queue. */
#define YMRA_APPMNG_PRIM_LOAD 0u
#define YMRA_APPMNG_PRIM_STOP 1u
#define YMRA_APPMNG_PRIM_START_ALL 2u
#define YMRA_APPMNG_PRIM_DELETE 3u
#define YMRA_APPMNG_PRIM_RESTART 4u

/* Application states. */
#define YMRA_APPMNG_STATE_IDLE 0u
#define YMRA_APPMNG_STATE_STARTING 1u
#define YMRA_APPMNG_STATE_RUNNING 2u
#define YMRA_APPMNG_STATE_STOPPING 3u
#define YMRA_APPMNG_STATE_STOPPED 4u

/* Results. */
#define YMRA_APPMNG_RESULT_OK 0u
#define YMRA_APPMNG_RESULT_ERROR 1u
#define YMRA_APPMNG_RESULT_NULL 2u
#define YMRA_APPMNG_RESULT_BUSY 9u
#define YMRA_APPMNG_RESULT_INIT_FAILED 20u
#define YMRA_APPMNG_RESULT_EMPTY 16u
#define YMRA_APPMNG_RESULT_NOT_FOUND 17u

/* Configuration entry ("[exe]" section). */
typedef struct ymra_appmng_entry {
  char name[YMRA_APPMNG_NAME_MAX + 1];
  uint32_t address;
  char args[YMRA_APPMNG_ARGS_MAX + 1];
  uint8_t has_args;
  uint32_t delay;
  uint8_t run;
  uint8_t used;
} ymra_appmng_entry;

/* Application record: the handle of the ymra_appMng_ calls. */
typedef struct ymra_appmng_app {
  ymra_appmng_entry *entry;
  uint32_t word;
  rtos_module_instance *instance;  /* null until loaded */
  uint32_t phys_base;
  uint32_t code_crc;
  uint16_t start_delay;
  uint16_t pending_delay;
  uint8_t run;
  void *timer;                     /* delayed start (OS-layer timer), null when none */
  uint32_t state;                  /* bits 0-3 state, bit 4 run flag, bit 5 reserved */
  uint8_t used;
  char module_name[YMRA_APPMNG_NAME_MAX + 1]; /* the instance's name (stays while loaded) */
} ymra_appmng_app;

/* ---- start-up ---------------------------------------------------------------- */
int32_t ymra_hivebay_start(void);
uint32_t ymra_appMng_init(void);
/* Initialisation status: 0 running, 1 finished, 2 failed. */
uint8_t ymra_appMng_initStatus(void);

/* ---- configuration ------------------------------------------------------------ */
uint32_t ymra_appMng_update(void);
uint32_t ymra_appMng_saveConfig(void);
uint32_t ymra_appMng_setRun(uint32_t delay, uint32_t run_mode);
void ymra_appMng_getRun(uint32_t *delay, uint32_t *run_mode);
/* Parses configuration text into the configuration list (tests and the
 * reader); 1, or 0 when it cannot be parsed. */
uint32_t ymra_appMng_parseConfig(const char *text, uint32_t length);
/* Configuration entries (in list order) and their count. */
uint32_t ymra_appMng_configCount(void);
ymra_appmng_entry *ymra_appMng_configAt(uint32_t index);
/* Adds (or finds) the entry of an image name: null when the list is full. */
ymra_appmng_entry *ymra_appMng_configAdd(const char *name);
/* Drops every configuration entry and application record (tests). */
void ymra_appMng_reset(void);
/* nonzero when "/mod/<name>" exists and the name ends in ".bin". */
uint32_t ymra_appMng_checkImage(const char *name);

/* ---- applications ------------------------------------------------------------ */
uint8_t ymra_appMng_count(void);
/* The application manager's task ("TskAppMng"), null before its start. */
YMRA_OS_TASK_HANDLE ymra_appMng_task(void);
#define YMRA_APPMNG_TASK_PRIORITY 190u
ymra_appmng_app *ymra_appMng_getHandleByIndex(uint8_t index);
ymra_appmng_app *ymra_appMng_getHandleByName(const char *name);
/* 0 valid; else 1 with *code 2 null, 16 empty list, 17 not found. */
uint32_t ymra_appMng_checkHandle(ymra_appmng_app *app, uint32_t *code);
/* 0 never started, 1 start requested, 2 running, 3 stop requested, 4
 * stopped: also a running one whose module ended (the kernel stopped it
 * after a fault). */
uint32_t ymra_appMng_state(const ymra_appmng_app *app);
uint32_t ymra_appMng_start(ymra_appmng_app *app);
uint32_t ymra_appMng_stop(ymra_appmng_app *app);
uint32_t ymra_appMng_restart(ymra_appmng_app *app);
uint32_t ymra_appMng_del(ymra_appmng_app *app);
/* Record for a configured name, created when the image is usable. */
ymra_appmng_app *ymra_appMng_addByName(const char *name);
uint32_t app_mng_start(ymra_appmng_app *app);
uint32_t app_mng_stop(ymra_appmng_app *app);
/* Stops every running application (termination). */
void ymra_appMng_stopAll(void);
/* The compare and free callbacks of a module-API handle list of
 * application records. cmp_name: -1 when either is null, else the sign of
 * strcmp(name, the name of the record's configuration entry); a record
 * without an entry sorts after every name. free_app: nothing for null;
 * else stops and deletes the record's timer, clears the configuration
 * entry when the record owns it (state bit 5, a reserved application's
 * own entry) and returns the record's slot to its table by clearing it.
 * The records live in the manager's tables, not on a heap: nothing is
 * given back to an allocator. */
int ymra_appMng_cmp_name(void *name, void *app);
void ymra_appMng_free_app(void *app);

/* ---- reserved applications ------------------------------------------------------ */
/* An image that is not in the configuration, loaded and started under the
 * module name "Reserved_app"; its record is in the reserved list (state
 * bit 5) and the ymra_appMng_ calls take it like any record. */
#define YMRA_APPMNG_RESERVED_MAX 4u
#define YMRA_APPMNG_RESERVED_MODULE "Reserved_app"
#define YMRA_APPMNG_RESERVED_BIT 0x20u
/* The image header: the module preamble followed by the header checksum. */
#define YMRA_APPMNG_HEADER_BYTES 164u
#define YMRA_APPMNG_HDR_CODE_SIZE 56u   /* u32: code size, header included */
#define YMRA_APPMNG_HDR_DATA_SIZE 68u   /* u32: bytes that follow the code */
#define YMRA_APPMNG_HDR_CODE_CRC 124u   /* u32: checksum of code and data */
#define YMRA_APPMNG_HDR_HEADER_CRC 160u /* u32: checksum of the header, this field 0 */
/* The checksums are CRC-32 (0x04C11DB7, most significant bit first, no
 * reflection, no final inversion) started from the CRC of this text (from
 * 0) so that they name this maker's application images. */
#define YMRA_APPMNG_CRC_SEED_TEXT "m2m-app-image-crc1"
#define YMRA_APPMNG_RESULT_NO_MEMORY 3u
#define YMRA_APPMNG_RESULT_BAD_NAME 11u
#define YMRA_APPMNG_RESULT_NO_FILE 14u
#define YMRA_APPMNG_RESULT_CODE_CRC 18u
#define YMRA_APPMNG_RESULT_HEADER_CRC 19u
#define YMRA_APPMNG_RESULT_ALREADY_LOADED 23u
/* header: the loaded image (header, code, data in one piece); copy: room
 * for YMRA_APPMNG_HEADER_BYTES or null; code_crc receives the code
 * checksum or is null. 0 both match, 11 null header, 19 header, 18 code
 * and data (also over the padding to 16 bytes). */
uint32_t ymra_appMng_checkImageCrc(const uint8_t *header, uint8_t *copy, uint32_t *code_crc);
/* name: a file of YMRA_APPMNG_DIR (or an absolute path); option 0 checks
 * the checksums first. 0 started (*out the record), else a code (*out
 * null): 11 null name, 14 the file does not open, 3 no memory, 23 loaded
 * already, 19/18 checksums, 1 any other failure, or the reserved list's. */
uint32_t ymra_appMng_startReserved(const char *name, uint16_t option, ymra_appmng_app **out);
/* The same with the image read from the raw flash partition named by
 * partition ("0:SPARE"), from its first page; name keys the record. The
 * file-system checks (14, protected files) do not apply. */
uint32_t ymra_appMng_startReservedFromPartition(const char *partition, const char *name, uint16_t option,
                                                ymra_appmng_app **out);
/* RAM size of an encrypted image: 1 with *size, 0 on failure. */
uint32_t ymra_appMng_getCryptoAppRamSize(const char *name, uint32_t *size);

/* Mode 3 with delay -1: stops every application of the list, keeping their
 * start settings (fails only when a stop answers 23); mode 4: starts the
 * applications of the configuration. 1 on success, 0 otherwise. */
#define YMRA_APPMNG_STOP_ALL_MODE 3
#define YMRA_APPMNG_RUN_ALL_MODE 4
int32_t stopOrRun(int32_t mode, int32_t delay);

/* ---- AT commands --------------------------------------------------------------- */
void init_m2mapps_AT_cmd(ymra_atp_handle_t h);
/* The AT task of the application commands (null before their init). */
atptask_handle_t ymra_appmng_at_task(void);

#ifdef __cplusplus
}
#endif
#endif
