/*
 * The trace blocks' drivers as devices of the device-access framework.
 * Each reads its configuration from its device properties (DALProp.h) on
 * first attach, keeps its block's base, and serialises its operations with
 * its own mutex; register changes go unlock, (claim,) change, (release,)
 * lock.
 *
 * STM (ids VORX_DEVICE_STM_PORTS 0x0200014E and VORX_DEVICE_STM_CONFIG
 * 0x0200014D, interface version 0x10001; properties "stm_claim_tag",
 * "stm_phys_addr", "stm_sp_base_addr", "stm_base_port", "stm_num_ports",
 * optional "stm_base_port_dma", "stm_num_ports_dma"). Slots:
 *   9  set parameter (id, value)       10 get parameter (id, int32 out)
 *   11 alloc port (dma, uint32 address out): 0, or -1 with none free
 *   12 free port (address)              13 capability (uint32 out): 0x10001
 * TMC ("DALDEVICEID_TMC"). Slots:
 *   9 set mode (0-4, 6)   10 get mode (uint32 out)   11 enable   12 disable
 *   13 flush (stop)       14 read (buffer, bytes, uint32 bytes-read out)
 *   15 set ETR buffer (address, words)
 *   16 ETR write pointer (uint32 out): where its next record goes
 *   17 the pipe from the ETR to the USB trace port (on)
 * Funnels (id VORX_DEVICE_FUNNEL 0x0200014F; "num_tfunnels",
 * "tfunnel_phys_addrs", and one property per port name: {funnel, port}):
 *   9 set port (name, on): 2 for an unknown name; VORX_FUNNEL_ALL sets
 *     every port of every funnel          10 port enabled? (name, out)
 * Hardware events ("DALDEVICEID_HWEVENT"; "hwevent_config" {address, value}
 * pairs, "hwevent_config_size" their count; "hwevent_addr_check" {first,
 * last address} ranges, "hwevent_addr_check_size" their count, without
 * which the device does not attach): 9 write register (address, value): 3
 * for an address outside the allowed ranges; 10 apply the configuration
 * (each pair's address checked the same way).
 *
 * Every operation of the three drivers below names its block by text and
 * answers 2 for a name no property lists, 3 for an unknown kind, type,
 * parameter or dataset, -1 for another bad argument.
 * Cross triggers ("DALDEVICEID_CTI"; "num_channels", "num_triggers",
 * "cti_phys_addrs_len" (its first byte the number of blocks, at most
 * VORX_CTI_MAX_BLOCKS), "cti_phys_addrs": vorx_cti_block entries, each
 * name within 63 characters), through cti_dal_* below; the slots:
 *   9  map (name, trigger, channel | type << 16; type CTI_TRIGGER_IN 0,
 *      CTI_TRIGGER_OUT 1): the channel's bit in the trigger's enable
 *      register, and the block enabled
 *   10 unmap (same arguments): the bit cleared; the block stays enabled
 *   11 reset (name, or "all" for every block in table order): every
 *      enable cleared and the block disabled
 *   12 query the enables (name, type, vorx_cti_enables out)
 *   13 trigger a channel (name, kind 0 set, 1 clear, 2 pulse, channel)
 *   results CTI_OK 0, CTI_NO_BLOCK 2, CTI_BAD_TYPE 3, CTI_BAD_TRIGGER 4,
 *   CTI_BAD_CHANNEL 5; the checks come before the lookup, so a refused
 *   operation writes no register.
 * Aggregators ("DALDEVICEID_TPDA"; "tpda_device_list_len",
 * "tpda_device_list": vorx_tpda_device entries):
 *   9  port (name, port 0-31, on): enable with element size 2, or off
 *   10 set (name, parameter VORX_TPDA_*, value)
 * Monitors ("DALDEVICEID_TPDM"; "tpdm_device_attributes_len",
 * "tpdm_device_attributes": vorx_tpdm_device entries). A dataset is one of
 * the masks 0x01, 0x02, 0x08, 0x10 and 0x44, whose control registers sit
 * at 0x000, 0x780, 0x500, 0x280 and 0xA00:
 *   9  datasets (name, mask, on): 3 when the mask names a dataset the
 *      monitor does not support
 *   10 supported mask (name, uint32 out)   11 enabled mask (name, out)
 *   12 the monitor's aggregator port (name, vorx_tpdm_route out)
 *   13 read a configuration word (name, range << 16 | index, uint32 out);
 *      ranges 0 (160 words at 0x000), 1 (32 at 0x980), 2 (128 at 0xA80);
 *      an index outside its range answers -1
 *   14 write one (name, range << 16 | index, value)
 *   15 element range of the first dataset (name, first | last << 16, on):
 *      elements first to last (0-255) set or cleared; 3 when first > last
 *      or an element is 256 or above, and nothing changes
 *   16, 17 get (out) and set (value) a first-dataset parameter (name,
 *      parameter, ...): 1 control bit 1, 2 option bit 0, 3 option bit 1
 *   18, 19 the same for the second dataset: 1, 2 control bits 1, 2; 3, 4
 *      option bits 0, 1; 5-8 the words at 0xA08-0xA14; 9 control bits
 *      10-17; 10 bits 8-9; 11 option bit 2; 12 control bits 18-20
 *      Slots 15-19 answer 2 for a monitor not listed or without the
 *      dataset (feature 0x02 the first, 0x04 the second), 3 for an unknown
 *      parameter (a get stores 0); a set clears the dataset's enable bit
 *      around the change. The first enable of a dataset (slot 9) lays its
 *      defaults once a boot: first, option bits 0 and 2 and the eight
 *      pattern masks all ones; second, control bit 1 and option bit 1.
 *   20 control bit (name, dataset | bit << 8 | value << 16): bit 1-31 of the
 *      control register of each dataset in the mask
 *   21, 22 read (out) and write (value) one dataset's control register
 *   23, 24 read and write the register after it (+4): its trigger and
 *      time-stamp settings
 */
