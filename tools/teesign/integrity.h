// teesign's post-link step for Farrow: the library's integrity record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// When the ELF shared object carries Farrow's integrity record (found by its
// marker), writes the covered range (from the ELF header to the end of the
// last read-only loadable segment before the first writable one) and the
// HMAC-SHA-256 of those bytes into it. 0 done, 1 no record (nothing to do),
// -1 with *why on an object it cannot vouch for.
int teesign_write_integrity(std::vector<uint8_t> &elf, std::string *why);
