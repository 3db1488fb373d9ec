// What a fresh port-map file "rdm_config.csv" starts with, as the port
// map's own tests and the image's system tests expect it, byte for byte.
#pragma once

#include <cstddef>

namespace testsupport {

constexpr size_t kPortMapFileBytes = 2048;  // the file is zero-filled to this size

constexpr const char *kPortMapFileHeader =
    "#Format Version:145.4.2\n"
    "#------HEADER: May be removed------\n"
    "# Do NOT modify Format Version above or file will be regenerated!\n"
    "# Total size for file MUST remain exactly 2048 bytes!\n"
    "# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"\n"
    "# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!\n"
    "# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!\n"
    "#------HEADER: May be removed------\n";

}  // namespace testsupport