#ifndef VORX_DAL_H
#define VORX_DAL_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORX_DEVICE_STM_CONFIG 0x0200014Du
#define VORX_DEVICE_STM_PORTS 0x0200014Eu
#define VORX_DEVICE_FUNNEL 0x0200014Fu
#define VORX_STM_INTERFACE_VERSION 0x00010001u
#define VORX_TMC_NAME "DALDEVICEID_TMC"
#define VORX_HWEVENT_NAME "DALDEVICEID_HWEVENT"
#define VORX_FUNNEL_ALL "all"
#define VORX_CTI_NAME "DALDEVICEID_CTI"
#define VORX_TPDA_NAME "DALDEVICEID_TPDA"
#define VORX_TPDM_NAME "DALDEVICEID_TPDM"
#define VORX_BLOCK_NAME_BYTES 64u
#define VORX_CTI_MAX_TRIGGERS 32u

/* Results of the trace drivers' operations. */
#define VORX_DAL_UNKNOWN_NAME 2
#define VORX_DAL_UNSUPPORTED 3

enum {
  VORX_STM_SET_PARAM = 9,
  VORX_STM_GET_PARAM = 10,
  VORX_STM_ALLOC_PORT = 11,
  VORX_STM_FREE_PORT = 12,
  VORX_STM_CAPABILITY = 13,
  VORX_STM_SLOTS = 14,
};
enum {
  VORX_TMC_SET_MODE = 9,
  VORX_TMC_GET_MODE = 10,
  VORX_TMC_ENABLE = 11,
  VORX_TMC_DISABLE = 12,
  VORX_TMC_FLUSH = 13,
  VORX_TMC_READ = 14,
  VORX_TMC_SET_ETR_BUFFER = 15,
  VORX_TMC_WRITE_POINTER = 16,
  VORX_TMC_USB_PIPE = 17,
  VORX_TMC_SLOTS = 18,
};
enum { VORX_FUNNEL_SET = 9, VORX_FUNNEL_GET = 10, VORX_FUNNEL_SLOTS = 11 };
enum { VORX_HWEVENT_WRITE = 9, VORX_HWEVENT_APPLY = 10, VORX_HWEVENT_SLOTS = 11 };

enum { VORX_CTI_MAP = 9, VORX_CTI_UNMAP = 10, VORX_CTI_RESET = 11, VORX_CTI_READ = 12, VORX_CTI_CHANNEL = 13, VORX_CTI_SLOTS = 14 };
/* The trace control service's types (its commands and the debug agent's). */
enum { VORX_CTI_TRIGGER_OUT = 0, VORX_CTI_TRIGGER_IN = 1 };
/* The driver's. */
enum { CTI_TRIGGER_IN = 0, CTI_TRIGGER_OUT = 1 };
enum { CTI_OK = 0, CTI_NO_BLOCK = 2, CTI_BAD_TYPE = 3, CTI_BAD_TRIGGER = 4, CTI_BAD_CHANNEL = 5 };
#define VORX_CTI_MAX_BLOCKS 8u
enum { VORX_CTI_SET = 0, VORX_CTI_CLEAR = 1, VORX_CTI_PULSE = 2 };
enum { VORX_TPDA_PORT = 9, VORX_TPDA_SET = 10, VORX_TPDA_SLOTS = 11 };
enum {
  VORX_TPDA_SYNC_COUNT = 0,
  VORX_TPDA_FLAG_PACKETS = 1,
  VORX_TPDA_FREQ_TIMESTAMP = 2,
  VORX_TPDA_FREQ_REQUEST = 3,
  VORX_TPDA_GLOBAL_FLUSH = 4,
  VORX_TPDA_CROSS_TRIGGER = 5,
  VORX_TPDA_ATTRIBUTE = 6,
  VORX_TPDA_SYNC_VALUE = 7,
  VORX_TPDA_ENABLE = 8,
  VORX_TPDA_CONTROL_BIT20 = 9, /* bit 20 of the control register */
};
enum {
  VORX_TPDM_DATASETS = 9,
  VORX_TPDM_SUPPORTED = 10,
  VORX_TPDM_ENABLED = 11,
  VORX_TPDM_ROUTE = 12,
  VORX_TPDM_READ_WORD = 13,
  VORX_TPDM_WRITE_WORD = 14,
  VORX_TPDM_ELEMENT_RANGE = 15,
  VORX_TPDM_FIRST_GET = 16,
  VORX_TPDM_FIRST_SET = 17,
  VORX_TPDM_SECOND_GET = 18,
  VORX_TPDM_SECOND_SET = 19,
  VORX_TPDM_CONTROL_BIT = 20,
  VORX_TPDM_READ_CONTROL = 21,
  VORX_TPDM_WRITE_CONTROL = 22,
  VORX_TPDM_READ_SECOND = 23,
  VORX_TPDM_WRITE_SECOND = 24,
  VORX_TPDM_SLOTS = 25,
};

