/*
 * The USB configuration selector: the stack's configuration items, the 64
 * stored compositions, the choice of one at start, the device parameters
 * built from it, the platform record and the boot-download record.
 *
 * Lifecycle: everything here is filled once by `hsusb` in the start-up
 * thread, before the stack thread runs; afterwards the composition, the
 * instance map and the item values are read-only, so the adaptation layers
 * read them without the stack lock. Only item `device_composition` is ever
 * written back, and only by the start.
 *
 * Decisions:
 * - A composition that lists kind 13 (a kind of no driver class) is not
 *   selectable: its record counts kind 13 among the ACM-class functions,
 *   which the check of the composition refuses, so choosing it would stop
 *   the system at every start. The stored value is treated as unusable,
 *   the default is taken and written back, and the next start boots the
 *   default at once.
 * - idVendor is a product setting (`hsu_conf_sel_set_vendor_id`); until the
 *   product sets it, the device reports HSU_VENDOR_ID_PLACEHOLDER, which
 *   is a placeholder and belongs to nobody.
 * - Driver type 11 of the composition records is the core's vendor
 *   function driver (FD_VENDOR); only the disabled record 0x03 uses it.
 * - The legacy identity source of the serial number always fails in this
 *   system and is not provided: the serial is the chip serial register.
 */
#ifndef HSU_CONF_SEL_H
#define HSU_CONF_SEL_H

#include <stddef.h>
#include <stdint.h>

#include "hsusb_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interface kinds of a composition --------------------------------- */
typedef enum {
  HSU_IFACE_NONE = 0,
  DIAG_HSU_IFACE = 2,
  NMEA_HSU_IFACE = 3,
  SER3_HSU_IFACE = 4,
  SER4_HSU_IFACE = 5,
  SER5_HSU_IFACE = 6,
  SER6_HSU_IFACE = 7,
  DCI_HSU_IFACE = 8,
  VORX_HSU_IFACE = 9,
  VEXA_HSU_IFACE = 11, /* modem port */
  CSVT_HSU_IFACE = 12,
  HSU_IFACE_NO_CLASS_13 = 13,
  HSU_IFACE_ECM_FIRST = 15,
  HSU_IFACE_ECM_LAST = 27,
  HSU_IFACE_AUDIO_LOG = 29,
  HSU_IFACE_KINDS = 30,
} hsu_iface_type;

#define HSU_COMP_MAX_IFACES 30u
#define HSU_COMP_TABLE_SIZE 66u /* 64 compositions and two empty records */
#define HSU_INSTANCE_NONE 0xFFu

/* One stored composition. */
typedef struct {
  uint8_t id;
  uint8_t nv_value; /* value of item device_composition that selects it */
  uint16_t product_id;
  uint8_t kind;     /* 0 plain, 1 CDC device class, 2-5 and 7 platform groups,
                       6 alternative product */
  uint8_t reserved;
  uint8_t num_obex; /* kinds 2-9 */
  uint8_t num_acm;  /* kinds 11-12 (and 13 as the records count it) */
  uint8_t num_ecm;  /* kinds 15-27 */
  uint8_t num_type11;
  uint8_t reserved2[4];
  uint8_t ifaces[HSU_COMP_MAX_IFACES];
  uint16_t unused_words[7];
  uint8_t enabled;
} hsu_comp_info;

extern const hsu_comp_info hsu_comp_table[HSU_COMP_TABLE_SIZE];

/* ---- Configuration items ---------------------------------------------- */
enum {
  HSU_NV_USB_CORE_SELECT = 0,
  HSU_NV_HIDE_FTL,
  HSU_NV_REMOTE_WAKEUP_DELAY,
  HSU_NV_DISABLE_LPM,
  HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND,
  HSU_NV_DISABLE_SLEEP_VOTING,
  HSU_NV_PHY_CONFIG,
  HSU_NV_DEVICE_COMPOSITION,
  HSU_NV_LDO_POWER_COLLAPSE,
  HSU_NV_GPIO_REMOTE_WAKEUP_TIMEOUT,
  HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING,
  HSU_NV_DISABLE_A2_PC_FOR_SUSPEND,
  HSU_NV_A2_PC_DEBOUNCE_TIME_FOR_SUSPEND,
  HSU_NV_AHB2AHB_BYPASS,
  HSU_NV_IGNORE_DTR_DROP,
  HSU_NV_PERFORMANCE_SETTINGS,
  HSU_NV_UL_BAM_BYPASS,
  HSU_NV_ECM_RX_DSM_ITEM_SIZE,
  HSU_NV_ECM_RX_DSM_ITEM_CNT,
  HSU_NV_ECM_RX_TIMEOUT_MS,
  HSU_NV_DUN_LOG_ENABLED,
  HSU_NV_AUDIO_SELF_LOOPBACK_ENABLED,
  HSU_NV_COMPLIANCE_TEST_MODE_ENABLED,
  HSU_NV_SS_PHY_DISABLED,
  HSU_NV_ITEM_COUNT,
};

