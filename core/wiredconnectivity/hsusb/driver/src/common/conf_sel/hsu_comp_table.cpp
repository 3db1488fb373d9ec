// The 64 stored compositions of the USB device, in table order, and the two
// empty records that end the table. Each row: composition id, item value of
// device_composition, idProduct, composition kind, the OBEX-, ACM- and
// ECM-class counts, the count of driver-type-11 functions, the interface
// kinds in composition order, enabled. Kind numbers without a name are the
// network functions (15-27) and kind 13, which belongs to no class; the
// records count kind 13 among the ACM-class functions, which is why a
// composition listing it is never selected (hsu_conf_sel.h).
#include <initializer_list>

#include "hsu_conf_sel.h"

namespace {

// Holds the constant table from which the configuration selector picks the device's composition.
// row() packs its arguments into a record, and the K_ constants give the interface enumerators
// short names of the byte type that row() takes. hsu_conf_sel_comp_by_nv_value walks the table
// from the top and returns the first enabled record with the wanted item value.
// hsu_conf_sel_comp_validate then recounts the chosen record's interface kinds and stops the
// system if they differ from the stored counts, so a row's counts and its kind list have to change
// together.
constexpr uint8_t K_DIAG = DIAG_HSU_IFACE, K_NMEA = NMEA_HSU_IFACE, K_SER3 = SER3_HSU_IFACE,
                  K_SER4 = SER4_HSU_IFACE, K_SER5 = SER5_HSU_IFACE, K_SER6 = SER6_HSU_IFACE,
                  K_DCI = DCI_HSU_IFACE, K_VORX = VORX_HSU_IFACE, K_VEXA = VEXA_HSU_IFACE,
                  K_CSVT = CSVT_HSU_IFACE;

constexpr hsu_comp_info row(uint8_t id, uint8_t nv, uint16_t pid, uint8_t kind, uint8_t obex,
                            uint8_t acm, uint8_t ecm, uint8_t type11,
                            std::initializer_list<uint8_t> kinds, uint8_t enabled) {
  // Zeroes what is not assigned below, including the reserved field, which
  // hsu_conf_sel_build_device_params requires to be 0.
  hsu_comp_info c{};
  c.id = id;
  c.nv_value = nv;
  c.product_id = pid;
  // Steers the selector: kind 1 sets device class 2, kind 6 takes the other product name and skips
  // hsu_boot_dload_fill, platform 2 accepts only kind 3 and platform 3 only kind 5.
  c.kind = kind;
  c.num_obex = obex;
  c.num_acm = acm;
  // Includes kinds 25 and 26, which hsu_conf_sel_num_net_instances takes off again: row 0x29
  // stores 3 for 15, 16 and 26 and yields 2 network instances.
  c.num_ecm = ecm;
  // Becomes the instance count of the FD_VENDOR class in the device parameters.
  c.num_type11 = type11;
  uint32_t i = 0;
  // The order of the list fixes the instance numbers, counted separately in each class: in row
  // 0x07 diag and NMEA become OBEX 0 and 1, VEXA ACM 0, and 15, 16 and 17 ECM 0, 1 and 2. Slots
  // after the last kind stay 0, which belongs to no class. The list must fit in ifaces; the
  // longest rows have ten kinds.
  for (uint8_t k : kinds) c.ifaces[i++] = k;
  c.enabled = enabled;
  return c;
}

// Its item value is 0, the same as in row 0x01, but enabled is 0 too, so a lookup of 0 passes over
// it.
constexpr hsu_comp_info kEmpty{};

}  // namespace