typedef struct vorx_cti_block {
  char name[VORX_BLOCK_NAME_BYTES];
  uint32_t address;
} vorx_cti_block;
typedef struct vorx_cti_enables {
  uint32_t count; /* "num_triggers" */
  uint32_t words[VORX_CTI_MAX_TRIGGERS];
} vorx_cti_enables;
typedef struct vorx_tpda_device {
  char name[32];
  uint32_t address;
} vorx_tpda_device;
typedef struct vorx_tpdm_device {
  char name[32];
  uint32_t address;
  uint32_t datasets;  /* supported dataset mask */
  char aggregator[32];
  uint32_t port;      /* the aggregator's port it feeds */
} vorx_tpdm_device;
typedef struct vorx_tpdm_route {
  const char *aggregator;
  uint32_t port;
} vorx_tpdm_route;

/* STM parameters (slot 9/10). */
enum {
  VORX_STM_PARAM_ENABLE = 0,
  VORX_STM_PARAM_PORTS = 1,
  VORX_STM_PARAM_HWEVENT = 2,
  VORX_STM_PARAM_COMPRESSION = 4,
  VORX_STM_PARAM_TIMESTAMP = 5,
};

extern const DalDriverRecord vorx_stm_dal_driver;
extern const DalDriverRecord vorx_tmc_dal_driver;
extern const DalDriverRecord vorx_funnel_dal_driver;
extern const DalDriverRecord vorx_hwevent_dal_driver;
extern const DalDriverRecord vorx_cti_dal_driver;
extern const DalDriverRecord vorx_tpda_dal_driver;
extern const DalDriverRecord vorx_tpdm_dal_driver;

/* One block of the cross-trigger driver's table: its name and the mapped
 * base of its registers. */
typedef struct cti_block {
  char name[VORX_BLOCK_NAME_BYTES];
  uint32_t base;
} cti_block;
/* The cross-trigger driver's operations (the driver lock held inside). */
int32_t cti_dal_map(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel);
int32_t cti_dal_unmap(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel);
int32_t cti_dal_reset(DalDeviceHandle *h, const char *name);
int32_t cti_dal_query(DalDeviceHandle *h, const char *name, uint32_t type, vorx_cti_enables *out);
int32_t cti_dal_trigger(DalDeviceHandle *h, const char *name, uint32_t kind, uint32_t channel);
/* Beneath them, with the driver lock held: the first block of the name
 * (compared over 64 characters; 2 and *base 0 when none), its selection
 * as the register layer's base (left as it was on 2), one mapping, one
 * block's reset. */
int32_t cti_find_block(DalDeviceHandle *h, const char *name, uint32_t *base);
int32_t cti_select_block(DalDeviceHandle *h, const char *name);
int32_t cti_set_mapping(DalDeviceHandle *h, const char *name, uint32_t type, uint32_t trigger, uint32_t channel,
                        uint32_t map);
int32_t cti_reset_block(DalDeviceHandle *h, const char *name);
/* The CTI register layer: every call acts on the block whose base was set
 * last (one base for the whole driver). */
void hal_cti_set_base(uint32_t base);
void hal_cti_unlock(void);
void hal_cti_lock(void);
void hal_cti_enable(void);
void hal_cti_disable(void);
void hal_cti_trigin_channel(uint32_t set, uint32_t trigger, uint32_t channel);
void hal_cti_trigout_channel(uint32_t set, uint32_t trigger, uint32_t channel);
void hal_cti_clear_trigin(uint32_t trigger);
void hal_cti_clear_trigout(uint32_t trigger);

/* A driver slot through a handle: -1 for a null handle. */
int32_t vorx_dal_call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c);

#ifdef __cplusplus
}
#endif
#endif
