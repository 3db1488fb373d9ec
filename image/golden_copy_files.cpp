// The files the file system's golden copy keeps (its list 0): the serial
// configuration a host needs to reach the module again after a damaged
// file system was formatted: the port map and its item, and the UART
// control-line items. A diagnostic image request of type 2 makes the
// golden copy of them; a start that finds the file system damaged and
// formats it puts them back.
#include "image_parts.h"

#include <iterator>

namespace {

const char *const kGoldenCopyFiles[] = {
    "rdm_config.csv",
    "/nv/item_files/ostrel/portcfg",
    "/nv/item_files/ostrel/gpiodtrcfg",
    "/nv/item_files/ostrel/gpiodcdcfg",
    "/nv/item_files/ostrel/gpioringcfg",
};

}  // namespace

const char *const *image_golden_copy_files(uint32_t *count) {
  *count = static_cast<uint32_t>(std::size(kGoldenCopyFiles));
  return kGoldenCopyFiles;
}
