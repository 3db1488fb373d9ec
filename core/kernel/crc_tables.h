// Lookup tables of the shared CRCs (crc_tables.cpp); private to the kernel layer.
#ifndef KERNEL_CRC_TABLES_H
#define KERNEL_CRC_TABLES_H

#include <cstdint>

namespace crc_tables {
extern const uint16_t kCrc16LTable[256];
extern const uint32_t kCrc30Table[256];
extern const uint32_t kCrc32Table[256];
}  // namespace crc_tables

#endif
