/*
 * Device configuration properties: a driver's board and chip settings
 * (register bases, port counts, address lists), found through its device
 * id or string device name and read by property name or numeric id.
 *
 * The image hands its property table in once, at start-up, before any
 * driver reads it (`DALSYS_SetProperties`); the table is constant data and
 * is read without a lock. A row is one property of one device (device id,
 * or 0 with the string device's name).
 *
 * Returned types: 0x02 a 32-bit value; 0x10 a string (length without the
 * terminator); 0x11 a byte array; 0x12 an array of 32-bit words (length in
 * words) or a structure (length in bytes).
 */
#ifndef DALPROP_H
#define DALPROP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DALPROP_ATTR_TYPE_UINT32 0x02u
#define DALPROP_ATTR_TYPE_STRING_PTR 0x10u
#define DALPROP_ATTR_TYPE_BYTE_SEQ 0x11u
#define DALPROP_ATTR_TYPE_UINT32_SEQ 0x12u

typedef struct DalPropRow {
  uint32_t device_id;      /* 0: a string device, named below */
  const char *device_name; /* string devices; null otherwise */
  const char *name;        /* null: looked up by id only */
  uint32_t id;
  uint32_t type;
  uint32_t length;
  uintptr_t value; /* the value, or the address of the data */
} DalPropRow;

typedef struct DALSYSPropertyVar {
  uint32_t type;
  uint32_t length;
  uintptr_t value; /* the value word, or a pointer to the data */
} DALSYSPropertyVar;

typedef struct DALSYSPropertyHandle {
  uint32_t device_id;
  const char *device_name;
} DALSYSPropertyHandle;

void DALSYS_SetProperties(const DalPropRow *rows, uint32_t count);
/* 0, or -1 (handle cleared) when the device has no property. */
int32_t DALSYS_GetDALPropertyHandle(uint32_t device_id, DALSYSPropertyHandle *h);
int32_t DALSYS_GetDALPropertyHandleStr(const char *device_name, DALSYSPropertyHandle *h);
/* 0 or -1; with a name the lookup is by name, else by id. */
int32_t DALSYS_GetPropertyValue(const DALSYSPropertyHandle *h, const char *name, uint32_t id,
                                DALSYSPropertyVar *out);
/* The property's value word, or the default on any failure. */
void DALSYS_GetUint32PropertyOrDefault(const DALSYSPropertyHandle *h, const char *name, uint32_t *out,
                                       uint32_t def);

#ifdef __cplusplus
}
#endif
#endif
