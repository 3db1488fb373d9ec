// The register table of the debug agent (lldb_registers.cpp).
#ifndef LLDB_REGISTERS_H
#define LLDB_REGISTERS_H

#include <stdint.h>

namespace lldb_internal {

struct RegisterRow {
  const char *name;
  uint32_t bits;
  uint32_t offset;
  uint32_t dwarf;  // also the eh-frame number
  const char *generic;
};

constexpr uint32_t kRegisterCount = 24;
constexpr uint32_t kRegisterBytes = 164;  // the 'g' packet: 17 words of 8 bytes, 7 of 4
extern const RegisterRow kRegisterRows[kRegisterCount];
const char *register_set_name();

// Register numbers of the stop reply.
constexpr uint32_t kRegPc = 16, kRegFp = 6, kRegSp = 7;

}  // namespace lldb_internal

#endif
