// The register description the agent publishes through qRegisterInfo: the
// host's general registers in the order and sizes of the 'g' packet.
#include "lldb_registers.h"

namespace lldb_internal {

namespace {
constexpr const char *kSet = "General Purpose Registers";
}  // namespace

// {name, bits, byte offset in 'g', eh-frame and DWARF number, generic name}
const RegisterRow kRegisterRows[kRegisterCount] = {
    {"rax", 64, 0, 0, ""},      {"rbx", 64, 8, 3, ""},       {"rcx", 64, 16, 2, "arg4"},
    {"rdx", 64, 24, 1, "arg3"}, {"rsi", 64, 32, 4, "arg2"},  {"rdi", 64, 40, 5, "arg1"},
    {"rbp", 64, 48, 6, "fp"},   {"rsp", 64, 56, 7, "sp"},    {"r8", 64, 64, 8, "arg5"},
    {"r9", 64, 72, 9, "arg6"},  {"r10", 64, 80, 10, ""},     {"r11", 64, 88, 11, ""},
    {"r12", 64, 96, 12, ""},    {"r13", 64, 104, 13, ""},    {"r14", 64, 112, 14, ""},
    {"r15", 64, 120, 15, ""},   {"rip", 64, 128, 16, "pc"},  {"eflags", 32, 136, 49, "flags"},
    {"cs", 32, 140, 51, ""},    {"ss", 32, 144, 52, ""},     {"ds", 32, 148, 53, ""},
    {"es", 32, 152, 50, ""},    {"fs", 32, 156, 54, ""},     {"gs", 32, 160, 55, ""},
};

const char *register_set_name() { return kSet; }

}  // namespace lldb_internal