#define HSU_NV_DIR "/nv/item_files/hsusb/"
#define HSU_NV_UNREAD 0xFFFFFFFFu

typedef struct {
  uint8_t id; /* equal to the record's position */
  const char *path;
  uint32_t default_value;
  uint32_t value; /* HSU_NV_UNREAD before the start-up read */
  uint8_t size;   /* bytes in the item file, at most 4 */
} hsu_conf_sel_nv_item;

/* Publishes the list of item files ("/nv/item_files/conf/hsusb<N>.conf"). */
void hsu_conf_sel_nv_write_conf_files(void);
/* Reads every item once (defaults for missing or unreadable files). */
void hsu_conf_sel_nv_read_all(void);
/* Reads one item file into the item's value: 1 read, 0 default taken. */
int hsu_conf_sel_nv_read_item(uint32_t id);
/* Writes size bytes of value to the item file: 1 on success. */
int hsu_conf_sel_nv_efs_write(uint32_t id, uint32_t value);
uint32_t hsu_conf_sel_nv_value(uint32_t id);
/* The item record (tests and the debug dump); null outside the table. */
const hsu_conf_sel_nv_item *hsu_conf_sel_nv_item_get(uint32_t id);
/* The bus layer's answer to item disable_lpm: 1 low-power entry allowed. */
uint8_t hsu_conf_sel_nv_lpm_allowed(void);

/* Read accessors other layers use. */
uint32_t hsu_conf_sel_remote_wakeup_delay(void);
uint8_t hsu_conf_sel_reconnect_on_reset_during_suspend(void);
uint8_t hsu_conf_sel_disable_sleep_voting(void);
uint8_t hsu_conf_sel_device_composition(void);
uint8_t hsu_conf_sel_aggressive_ep0_error_capturing(void);
uint8_t hsu_conf_sel_disable_a2_pc_for_suspend(void);
uint8_t hsu_conf_sel_ignore_dtr_drop(void);
uint8_t hsu_conf_sel_performance_settings(void);

/* ---- Composition queries ---------------------------------------------- */
/* The enabled record of item value v, or null. */
const hsu_comp_info *hsu_conf_sel_comp_by_nv_value(uint8_t v);
const hsu_comp_info *hsu_conf_sel_get_cur_comp(void);
/* Instance number of kind (1-29) within its class, HSU_INSTANCE_NONE when
 * the composition lacks it. Kind 0 or 30 and above stop the system. */
uint8_t hsu_conf_sel_iface_instance(uint32_t kind);
int hsu_conf_sel_uses_alt_product_string(void);
int hsu_conf_sel_is_standard_ecm(void);
uint8_t hsu_conf_sel_num_net_instances(void);
/* Whether Ethernet adaptation-layer instance i is one of the first
 * min(network instances, 2). */
int hsu_conf_sel_ecm_instance_is_net(uint8_t instance);
int hsu_conf_sel_ecm_int_ep_sharing(void);
int hsu_conf_sel_stack_started(void);
uint8_t hsu_conf_sel_default_nv_value(void);
/* Refuses 255 and above; otherwise the default composition's item value. */
void hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t value);
/* Checks the composition and fills the instance map; a mismatch stops. */
void hsu_conf_sel_comp_validate(const hsu_comp_info *comp);
/* Chooses the composition from item device_composition (rewriting an
 * unusable value with the default's) and checks it. */
const hsu_comp_info *hsu_conf_sel_choose_composition(void);

uint32_t hsu_conf_sel_num_of_cores(void);
uint8_t hsu_conf_sel_primary_core_index(void);

