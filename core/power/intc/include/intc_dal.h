/*
 * The interrupt controller as a device of the device-access framework:
 * device 0x02000004 (`DALInterruptController`), interface version
 * 0x00010002, over the distributor and CPU interface of hw/hw.h.
 *
 * Configuration: the property "INTERRUPT_CONFIG_DATA" of the device, an
 * InterruptConfigData structure (its first word and the two further
 * register offsets are not read). Init (the first attach) reads it, gives
 * every id below the count priority 0xA0 and trigger 2 (level high), then
 * the initial table's priorities and names, maps the register block
 * (through the register-mapping device when there is one, else the
 * physical address as is), enables the distributor and CPU interface and
 * sets the priority mask to 0xFF; a missing configuration, a count of 0 or
 * a failed mapping stop the system (module DALInterruptController).
 *
 * Decisions:
 * - Init does not clear and disable every line: the image's other drivers
 *   install their handlers in the kernel's interrupt layer directly and
 *   rely on the lines the boot loader left enabled, whichever attaches the
 *   controller first. Lines registered here are cleared before they are
 *   enabled.
 * - A routine runs from the common entry, installed for the line in the
 *   kernel's handler table when the routine is registered; the kernel
 *   acknowledges the line before it calls the entry.
 *
 * Slots (arguments in order; all answer 0 or -1, and every id operation
 * refuses INTC_INVALID_ID and ids not below the count with -1 and a line
 * in "Interrupt Controller Log"):
 *   9  register (id, IntcRoutine *, word): word bits 24-31 a priority (0
 *      keeps the current one), bits 0-2 a trigger (0 keeps the current one)
 *   10 unregister (id)          11, 15 clear (id)
 *   12 enable (id)              13 disable (id)
 *   14 trigger (id): a software interrupt to this processor below 16, else
 *      the pending bit
 *   16 status (id): 0 when pending, -1 otherwise     17 -1
 *   18 set trigger (id, trigger)
 *   19 is pending (id, uint32_t *out): 1 when pending and enabled
 *   20 is enabled (id, uint32_t *out)
 *   21 map to a wake-up line (id, line)
 *   22 is any pending (uint32_t *out)
 *   23, 24 save and restore around power collapse (nothing to keep here)
 *   25 get trigger (id, uint32_t *out): 2 level or 4 edge, from the GIC
 *   26 find by name (name, uint32_t *id out)
 *   27 log the state (ULogHandle)
 * Routines run in interrupt context with their context word.
 */
#ifndef INTC_DAL_H
#define INTC_DAL_H

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_INTC 0x02000004u
#define INTC_INTERFACE_VERSION 0x00010002u
#define INTC_INVALID_ID 0x7FFFFFFFu
#define INTC_DEFAULT_PRIORITY 0xA0u
#define INTC_CONFIG_PROPERTY "INTERRUPT_CONFIG_DATA"

/* Trigger codes. The GIC keeps level or edge; the polarity only reaches
 * the wake-up line. */
#define INTC_TRIGGER_LEVEL_HIGH 2u
#define INTC_TRIGGER_LEVEL_LOW 3u
#define INTC_TRIGGER_RISING 4u
#define INTC_TRIGGER_FALLING 5u

/* Record flags. */
#define INTC_FLAG_MPM 0x1u
#define INTC_FLAG_REGISTERED 0x8u

enum {
  INTC_SLOT_REGISTER = 9,
  INTC_SLOT_UNREGISTER = 10,
  INTC_SLOT_CLEAR = 11,
  INTC_SLOT_ENABLE = 12,
  INTC_SLOT_DISABLE = 13,
  INTC_SLOT_TRIGGER = 14,
  INTC_SLOT_CLEAR_ALT = 15,
  INTC_SLOT_STATUS = 16,
  INTC_SLOT_RESERVED = 17,
  INTC_SLOT_SET_TRIGGER = 18,
  INTC_SLOT_IS_PENDING = 19,
  INTC_SLOT_IS_ENABLED = 20,
  INTC_SLOT_MAP_MPM = 21,
  INTC_SLOT_ANY_PENDING = 22,
  INTC_SLOT_SAVE = 23,
  INTC_SLOT_RESTORE = 24,
  INTC_SLOT_GET_TRIGGER = 25,
  INTC_SLOT_FIND_BY_NAME = 26,
  INTC_SLOT_LOG_STATE = 27,
  INTC_SLOT_COUNT = 28,
};

typedef void (*intc_isr_fn)(uintptr_t arg);

typedef struct IntcRoutine {
  intc_isr_fn routine;
  uintptr_t context;
} IntcRoutine;

/* Initial table row; the table ends with id INTC_INVALID_ID. */
typedef struct InterruptInitEntry {
  uint32_t id;
  uint8_t priority;
  const char *name;
} InterruptInitEntry;

typedef struct InterruptRegisterTable {
  uint32_t phys_base;
  uint32_t distributor_offset;
  uint32_t cpu_interface_offset;
  uint32_t reserved[2];
} InterruptRegisterTable;

typedef struct InterruptConfigData {
  uint32_t first; /* 1: FIQ and acknowledge controls, second enables */
  uint32_t count;
  const InterruptInitEntry *init;
  const InterruptRegisterTable *regs;
} InterruptConfigData;

extern const DalDriverRecord intc_dal_driver;

/* Slot 9 (register: the full form with its priority and trigger word, and
 * with word 0) and slot 10 (deregister) through a handle of the interrupt
 * controller: the operation's result, -1 for a null handle and for a
 * handle of another device. */
int32_t intc_register(DalDeviceHandle *h, uint32_t id, intc_isr_fn isr, uintptr_t arg);
int32_t hsu_dal_interrupt_register(DalDeviceHandle *h, uint32_t id, intc_isr_fn isr, uintptr_t arg, uint32_t word);
int32_t hsu_dal_interrupt_deregister(DalDeviceHandle *h, uint32_t id);
/* Slot 14 through a handle: the line raised once. */
int32_t intc_trigger(DalDeviceHandle *h, uint32_t id);
/* Slot 22 through a handle, for the sleep code's last look before it
 * stops the processor: the operation's result with *out non-zero when any
 * line is pending; -1 for a null handle and for a handle whose device is
 * not the interrupt controller (another driver's table has no slot 22 of
 * this meaning). */
int32_t dal_interrupt_is_any_pending(DalDeviceHandle *h, uint32_t *out);
/* The register word of a priority and a trigger. */
#define INTC_WORD(priority, trigger) (((uint32_t)(priority) << 24) | ((uint32_t)(trigger) & 7u))

#ifdef __cplusplus
}
#endif
#endif
