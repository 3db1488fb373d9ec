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
 * Funnels (id VORX_DEVICE_FUNNEL 0x0200014F; "num_tfunnels",
 * "tfunnel_phys_addrs", and one property per port name: {funnel, port}):
 *   9 set port (name, on): 2 for an unknown name; VORX_FUNNEL_ALL sets
 *     every port of every funnel          10 port enabled? (name, out)
 * Hardware events ("DALDEVICEID_HWEVENT"; "hwevent_config" {address, value}
 * pairs): 9 write register (address, value): 3 for an address outside the
 * trace blocks' windows; 10 apply the configuration.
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
  VORX_TMC_SLOTS = 16,
};
enum { VORX_FUNNEL_SET = 9, VORX_FUNNEL_GET = 10, VORX_FUNNEL_SLOTS = 11 };
enum { VORX_HWEVENT_WRITE = 9, VORX_HWEVENT_APPLY = 10, VORX_HWEVENT_SLOTS = 11 };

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

/* A driver slot through a handle: -1 for a null handle. */
int32_t vorx_dal_call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c);

#ifdef __cplusplus
}
#endif
#endif