// Rows are not sorted by id, so a position says nothing about the id. Item values must stay unique
// among enabled rows, since the first match wins; product ids need not be, and 0x920B appears in
// rows 0x0E and 0x25. Row 0x03 has item value 0xFF, which the selector also uses for an item that
// could not be read; as the row is disabled, that lookup finds nothing and the default composition
// is taken.
extern "C" const hsu_comp_info hsu_comp_table[HSU_COMP_TABLE_SIZE] = {
    row(0x00, 0x01, 0x9001, 0, 2, 1, 1, 0, {K_DIAG, K_NMEA, K_VEXA, 15}, 1),
    row(0x01, 0x00, 0x9002, 0, 2, 1, 0, 0, {K_DIAG, K_NMEA, K_VEXA}, 1),
    row(0x02, 0x0A, 0x9003, 0, 3, 1, 1, 0, {K_DIAG, K_NMEA, K_SER3, K_VEXA, 15}, 1),
    row(0x03, 0xFF, 0xF001, 7, 0, 0, 0, 1, {}, 0),
    row(0x04, 0x05, 0x9004, 0, 1, 1, 0, 0, {K_DIAG, K_VEXA}, 1),
    row(0x05, 0x06, 0x9005, 0, 1, 1, 1, 0, {K_DIAG, K_VEXA, 15}, 1),
    row(0x3B, 0x4F, 0x908B, 0, 2, 2, 1, 0, {K_DIAG, K_NMEA, K_VEXA, K_CSVT, 15}, 1),
    row(0x3F, 0x55, 0x90FA, 0, 1, 2, 1, 0, {K_DIAG, K_VEXA, K_CSVT, 15}, 1),
    row(0x06, 0x0F, 0x900B, 1, 1, 0, 1, 0, {K_DIAG, 15}, 1),
    row(0x07, 0x14, 0x900F, 0, 2, 1, 3, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 16, 17}, 1),
    row(0x0A, 0x16, 0x9011, 0, 2, 1, 2, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 16}, 1),
    row(0x0B, 0x18, 0x9033, 0, 2, 1, 4, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 16, 17, 18}, 1),
    row(0x0C, 0x19, 0x9034, 0, 2, 1, 5, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 16, 17, 18, 19}, 1),
    row(0x0D, 0x1B, 0x9043, 5, 2, 1, 1, 0, {K_DIAG, K_NMEA, K_VEXA, 23}, 1),
    row(0x08, 0x1C, 0x9048, 2, 3, 1, 5, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 15, 16, 17, 18, 19}, 1),
    row(0x09, 0x1D, 0x904C, 2, 3, 2, 4, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16, 17, 18}, 1),
    row(0x0F, 0x1F, 0x904F, 5, 2, 1, 1, 0, {K_DIAG, K_SER3, K_VEXA, 23}, 1),
    row(0x10, 0x20, 0x9050, 0, 2, 1, 1, 0, {K_DIAG, K_SER3, K_VEXA, 15}, 1),
    row(0x11, 0x21, 0x9051, 5, 3, 1, 1, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 23}, 1),
    row(0x12, 0x22, 0x9052, 0, 3, 1, 1, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 15}, 1),
    row(0x13, 0x23, 0x9055, 0, 2, 1, 1, 0, {K_DIAG, K_SER4, K_VEXA, 15}, 1),
    row(0x0E, 0x1E, 0x920B, 6, 2, 1, 5, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 16, 17, 18, 19}, 1),
    row(0x14, 0x24, 0x905B, 5, 0, 0, 1, 0, {23}, 1),
    row(0x15, 0x25, 0x905D, 5, 1, 0, 1, 0, {K_NMEA, 23}, 1),
    row(0x16, 0x26, 0x905E, 5, 1, 0, 1, 0, {K_SER3, 23}, 1),
    row(0x17, 0x27, 0x905F, 5, 2, 0, 1, 0, {K_SER3, K_SER4, 23}, 1),
    row(0x18, 0x28, 0x9062, 0, 1, 1, 8, 0, {K_DIAG, K_VEXA, 15, 16, 17, 18, 19, 20, 21, 22}, 1),
    row(0x19, 0x29, 0x9068, 0, 1, 1, 6, 0, {K_DIAG, K_VEXA, 15, 16, 17, 18, 19, 20}, 1),
    row(0x1A, 0x2A, 0x9069, 0, 3, 2, 4, 0, {K_DIAG, K_SER5, K_SER4, K_VEXA, 13, 15, 16, 17, 18}, 1),
    row(0x1B, 0x2B, 0x9070, 2, 2, 2, 2, 0, {K_DIAG, K_SER4, K_VEXA, 13, 15, 16}, 1),
    row(0x1C, 0x33, 0x9079, 2, 3, 1, 5, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 15, 16, 17, 18, 19}, 1),
    row(0x1D, 0x34, 0x9080, 2, 3, 2, 4, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16, 17, 18}, 1),
    row(0x1E, 0x2C, 0x9071, 0, 2, 1, 2, 0, {K_DIAG, K_SER3, K_VEXA, 23, 24}, 1),
    row(0x1F, 0x2D, 0x9072, 0, 3, 1, 2, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 23, 24}, 1),
    row(0x20, 0x2E, 0x9073, 0, 1, 0, 2, 0, {K_SER3, 23, 24}, 1),
    row(0x21, 0x2F, 0x9074, 0, 2, 0, 2, 0, {K_SER3, K_SER4, 23, 24}, 1),
    row(0x22, 0x30, 0x9075, 2, 3, 2, 2, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16}, 1),
    row(0x23, 0x32, 0x9077, 0, 2, 1, 4, 0, {K_DIAG, K_SER4, K_VEXA, 15, 16, 17, 18}, 1),
    row(0x24, 0x31, 0x9076, 0, 3, 1, 5, 0, {K_DIAG, K_SER4, K_VORX, K_VEXA, 15, 16, 17, 18, 19}, 1),
    row(0x25, 0x35, 0x920B, 6, 2, 1, 1, 0, {K_DIAG, K_SER4, K_VEXA, 15}, 1),
    row(0x26, 0x36, 0x908A, 2, 3, 2, 3, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16, 25}, 1),
    row(0x27, 0x37, 0x908E, 2, 5, 2, 3, 0, {K_DIAG, K_DCI, K_SER3, K_SER4, K_VORX, K_VEXA, 13, 15, 16, 25}, 1),
    row(0x28, 0x38, 0x908F, 0, 2, 1, 2, 0, {K_DIAG, K_SER4, K_VEXA, 15, 16}, 1),
    row(0x29, 0x39, 0x9090, 0, 2, 1, 3, 0, {K_DIAG, K_SER4, K_VEXA, 15, 16, 26}, 1),
    row(0x2A, 0x3A, 0x909C, 2, 3, 2, 0, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13}, 1),
    row(0x2B, 0x3B, 0x909D, 2, 3, 2, 1, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 25}, 1),
    row(0x2C, 0x3C, 0x909E, 3, 5, 2, 1, 0, {K_DIAG, K_DCI, K_SER3, K_SER4, K_VORX, K_VEXA, 13, 25}, 1),
    row(0x2D, 0x3D, 0x909F, 4, 3, 2, 2, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16}, 1),
    row(0x2E, 0x3E, 0x90A0, 4, 3, 2, 3, 0, {K_DIAG, K_SER3, K_SER4, K_VEXA, 13, 15, 16, 25}, 1),
    row(0x2F, 0x3F, 0x90A4, 4, 5, 2, 3, 0, {K_DIAG, K_DCI, K_SER3, K_SER4, K_VORX, K_VEXA, 13, 15, 16, 25}, 1),
    row(0x30, 0x40, 0x90A5, 0, 2, 1, 1, 0, {K_DIAG, K_SER4, K_VEXA, 15}, 1),
    row(0x31, 0x41, 0x90A6, 0, 3, 1, 1, 0, {K_DIAG, K_SER4, K_VORX, K_VEXA, 15}, 1),
    row(0x32, 0x42, 0x90A8, 0, 3, 1, 1, 0, {K_DIAG, K_SER4, K_VORX, K_VEXA, 15}, 1),
    row(0x33, 0x43, 0x90AB, 0, 3, 1, 2, 0, {K_DIAG, K_SER4, K_VORX, K_VEXA, 15, 27}, 1),
    row(0x35, 0x45, 0x1100, 0, 2, 1, 1, 0, {K_DIAG, K_VORX, K_VEXA, 15}, 1),
    row(0x36, 0x47, 0x90C2, 0, 2, 1, 2, 0, {K_DIAG, K_NMEA, K_VEXA, 15, 27}, 1),
    row(0x37, 0x48, 0x90C3, 0, 2, 1, 2, 0, {K_DIAG, K_SER4, K_VEXA, 15, 27}, 1),
    row(0x38, 0x4C, 0x90C8, 0, 3, 1, 1, 0, {K_DIAG, K_NMEA, K_VORX, K_VEXA, 15}, 1),
    row(0x39, 0x4D, 0x90C9, 0, 3, 1, 1, 0, {K_DIAG, K_NMEA, K_VORX, K_VEXA, 15}, 1),
    row(0x3C, 0x52, 0x90E1, 0, 3, 1, 1, 0, {K_DIAG, K_SER3, K_SER5, K_VEXA, 15}, 1),
    row(0x3E, 0x54, 0x90E3, 0, 4, 1, 1, 0, {K_DIAG, K_SER3, K_SER5, K_SER6, K_VEXA, 15}, 1),
    row(0x40, 0x56, 0x90FB, 0, 4, 1, 0, 0, {K_DIAG, K_SER3, K_SER5, K_SER6, K_VEXA}, 1),
    row(0x3D, 0x80, 0x110A, 0, 1, 2, 1, 0, {K_DIAG, K_VEXA, K_CSVT, 15}, 1),
    row(0x41, 0x83, 0x110B, 0, 1, 2, 1, 0, {K_DIAG, K_VEXA, K_CSVT, 15}, 1),
    kEmpty,
    kEmpty,
};