/* ---- Device parameters ------------------------------------------------ */
/* Placeholder vendor id reported until the product sets its own. */
#define HSU_VENDOR_ID_PLACEHOLDER 0xFFFFu
void hsu_conf_sel_set_vendor_id(uint16_t vid);
uint16_t hsu_conf_sel_vendor_id(void);

/* The chip serial number as lower-case hexadecimal (no leading zeros). */
const char *hsu_conf_sel_serial_number(void);

/* The parameters handed to jstart_stack for core 0 (valid after the
 * start, or after hsu_conf_sel_build_device_params). */
const device_params_t *hsu_conf_sel_device_params(void);
int hsu_conf_sel_build_device_params(const hsu_comp_info *comp);
/* Bytes of the USB memory pool the start reserves. */
uint32_t hsu_conf_sel_pool_size(void);

/* Where the start calls pieces that are brought up elsewhere. A null
 * bring_up or al_init is skipped; a null start_stack is jstart_stack, a
 * null vbus_start hsu_vregmgr_pmic_vbus_register and a null power_init
 * hsu_power_init. Tests and the image set them before `hsusb`. */
typedef struct {
  void (*power_init)(void);                       /* regulator, clocks, XO */
  int (*bring_up)(uint32_t core_index);           /* controller and PHY */
  int (*start_stack)(const jstart_options_t *opts);
  int (*al_init)(void);                           /* adaptation layers */
  void (*vbus_start)(void);                       /* VBUS and regulator */
} hsu_conf_sel_seams_t;
void hsu_conf_sel_set_seams(const hsu_conf_sel_seams_t *seams);

/* The core restart a plug-in runs (set as the bus notifications' restart
 * at stack start); on "hsu_al_task" with the stack lock taken. */
void hsu_conf_sel_stack_utils_device_restart_core(uintptr_t core);
/* The integrator's hook called after each restart (none in this system). */
void hsu_conf_sel_set_restart_hook(void (*hook)(uint8_t core));

/* The start-up entry of the USB stack. */
void hsusb(void);

/* ---- Platform record -------------------------------------------------- */
typedef struct {
  uint8_t kind; /* equal to the index; 4: USB hardware is not touched */
  uint32_t platform_info;
  uint32_t first_pin;
  uint32_t remote_wakeup_pin;
  uint32_t vdd_log_pins[2];
  uint8_t default_comp_nv_value;
  uint8_t flags[3];
  uint8_t ss_phy_disabled_default;
  uint8_t state;
  uint8_t nv_files_disabled;
  uint8_t last;
} hsu_platform_info_t;

enum { HSU_PLATFORM_DEFAULT = 0, HSU_PLATFORM_NO_HW = 4, HSU_PLATFORM_NO_PMIC_VBUS = 5 };

/* Selects the record from the chip id and hands its default composition
 * value to the selector. */
void hsu_platform_init(void);
const hsu_platform_info_t *hsu_platform_get_info(void);
/* Where platform init reads the chip id and the platform-information
 * word (0 on success); null restores the chip's devices. */
typedef int (*hsu_platform_source_fn)(uint32_t *chip_id, uint32_t *platform_word);
void hsu_platform_set_source(hsu_platform_source_fn source);
/* Preferred string index of kind 0-3 (0xFF none). */
uint8_t hsu_platform_string_index(uint32_t kind);
int hsu_platform_feature_query(uint32_t code);
/* The power processor's oscillator-shutdown counters (without and with VDD
 * minimisation); the first is logged. */
uint32_t hsu_platform_get_counter_xo_shutdown(void);
uint32_t hsu_platform_get_counter_xo_shutdown_vddmin(void);
void hsu_platform_log_xosd_and_vddmin_info(void);

/* ---- Boot-download record (shared internal memory) -------------------- */
#define HSU_DLOAD_RECORD_PA 0x086280C8u
#define HSU_DLOAD_RECORD_BYTES 140u /* product id, 128-byte serial, 2 words */
#define HSU_DLOAD_DEFAULT_PRODUCT_ID 0x9002u
/* Writes the product id and, unless skip_serial, the serial number. */
void hsu_boot_dload_fill(uint16_t product_id, const char *serial, int skip_serial);

#ifdef __cplusplus
}
#endif

#endif
