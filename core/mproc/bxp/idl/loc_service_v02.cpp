// Element tables of the location service (data only).
#include "idl_elems.h"
#include "loc_service_v02.h"

namespace {

using namespace bxp_idl_elems;
using Reg = loc_reg_events_req_msg_v02;
using Start = loc_start_req_msg_v02;
using Stop = loc_stop_req_msg_v02;
using Pos = loc_position_report_ind_msg_v02;
using BestReq = loc_best_position_req_msg_v02;
using Best = loc_best_position_ind_msg_v02;
using Del = loc_delete_aiding_req_msg_v02;
using Status = loc_status_ind_msg_v02;
using Part = loc_inject_part_req_msg_v02;
using PartInd = loc_inject_part_ind_msg_v02;
using Nmea = loc_nmea_ind_msg_v02;
using Result = loc_result_resp_msg_v02;
using Pair = loc_mask_pair_v02;
using PravoReq = loc_pravo_request_ind_msg_v02;

// Record types (index into kLocTypes).
enum : uint8_t { kTPair = 1, kTCircle, kTCellIds, kTCell, kTCellPos, kTTriplet, kTUrl, kTValuePair, kTPosRec,
                 // The numbering runs on from kTPair = 1, so kTPosRec is 9 and kTU16U32 here is
                 // 10. Zero is left out because slot 0 of kLocTypes is taken by kTypes[0]. A new
                 // record type goes at the end, at the same position in both lists, so that the
                 // existing numbers keep their meaning.
                 kTU16U32, kTBatchFix, kTSat, kTTimeSrv, kTDops, kTPravoInfo, kTU8Pair, kTObsRec, kTObsRec2,
                 kTU64U16s, kTGnssTime, kTObsEntry };
// Describes a record nested in another record by its type number. The member offset is cast to a
// single byte, so the nested member has to start within the first 256 bytes of its parent; a
// larger offset would be cut off silently by the cast.
#define IDL_MAGG(T, f, type) (uint8_t)BXP_IDL_AGGREGATE, (uint8_t)offsetof(T, f), (uint8_t)(type), 0x00
// Fixed-length array of records: the element count n sits between the offset and the type number.
// Like the offset it is one byte, so n can be at most 255.
#define IDL_MAGGS(T, f, n, type) \
  (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_IS_ARRAY), (uint8_t)offsetof(T, f), (uint8_t)(n), (uint8_t)(type), 0x00
// Fixed-length array of plain values. No count member is named, so all n values belong to the
// encoding whatever they hold.
#define IDL_MARR(T, f, kind, n) (uint8_t)((kind) | BXP_IDL_FLAGS_IS_ARRAY), (uint8_t)offsetof(T, f), (uint8_t)(n)
// Variable-length array of 2-byte values in a message. Both the offset and the maximum n are 16
// bits wide here. The last byte is the distance from the count member to the array, so the count
// must be declared before the array and at most 255 bytes ahead of it; a 4-byte count directly
// before the array gives 4.
#define IDL_V16(T, count, f, n)                                                                           \
  (uint8_t)(BXP_IDL_2_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 | \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                  \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n), (uint8_t)(offsetof(T, f) - offsetof(T, count))
// Same form for 4-byte values; only the width flag differs. The subtraction needs the count to
// come first here as well, or the distance would wrap around.
#define IDL_V32(T, count, f, n)                                                                           \
  (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 | \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                  \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n), (uint8_t)(offsetof(T, f) - offsetof(T, count))
// Members of a record carry no tags of their own. They are packed in the order listed, so this
// order is the wire format and must not be changed to follow a reordered struct. Offsets say where
// a member lies in memory, widths how many bytes it takes: 4 + 4 = 8 bytes here. The end marker
// closes the list, because the array's length is not stored elsewhere.
constexpr uint8_t kPairType[] = {IDL_M32(Pair, first), IDL_M32(Pair, second), BXP_IDL_AGGREGATE_END};
using Circle = loc_circle_v02;
// Packs to 8 + 8 + 4 = 20 bytes. The element gives only a width, so integers and floating-point
// values of the same size are described alike.
constexpr uint8_t kCircleType[] = {IDL_M64(Circle, latitude), IDL_M64(Circle, longitude), IDL_M32(Circle, radius),
                                   BXP_IDL_AGGREGATE_END};
using CellIds = loc_cell_ids_v02;
// Five 4-byte values, 20 bytes in all. The record is reused inside kCellType, kObsRec2Type and
// kObsEntryType and directly in messages, so a change here alters the encoded length of all of
// them.
constexpr uint8_t kCellIdsType[] = {IDL_M32(CellIds, technology), IDL_M32(CellIds, id1), IDL_M32(CellIds, id2),
                                    IDL_M32(CellIds, id3), IDL_M32(CellIds, cell_id), BXP_IDL_AGGREGATE_END};
using Cell = loc_cell_entry_v02;
// valid_flags is sent as an ordinary member. Unlike the optional elements of a message, nothing in
// this record is dropped when a flag is clear, so a cell takes 62 bytes whatever its flags say.
constexpr uint8_t kCellType[] = {
    IDL_M32(Cell, valid_flags), IDL_MAGG(Cell, ids, kTCellIds), IDL_M64(Cell, latitude), IDL_M64(Cell, longitude),
    IDL_M32(Cell, uncertainty), IDL_M8(Cell, confidence), IDL_M32(Cell, value), IDL_M32(Cell, extra_f1),
    IDL_M32(Cell, extra_f2), IDL_M8(Cell, extra_u8), IDL_M32(Cell, extra_u32), BXP_IDL_AGGREGATE_END};
using CellPos = loc_cell_position_v02;
// Close to kCellType, but without the nested ids and with different members after the confidence,
// so the two tables cannot stand in for each other. It packs to 42 bytes.
constexpr uint8_t kCellPosType[] = {
    IDL_M32(CellPos, valid_flags), IDL_M64(CellPos, latitude), IDL_M64(CellPos, longitude),
    IDL_M32(CellPos, uncertainty), IDL_M8(CellPos, confidence), IDL_M32(CellPos, v1), IDL_M32(CellPos, v2),
    IDL_M32(CellPos, v3), IDL_M8(CellPos, u8), IDL_M32(CellPos, v4), BXP_IDL_AGGREGATE_END};
using Triplet = loc_triplet_v02;
// Packs to 1 + 4 + 4 = 9 bytes. Alignment padding after the first member exists only in memory,
// which is why the table needs offsets and cannot derive them from the widths.
constexpr uint8_t kTripletType[] = {IDL_M8(Triplet, a), IDL_M32(Triplet, b), IDL_M32(Triplet, c),
                                    BXP_IDL_AGGREGATE_END};
using Url = loc_url_v02;
// Inside a record a string needs its own length on the wire, since no enclosing element header
// gives it. The largest lengths of the URL messages below allow 256 bytes for a full URL: one
// length byte and 255 characters.
constexpr uint8_t kUrlType[] = {IDL_STR(Url, url, LOC_URL_MAX_V02), BXP_IDL_AGGREGATE_END};
using VPair = loc_value_pair_v02;
// present is plain data here and does not control the encoding: value is sent even when present is
// zero, so a pair takes 5 bytes.
constexpr uint8_t kValuePairType[] = {IDL_M8(VPair, present), IDL_M32(VPair, value), BXP_IDL_AGGREGATE_END};
using PosRec = loc_position_record_v02;
// All five pairs are sent, used or not. The record packs to 3 * 8 + 3 * 4 + 5 * 5 = 61 bytes, a
// size that the breach indication's largest length relies on.
constexpr uint8_t kPosRecType[] = {
    IDL_M64(PosRec, utc_ms), IDL_M64(PosRec, latitude), IDL_M64(PosRec, longitude), IDL_M32(PosRec, semi_minor),
    IDL_M32(PosRec, semi_major), IDL_M32(PosRec, value), IDL_MAGGS(PosRec, pairs, 5, kTValuePair),
    BXP_IDL_AGGREGATE_END};
using U16U32 = loc_u16_u32_v02;
// Six bytes on the wire. It is nested in the batched fix and twice in kGnssTimeType.
constexpr uint8_t kU16U32Type[] = {IDL_M16(U16U32, a), IDL_M32(U16U32, b), BXP_IDL_AGGREGATE_END};
using BFix = loc_batched_fix_v02;
// Packs to 87 bytes: 81 for the plain members and 6 for the nested v9. A missing measurement
// cannot be left out, because valid_bits is only another member to the encoder; readers of the
// struct have to look at it themselves.
constexpr uint8_t kBatchFixType[] = {
    IDL_M32(BFix, index), IDL_M64(BFix, valid_bits), IDL_M64(BFix, latitude), IDL_M64(BFix, longitude),
    IDL_M32(BFix, accuracy), IDL_M32(BFix, speed), IDL_M32(BFix, v1), IDL_M32(BFix, altitude), IDL_M32(BFix, v2),
    IDL_M32(BFix, bearing), IDL_M32(BFix, v3), IDL_M32(BFix, v4), IDL_M64(BFix, utc_ms), IDL_M32(BFix, v5),
    IDL_M32(BFix, v6), IDL_M32(BFix, v7), IDL_M8(BFix, v8), IDL_MAGG(BFix, v9, kTU16U32), BXP_IDL_AGGREGATE_END};
using Sat = loc_satellite_v02;
// Packs to 47 bytes. With a list of these in kSatInd, one more 4-byte member would add 4 bytes for
// each satellite to the largest message.
constexpr uint8_t kSatType[] = {
    IDL_M64(Sat, info_bits), IDL_M32(Sat, constellation), IDL_M16(Sat, number), IDL_M8(Sat, u8), IDL_M32(Sat, u32),
    IDL_M64(Sat, flags), IDL_M32(Sat, elevation), IDL_M32(Sat, azimuth), IDL_M32(Sat, cn0),
    IDL_M64(Sat, signal_type), BXP_IDL_AGGREGATE_END};
using TimeSrv = loc_time_servers_v02;
// A record may itself hold a variable-length list. urls_len has to be set before encoding and stay
// within LOC_URLS_MAX_V02. Full, this packs to 4 bytes of value, a one-byte count and three
// 256-byte URLs, 773 in all.
constexpr uint8_t kTimeSrvType[] = {IDL_U32(TimeSrv, value), IDL_VAGG(TimeSrv, urls_len, urls, LOC_URLS_MAX_V02, kTUrl),
                                    BXP_IDL_AGGREGATE_END};
using Dops = loc_dops_v02;
// Three 4-byte values, which together travel as one optional element of the position report, so
// they are present or absent as a group.
constexpr uint8_t kDopsType[] = {IDL_M32(Dops, pdop), IDL_M32(Dops, hdop), IDL_M32(Dops, vdop), BXP_IDL_AGGREGATE_END};
using PInfo = loc_pravo_info_v02;
// The URL list in the middle pushes time_servers and the members after it beyond offset 255. The
// one-byte offset of IDL_MAGG could not reach them, so this table uses the wider element forms
// that messages use. Keep to these forms when adding members after the list.
constexpr uint8_t kPravoInfoType[] = {
    IDL_U32(PInfo, report_mask), IDL_U16(PInfo, version), IDL_U64(PInfo, time),
    IDL_VAGG(PInfo, servers_len, servers, LOC_URLS_MAX_V02, kTUrl), IDL_AGG(PInfo, time_servers, kTTimeSrv),
    IDL_U8(PInfo, u8), IDL_U16(PInfo, u16), BXP_IDL_AGGREGATE_END};
using U8Pair = loc_u8_pair_v02;
// Two single bytes with no padding between them on the wire.
constexpr uint8_t kU8PairType[] = {IDL_M8(U8Pair, a), IDL_M8(U8Pair, b), BXP_IDL_AGGREGATE_END};
using ObsRec = loc_obs_record_v02;
// The six bytes at the end are a fixed array and are always sent, giving 8 + 8 + 3 * 4 + 6 = 34
// bytes.
constexpr uint8_t kObsRecType[] = {IDL_M64(ObsRec, a), IDL_M64(ObsRec, b), IDL_M32(ObsRec, c), IDL_M32(ObsRec, d),
                                   IDL_M32(ObsRec, e), IDL_MARR(ObsRec, f, BXP_IDL_1_BYTE, 6), BXP_IDL_AGGREGATE_END};
using ObsRec2 = loc_obs_record2_v02;
// The nested cell ids come first on the wire, 20 bytes, followed by 16 bytes of plain members, 36
// in all.
constexpr uint8_t kObsRec2Type[] = {IDL_MAGG(ObsRec2, ids, kTCellIds), IDL_M64(ObsRec2, a), IDL_M32(ObsRec2, b),
                                    IDL_M16(ObsRec2, c), IDL_M8(ObsRec2, d), IDL_M8(ObsRec2, e),
                                    BXP_IDL_AGGREGATE_END};
using U64U16s = loc_u64_u16s_v02;
// A 2-byte kind with a count of 16 means 32 bytes of array, so the record packs to 40. The count
// is in elements, not bytes.
constexpr uint8_t kU64U16sType[] = {IDL_M64(U64U16s, a), IDL_MARR(U64U16s, b, BXP_IDL_2_BYTE, 16),
                                    BXP_IDL_AGGREGATE_END};
using GTime = loc_gnss_time_v02;
// The two nested times take 6 bytes each and the six single bytes 1 each, 18 in total. Both times
// are sent regardless of what validity holds.
constexpr uint8_t kGnssTimeType[] = {
    IDL_M8(GTime, validity), IDL_MAGG(GTime, time, kTU16U32), IDL_M8(GTime, b1), IDL_M8(GTime, b2),
    IDL_M8(GTime, b3), IDL_MAGG(GTime, time2, kTU16U32), IDL_M8(GTime, b4), IDL_M8(GTime, b5),
    BXP_IDL_AGGREGATE_END};
using ObsEntry = loc_observed_entry_v02;
// Records nest to any depth by type number: this one pulls in kTCellIds and kTObsRec. It packs to
// 8 + 20 + 2 + 3 * 4 + 34 = 76 bytes.
constexpr uint8_t kObsEntryType[] = {
    IDL_M64(ObsEntry, a), IDL_MAGG(ObsEntry, ids, kTCellIds), IDL_M16(ObsEntry, b), IDL_M32(ObsEntry, c),
    IDL_M32(ObsEntry, d), IDL_M32(ObsEntry, e), IDL_MAGG(ObsEntry, record, kTObsRec), BXP_IDL_AGGREGATE_END};
// Position is the only link between a kT constant and its record. Entry 0 is borrowed from the
// shared table so that Pair lands at 1, and ObsEntry at 21 closes the list. Two swapped rows would
// still compile but would decode records with the wrong layout. sizeof gives the size in memory,
// padding included, which is needed to step through an array of records and differs from the
// packed size.
constexpr bxp_idl_type_table_entry kLocTypes[] = {
    kTypes[0],
    {sizeof(Pair), kPairType},
    {sizeof(Circle), kCircleType},
    {sizeof(CellIds), kCellIdsType},
    {sizeof(Cell), kCellType},
    {sizeof(CellPos), kCellPosType},
    {sizeof(Triplet), kTripletType},
    {sizeof(Url), kUrlType},
    {sizeof(VPair), kValuePairType},
    {sizeof(PosRec), kPosRecType},
    {sizeof(U16U32), kU16U32Type},
    {sizeof(BFix), kBatchFixType},
    {sizeof(Sat), kSatType},
    {sizeof(TimeSrv), kTimeSrvType},
    {sizeof(Dops), kDopsType},
    {sizeof(PInfo), kPravoInfoType},
    {sizeof(U8Pair), kU8PairType},
    {sizeof(ObsRec), kObsRecType},
    {sizeof(ObsRec2), kObsRec2Type},
    {sizeof(U64U16s), kU64U16sType},
    {sizeof(GTime), kGnssTimeType},
    {sizeof(ObsEntry), kObsEntryType},
};

// Messages, unlike records, are built from tagged elements. A mandatory element is always sent; an
// optional one has a valid flag in the struct and is sent only when that is set. Each element
// costs a 3-byte header, one byte of tag and two of length, so this message takes at most 3 + 8 +
// 3 + 4 = 18 bytes. The _LAST form belongs on the final element alone: when appending one, move it
// there.
constexpr uint8_t kRegReq[] = {
    IDL_TLV(0x01), IDL_U64(Reg, event_mask),
    IDL_OPT_LAST(Reg, client_valid, client, 0x10), IDL_STR(Reg, client, 4),
};
// Only the session id is mandatory. Setting a value without its _valid flag leaves the value out
// of the message, so a sender must set both. With everything present it takes 4 + 7 * 7 + 2 * 4 +
// 11 + 5 = 77 bytes.
constexpr uint8_t kStartReq[] = {
    IDL_TLV(0x01), IDL_U8(Start, session_id),
    IDL_OPT(Start, recurrence_valid, recurrence, 0x10), IDL_U32(Start, recurrence),
    IDL_OPT(Start, accuracy_valid, accuracy, 0x11), IDL_U32(Start, accuracy),
    IDL_OPT(Start, intermediate_valid, intermediate, 0x12), IDL_U32(Start, intermediate),
    IDL_OPT(Start, min_interval_valid, min_interval, 0x13), IDL_U32(Start, min_interval),
    IDL_OPT(Start, setting_valid, setting, 0x14), IDL_U32(Start, setting),
    IDL_OPT(Start, tbf_valid, tbf, 0x15), IDL_U32(Start, tbf),
    IDL_OPT(Start, timeout_valid, timeout, 0x16), IDL_U32(Start, timeout),
    IDL_OPT(Start, mode_valid, mode, 0x17), IDL_U8(Start, mode),
    IDL_OPT(Start, flag_valid, flag, 0x18), IDL_U8(Start, flag),
    IDL_OPT(Start, pair_valid, pair, 0x19), IDL_AGG(Start, pair, kTPair),
    IDL_OPT_LAST(Start, extra_valid, extra, 0x1A), IDL_U16(Start, extra),
};
constexpr uint8_t kStopReq[] = {IDL_TLV_LAST(0x01), IDL_U8(Stop, session_id)};
// Only status and session id are certain to be there, so a receiver has to test the valid flag of
// any other field before reading it, latitude and longitude included. Tags are part of the
// protocol and have gaps, such as 0x1D between vuncertainty and vreliability; they must be kept
// and not renumbered to close up. Both satellite lists hold 2-byte values and have a length member
// beside the valid flag.
constexpr uint8_t kPosInd[] = {
    IDL_TLV(0x01), IDL_U32(Pos, status),
    IDL_TLV(0x02), IDL_U8(Pos, session_id),
    IDL_OPT(Pos, latitude_valid, latitude, 0x10), IDL_U64(Pos, latitude),
    IDL_OPT(Pos, longitude_valid, longitude, 0x11), IDL_U64(Pos, longitude),
    IDL_OPT(Pos, uncertainty_valid, uncertainty, 0x12), IDL_U32(Pos, uncertainty),
    IDL_OPT(Pos, semi_minor_valid, semi_minor, 0x13), IDL_U32(Pos, semi_minor),
    IDL_OPT(Pos, semi_major_valid, semi_major, 0x14), IDL_U32(Pos, semi_major),
    IDL_OPT(Pos, azimuth_valid, azimuth, 0x15), IDL_U32(Pos, azimuth),
    IDL_OPT(Pos, confidence_valid, confidence, 0x16), IDL_U8(Pos, confidence),
    IDL_OPT(Pos, reliability_valid, reliability, 0x17), IDL_U32(Pos, reliability),
    IDL_OPT(Pos, speed_valid, speed, 0x18), IDL_U32(Pos, speed),
    IDL_OPT(Pos, speed_unc_valid, speed_unc, 0x19), IDL_U32(Pos, speed_unc),
    IDL_OPT(Pos, altitude_ell_valid, altitude_ell, 0x1A), IDL_U32(Pos, altitude_ell),
    IDL_OPT(Pos, altitude_valid, altitude, 0x1B), IDL_U32(Pos, altitude),
    IDL_OPT(Pos, vuncertainty_valid, vuncertainty, 0x1C), IDL_U32(Pos, vuncertainty),
    IDL_OPT(Pos, vreliability_valid, vreliability, 0x1E), IDL_U32(Pos, vreliability),
    IDL_OPT(Pos, vspeed_valid, vspeed, 0x1F), IDL_U32(Pos, vspeed),
    IDL_OPT(Pos, heading_valid, heading, 0x20), IDL_U32(Pos, heading),
    IDL_OPT(Pos, heading_unc_valid, heading_unc, 0x21), IDL_U32(Pos, heading_unc),
    IDL_OPT(Pos, magnetic_valid, magnetic, 0x22), IDL_U32(Pos, magnetic),
    IDL_OPT(Pos, technology_valid, technology, 0x23), IDL_U32(Pos, technology),
    IDL_OPT(Pos, dops_valid, dops, 0x24), IDL_AGG(Pos, dops, kTDops),
    IDL_OPT(Pos, timestamp_valid, timestamp, 0x25), IDL_U64(Pos, timestamp),
    IDL_OPT(Pos, sats_valid, sats, 0x2C), IDL_V16(Pos, sats_len, sats, LOC_POSITION_SATS_MAX_V02),
    IDL_OPT(Pos, solution_valid, solution, 0x30), IDL_U64(Pos, solution),
    IDL_OPT_LAST(Pos, sats_ext_valid, sats_ext, 0x36), IDL_V16(Pos, sats_ext_len, sats_ext, LOC_POSITION_SATS_EXT_MAX_V02),
};
constexpr uint8_t kBestReq[] = {IDL_TLV_LAST(0x01), IDL_U32(BestReq, transaction_id)};
// The same quantities have other tags here than in the position report: latitude is 0x11 instead
// of 0x10, and 0x1B is the confidence here but the altitude there. A tag therefore means something
// only together with its message, and rows cannot be copied between the two tables unchanged.
constexpr uint8_t kBestInd[] = {
    IDL_TLV(0x01), IDL_U32(Best, status),
    IDL_OPT(Best, latitude_valid, latitude, 0x11), IDL_U64(Best, latitude),
    IDL_OPT(Best, longitude_valid, longitude, 0x12), IDL_U64(Best, longitude),
    IDL_OPT(Best, uncertainty_valid, uncertainty, 0x13), IDL_U32(Best, uncertainty),
    IDL_OPT(Best, altitude_ell_valid, altitude_ell, 0x14), IDL_U32(Best, altitude_ell),
    IDL_OPT(Best, vuncertainty_valid, vuncertainty, 0x15), IDL_U32(Best, vuncertainty),
    IDL_OPT(Best, timestamp_valid, timestamp, 0x16), IDL_U64(Best, timestamp),
    IDL_OPT(Best, confidence_valid, confidence, 0x1B), IDL_U8(Best, confidence),
    IDL_OPT(Best, speed_valid, speed, 0x1E), IDL_U32(Best, speed),
    IDL_OPT(Best, speed_unc_valid, speed_unc, 0x1F), IDL_U32(Best, speed_unc),
    IDL_OPT(Best, altitude_valid, altitude, 0x20), IDL_U32(Best, altitude),
    IDL_OPT(Best, heading_valid, heading, 0x25), IDL_U32(Best, heading),
    IDL_OPT_LAST(Best, heading_unc_valid, heading_unc, 0x26), IDL_U32(Best, heading_unc),
};
// delete_all is always sent, so it must be set even when the masks select what to delete. The two
// words of masks share one valid flag and cannot be sent separately.
constexpr uint8_t kDelReq[] = {
    IDL_TLV(0x01), IDL_U8(Del, delete_all),
    IDL_OPT(Del, unused_valid, unused, 0x10), IDL_U32(Del, unused),
    IDL_OPT(Del, all_mask_valid, all_mask, 0x11), IDL_U32(Del, all_mask),
    IDL_OPT(Del, third_mask_valid, third_mask, 0x12), IDL_U32(Del, third_mask),
    IDL_OPT_LAST(Del, masks_valid, masks, 0x13), IDL_AGG(Del, masks, kTPair),
};
// Used for the indications of several requests that report no more than a status, so a field added
// for one of them would appear in all.
constexpr uint8_t kStatusInd[] = {IDL_TLV_LAST(0x01), IDL_U32(Status, status)};
// All parts carry total_size and total_parts along with their own number, so each message
// describes the whole transfer. Everything except the data adds up to 29 bytes with the format
// present, and the data adds its own length on top.
constexpr uint8_t kPartReq[] = {
    IDL_TLV(0x01), IDL_U32(Part, total_size),
    IDL_TLV(0x02), IDL_U16(Part, total_parts),
    IDL_TLV(0x03), IDL_U16(Part, part_number),
    IDL_TLV(0x04), IDL_VBYTES(Part, data_len, data, LOC_PART_MAX_V02),
    IDL_OPT_LAST(Part, format_valid, format, 0x10), IDL_U32(Part, format),
};
// The part number is optional, so a receiver matching replies to parts has to check
// part_number_valid first.
constexpr uint8_t kPartInd[] = {
    IDL_TLV(0x01), IDL_U32(PartInd, status),
    IDL_OPT(PartInd, part_number_valid, part_number, 0x10), IDL_U16(PartInd, part_number),
    IDL_OPT_LAST(PartInd, extra_valid, extra, 0x11), IDL_U64(PartInd, extra),
};
// A string that fills a whole element gets its length from the element header and needs no length
// byte of its own, unlike the URL inside a record. The plain sentence is mandatory, the expanded
// one optional and with its own maximum.
constexpr uint8_t kNmeaInd[] = {
    IDL_TLV(0x01), IDL_STR(Nmea, nmea, LOC_NMEA_MAX_V02),
    IDL_OPT_LAST(Nmea, expanded_valid, expanded, 0x10), IDL_STR(Nmea, expanded, LOC_NMEA_EXPANDED_MAX_V02),
};
// The list has two controls: urls_valid decides whether the element is sent at all, urls_len how
// many URLs it holds. At most this is 11 + 3 + 1 + 3 * 256 = 783 bytes.
constexpr uint8_t kPravoReqInd[] = {
    IDL_TLV(0x01), IDL_AGG(PravoReq, words, kTPair),
    IDL_OPT_LAST(PravoReq, urls_valid, urls, 0x10), IDL_VAGG(PravoReq, urls_len, urls, LOC_URLS_MAX_V02, kTUrl),
};
// One shared result layout serves the responses to all requests; results_of below assigns it.
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(Result, resp)};

using U8M = loc_u8_msg_v02;
using U32M = loc_u32_msg_v02;
using U64M = loc_u64_msg_v02;
using OptU16 = loc_opt_u16_req_msg_v02;
using Empty = loc_empty_req_msg_v02;
using Time = loc_inject_time_req_msg_v02;
using InjPos = loc_inject_position_req_msg_v02;
using AddGf = loc_add_geofence_req_msg_v02;
using DelGf = loc_delete_geofence_req_msg_v02;
using BatchReq = loc_batch_req_msg_v02;
using StartB = loc_start_batching_req_msg_v02;
using StopB = loc_stop_batching_req_msg_v02;
using RelB = loc_release_batch_req_msg_v02;
using Zpp = loc_zpp_req_msg_v02;
using StartD = loc_start_distance_req_msg_v02;
using Cells = loc_inject_cells_req_msg_v02;
using Wwan = loc_wwan_scan_req_msg_v02;
using Servers = loc_pravo_servers_ind_msg_v02;
using Breach = loc_geofence_breach_ind_msg_v02;
using GfInd = loc_geofence_ind_msg_v02;
using BSize = loc_batch_size_ind_msg_v02;
using StOpt = loc_status_opt_ind_msg_v02;
using StU32 = loc_status_u32_ind_msg_v02;
using StopBInd = loc_stop_batching_ind_msg_v02;
using BFull = loc_batch_full_ind_msg_v02;
using ReadB = loc_read_batch_ind_msg_v02;
using DistInd = loc_distance_ind_msg_v02;
using Supp = loc_supported_ind_msg_v02;
using BackOff = loc_back_off_ind_msg_v02;
using Energy = loc_energy_ind_msg_v02;
using SatInd = loc_satellite_ind_msg_v02;

constexpr uint8_t kU8Req[] = {IDL_TLV_LAST(0x01), IDL_U8(U8M, value)};
// Serves four requests and also the geofence alert indication. One layout can be shared by any
// number of ids, because the id is kept in the service tables and not in the layout.
constexpr uint8_t kU32Req[] = {IDL_TLV_LAST(0x01), IDL_U32(U32M, value)};
constexpr uint8_t kU64Req[] = {IDL_TLV_LAST(0x01), IDL_U64(U64M, value)};
// With value_valid clear nothing is sent and the body is empty; with it set the body is 3 + 2 = 5
// bytes.
constexpr uint8_t kOptU16Req[] = {IDL_OPT_LAST(OptU16, value_valid, value, 0x10), IDL_U16(OptU16, value)};
constexpr uint8_t kTimeReq[] = {IDL_TLV(0x01), IDL_U64(Time, utc_ms), IDL_TLV_LAST(0x02), IDL_U32(Time, uncertainty)};
// No element is mandatory, so even a message with no position at all encodes and decodes without
// error. Whoever fills the struct must make sure that latitude and longitude are given together.
constexpr uint8_t kInjPosReq[] = {
    IDL_OPT(InjPos, latitude_valid, latitude, 0x10), IDL_U64(InjPos, latitude),
    IDL_OPT(InjPos, longitude_valid, longitude, 0x11), IDL_U64(InjPos, longitude),
    IDL_OPT(InjPos, uncertainty_valid, uncertainty, 0x12), IDL_U32(InjPos, uncertainty),
    IDL_OPT_LAST(InjPos, confidence_valid, confidence, 0x13), IDL_U8(InjPos, confidence),
};
// The circle travels as one mandatory element of 23 bytes, so centre and radius cannot be sent
// apart. With all options present the message takes 7 + 23 + 4 + 4 + 4 * 7 + 4 = 70 bytes.
constexpr uint8_t kAddGfReq[] = {
    IDL_TLV(0x01), IDL_U32(AddGf, transaction_id),
    IDL_TLV(0x02), IDL_AGG(AddGf, circle, kTCircle),
    IDL_TLV(0x03), IDL_U8(AddGf, breach_mask),
    IDL_TLV(0x04), IDL_U8(AddGf, include_position),
    IDL_OPT(AddGf, setting_valid, setting, 0x10), IDL_U32(AddGf, setting),
    IDL_OPT(AddGf, confidence_valid, confidence, 0x11), IDL_U32(AddGf, confidence),
    IDL_OPT(AddGf, responsiveness_valid, responsiveness, 0x12), IDL_U32(AddGf, responsiveness),
    IDL_OPT(AddGf, dwell_time_valid, dwell_time, 0x13), IDL_U32(AddGf, dwell_time),
    IDL_OPT_LAST(AddGf, dwell_mask_valid, dwell_mask, 0x14), IDL_U8(AddGf, dwell_mask),
};
// Two mandatory words of equal width: the geofence id has tag 0x01 and the transaction id 0x02.
// Swapping them would still decode cleanly, with the values exchanged.
constexpr uint8_t kDelGfReq[] = {IDL_TLV(0x01), IDL_U32(DelGf, geofence_id), IDL_TLV_LAST(0x02),
                                 IDL_U32(DelGf, transaction_id)};
// Shared by the batch size request and the read batch request, which is why the two words have
// neutral names: their meaning depends on the message id.
constexpr uint8_t kBatchReq[] = {
    IDL_TLV(0x01), IDL_U32(BatchReq, first), IDL_TLV(0x02), IDL_U32(BatchReq, second),
    IDL_OPT_LAST(BatchReq, unused_valid, unused, 0x10), IDL_U32(BatchReq, unused),
};
// Everything is optional, including the request id, so an all-default struct encodes to zero
// bytes.
constexpr uint8_t kStartBReq[] = {
    IDL_OPT(StartB, min_interval_valid, min_interval, 0x10), IDL_U32(StartB, min_interval),
    IDL_OPT(StartB, accuracy_valid, accuracy, 0x11), IDL_U32(StartB, accuracy),
    IDL_OPT(StartB, value_valid, value, 0x12), IDL_U32(StartB, value),
    IDL_OPT(StartB, min_distance_valid, min_distance, 0x13), IDL_U32(StartB, min_distance),
    IDL_OPT(StartB, flag_valid, flag, 0x14), IDL_U8(StartB, flag),
    IDL_OPT_LAST(StartB, request_id_valid, request_id, 0x15), IDL_U32(StartB, request_id),
};
constexpr uint8_t kStopBReq[] = {
    IDL_TLV(0x01), IDL_U32(StopB, value),
    IDL_OPT(StopB, request_id_valid, request_id, 0x10), IDL_U32(StopB, request_id),
    IDL_OPT_LAST(StopB, unused_valid, unused, 0x11), IDL_U32(StopB, unused),
};
constexpr uint8_t kRelBReq[] = {IDL_TLV(0x01), IDL_U32(RelB, value),
                                IDL_OPT_LAST(RelB, unused_valid, unused, 0x10), IDL_U32(RelB, unused)};
// The mode is 8 bytes wide here, while the start request has a single-byte mode, so the two fields
// are not interchangeable.
constexpr uint8_t kZppReq[] = {
    IDL_TLV(0x01), IDL_U32(Zpp, transaction_id),
    IDL_OPT(Zpp, mode_valid, mode, 0x10), IDL_U64(Zpp, mode),
    IDL_OPT_LAST(Zpp, options_valid, options, 0x11), IDL_U8(Zpp, options),
};
// The tag range does not follow from a field's name: min_interval is optional here as in the start
// request, while min_distance and flag are mandatory, although the start batching request has them
// as optional.
constexpr uint8_t kStartDReq[] = {
    IDL_TLV(0x01), IDL_U8(StartD, request_id), IDL_TLV(0x02), IDL_U32(StartD, min_distance),
    IDL_TLV(0x03), IDL_U32(StartD, setting), IDL_TLV(0x04), IDL_U8(StartD, flag),
    IDL_OPT(StartD, min_interval_valid, min_interval, 0x10), IDL_U32(StartD, min_interval),
    IDL_OPT_LAST(StartD, setting2_valid, setting2, 0x11), IDL_U32(StartD, setting2),
};
// Cells and statuses are separate lists with separate counts, both limited by LOC_CELLS_MAX_V02.
// The layout does not tie the counts together, so code that pairs them by index has to compare the
// lengths itself. The cell list is mandatory but may be empty; the triplets, settings and position
// are left out unless their valid flags are set.
constexpr uint8_t kCellsReq[] = {
    IDL_TLV(0x01), IDL_VAGG(Cells, cells_len, cells, LOC_CELLS_MAX_V02, kTCell),
    IDL_TLV(0x02), IDL_U32(Cells, zero),
    IDL_TLV(0x03), IDL_U32(Cells, result_code),
    IDL_OPT(Cells, u64_valid, u64, 0x10), IDL_U64(Cells, u64),
    IDL_OPT(Cells, statuses_valid, statuses, 0x11), IDL_V32(Cells, statuses_len, statuses, LOC_CELLS_MAX_V02),
    IDL_OPT(Cells, u8_valid, u8, 0x12), IDL_U8(Cells, u8),
    IDL_OPT(Cells, limit1_valid, limit1, 0x13), IDL_U16(Cells, limit1),
    IDL_OPT(Cells, limit2_valid, limit2, 0x14), IDL_U16(Cells, limit2),
    IDL_OPT(Cells, limit3_valid, limit3, 0x15), IDL_U16(Cells, limit3),
    IDL_OPT(Cells, limit4_valid, limit4, 0x16), IDL_U8(Cells, limit4),
    IDL_OPT(Cells, limit5_valid, limit5, 0x17), IDL_U16(Cells, limit5),
    IDL_OPT(Cells, limit6_valid, limit6, 0x18), IDL_U16(Cells, limit6),
    IDL_OPT(Cells, limit7_valid, limit7, 0x19), IDL_U32(Cells, limit7),
    IDL_OPT(Cells, triplets_valid, triplets, 0x1A), IDL_VAGG(Cells, triplets_len, triplets, LOC_TRIPLETS_MAX_V02, kTTriplet),
    IDL_OPT(Cells, settings_valid, settings, 0x1B), IDL_VBYTES(Cells, settings_len, settings, LOC_SETTINGS_MAX_V02),
    IDL_OPT_LAST(Cells, position_valid, position, 0x1C), IDL_AGG(Cells, position, kTCellPos),
};
constexpr uint8_t kWwanReq[] = {IDL_TLV(0x01), IDL_U16(Wwan, value16), IDL_TLV(0x02), IDL_U8(Wwan, value8),
                                IDL_TLV_LAST(0x03), IDL_U32(Wwan, value32)};

// The status is the only mandatory part, so a reply may come without words or URLs. Full, it takes
// 7 + 11 + 3 + 1 + 3 * 256 = 790 bytes.
constexpr uint8_t kServersInd[] = {
    IDL_TLV(0x01), IDL_U32(Servers, status),
    IDL_OPT(Servers, words_valid, words, 0x10), IDL_AGG(Servers, words, kTPair),
    IDL_OPT_LAST(Servers, urls_valid, urls, 0x11), IDL_VAGG(Servers, urls_len, urls, LOC_URLS_MAX_V02, kTUrl),
};
// Largest form: 7 + 7 for the two ids, 3 + 61 for the position and 7 for the value, 85 bytes. This
// is the length given in kInds, so it moves with any change to kPosRecType.
constexpr uint8_t kBreachInd[] = {
    IDL_TLV(0x01), IDL_U32(Breach, geofence_id), IDL_TLV(0x02), IDL_U32(Breach, breach_type),
    IDL_OPT(Breach, position_valid, position, 0x10), IDL_AGG(Breach, position, kTPosRec),
    IDL_OPT_LAST(Breach, value_valid, value, 0x11), IDL_U32(Breach, value),
};
// Answers both adding and deleting a geofence. Either id may be missing, so a receiver has to
// check the flags before matching the reply to a request.
constexpr uint8_t kGfInd[] = {
    IDL_TLV(0x01), IDL_U32(GfInd, status),
    IDL_OPT(GfInd, transaction_id_valid, transaction_id, 0x10), IDL_U32(GfInd, transaction_id),
    IDL_OPT_LAST(GfInd, geofence_id_valid, geofence_id, 0x11), IDL_U32(GfInd, geofence_id),
};
constexpr uint8_t kBSizeInd[] = {IDL_TLV(0x01), IDL_U32(BSize, status), IDL_TLV(0x02), IDL_U32(BSize, value),
                                 IDL_TLV_LAST(0x03), IDL_U32(BSize, granted)};
constexpr uint8_t kStOptInd[] = {IDL_TLV(0x01), IDL_U32(StOpt, status),
                                 IDL_OPT_LAST(StOpt, value_valid, value, 0x10), IDL_U32(StOpt, value)};
constexpr uint8_t kStU32Ind[] = {IDL_TLV(0x01), IDL_U32(StU32, status), IDL_TLV_LAST(0x02), IDL_U32(StU32, value)};
constexpr uint8_t kStopBInd[] = {
    IDL_TLV(0x01), IDL_U32(StopBInd, status), IDL_TLV(0x02), IDL_U32(StopBInd, value),
    IDL_OPT_LAST(StopBInd, request_id_valid, request_id, 0x10), IDL_U32(StopBInd, request_id),
};
constexpr uint8_t kBFullInd[] = {
    IDL_TLV(0x01), IDL_U32(BFull, count),
    IDL_OPT(BFull, v10_valid, v10, 0x10), IDL_U32(BFull, v10),
    IDL_OPT(BFull, v11_valid, v11, 0x11), IDL_U32(BFull, v11),
    IDL_OPT_LAST(BFull, v12_valid, v12, 0x12), IDL_U32(BFull, v12),
};
// fixes_len gives the number of fixes actually in the list and sets how many are decoded, whereas
// count is an independent optional value. The largest length, 460, is 21 bytes of plain words, 3
// of header, 1 of count and five fixes of 87.
constexpr uint8_t kReadBInd[] = {
    IDL_TLV(0x01), IDL_U32(ReadB, status), IDL_TLV(0x02), IDL_U32(ReadB, value),
    IDL_OPT(ReadB, count_valid, count, 0x10), IDL_U32(ReadB, count),
    IDL_OPT_LAST(ReadB, fixes_valid, fixes, 0x11), IDL_VAGG(ReadB, fixes_len, fixes, LOC_BATCH_READ_MAX_V02, kTBatchFix),
};
constexpr uint8_t kDistInd[] = {IDL_TLV(0x01), IDL_U32(DistInd, status),
                                IDL_OPT_LAST(DistInd, request_id_valid, request_id, 0x10), IDL_U8(DistInd, request_id)};
// The list is mandatory, so there is no valid flag, and a supported_len of zero means an empty
// list.
constexpr uint8_t kSuppInd[] = {IDL_TLV(0x01), IDL_U32(Supp, status), IDL_TLV_LAST(0x02),
                                IDL_VBYTES(Supp, supported_len, supported, LOC_SUPPORTED_MAX_V02)};
constexpr uint8_t kBackOffInd[] = {
    IDL_TLV(0x01), IDL_U32(BackOff, status),
    IDL_OPT(BackOff, v10_valid, v10, 0x10), IDL_U32(BackOff, v10),
    IDL_OPT(BackOff, first_valid, first, 0x11), IDL_U32(BackOff, first),
    IDL_OPT_LAST(BackOff, second_valid, second, 0x12), IDL_U32(BackOff, second),
};
constexpr uint8_t kEnergyInd[] = {IDL_TLV(0x01), IDL_U64(Energy, since_start), IDL_TLV_LAST(0x02),
                                  IDL_U64(Energy, since_first)};
// Full, this is 4 + 3 + 1 + 80 * 47 = 3768 bytes. Like other long lists it lies inside the struct
// itself and not behind a pointer, so a decoded message needs memory for the maximum even when few
// satellites are reported.
constexpr uint8_t kSatInd[] = {
    IDL_TLV(0x01), IDL_U8(SatInd, value),
    IDL_OPT_LAST(SatInd, satellites_valid, satellites, 0x10),
    IDL_VAGG(SatInd, satellites_len, satellites, LOC_SATELLITES_MAX_V02, kTSat),
};
using TimeReqInd = loc_time_request_ind_msg_v02;
using ZppInd = loc_zpp_ind_msg_v02;
using DistPos = loc_distance_position_ind_msg_v02;
using PInfoInd = loc_pravo_info_ind_msg_v02;
using ObsInd = loc_observed_ind_msg_v02;
using Fdcl = loc_fdcl_ind_msg_v02;
using CellsInd = loc_inject_cells_ind_msg_v02;
using GTimeInd = loc_gnss_time_ind_msg_v02;
using ObsData = loc_observed_data_ind_msg_v02;
using WwanInd = loc_wwan_scan_ind_msg_v02;
// The nested server record is optional as a whole. With it, the message takes 3 + 773 = 776 bytes;
// without it, none.
constexpr uint8_t kTimeReqInd[] = {IDL_OPT_LAST(TimeReqInd, servers_valid, servers, 0x10),
                                   IDL_AGG(TimeReqInd, servers, kTTimeSrv)};
// Keeps the tags that the best position indication uses for the same quantities, hence the start
// at 0x11 and the jump from 0x16 to 0x1B. The altitude is at 0x14, where the other message has
// altitude_ell.
constexpr uint8_t kZppInd[] = {
    IDL_TLV(0x01), IDL_U32(ZppInd, status),
    IDL_OPT(ZppInd, latitude_valid, latitude, 0x11), IDL_U64(ZppInd, latitude),
    IDL_OPT(ZppInd, longitude_valid, longitude, 0x12), IDL_U64(ZppInd, longitude),
    IDL_OPT(ZppInd, uncertainty_valid, uncertainty, 0x13), IDL_U32(ZppInd, uncertainty),
    IDL_OPT(ZppInd, altitude_valid, altitude, 0x14), IDL_U32(ZppInd, altitude),
    IDL_OPT(ZppInd, vuncertainty_valid, vuncertainty, 0x15), IDL_U32(ZppInd, vuncertainty),
    IDL_OPT(ZppInd, timestamp_valid, timestamp, 0x16), IDL_U64(ZppInd, timestamp),
    IDL_OPT_LAST(ZppInd, confidence_valid, confidence, 0x1B), IDL_U8(ZppInd, confidence),
};
// The position is mandatory here, unlike in the breach indication, so its record is always present
// and has no valid flag.
constexpr uint8_t kDistPosInd[] = {IDL_TLV(0x01), IDL_U8(DistPos, request_id), IDL_TLV(0x02),
                                   IDL_AGG(DistPos, position, kTPosRec), IDL_TLV_LAST(0x03), IDL_U32(DistPos, value)};
// The info record holds two URL lists, its own and that of the nested time servers. Full, they
// bring the message to 7 + 3 + 1559 = 1569 bytes.
constexpr uint8_t kPInfoInd[] = {IDL_TLV(0x01), IDL_U32(PInfoInd, status), IDL_TLV_LAST(0x02),
                                 IDL_AGG(PInfoInd, info, kTPravoInfo)};
// The field names repeat the tags: e1b is tag 0x1B. All elements are optional, so one indication
// can carry any subset of them. With everything present it comes to 692 bytes, of which the two
// strings take 258 each.
constexpr uint8_t kObsInd[] = {
    IDL_OPT(ObsInd, e10_valid, e10, 0x10), IDL_AGG(ObsInd, e10, kTU8Pair),
    IDL_OPT(ObsInd, e11_valid, e11, 0x11), IDL_STR(ObsInd, e11, LOC_URL_MAX_V02),
    IDL_OPT(ObsInd, e12_valid, e12, 0x12), IDL_AGG(ObsInd, e12, kTTriplet),
    IDL_OPT(ObsInd, e13_valid, e13, 0x13), IDL_STR(ObsInd, e13, LOC_URL_MAX_V02),
    IDL_OPT(ObsInd, e14_valid, e14, 0x14), IDL_U16(ObsInd, e14),
    IDL_OPT(ObsInd, e15_valid, e15, 0x15), IDL_U16(ObsInd, e15),
    IDL_OPT(ObsInd, e16_valid, e16, 0x16), IDL_U32(ObsInd, e16),
    IDL_OPT(ObsInd, e17_valid, e17, 0x17), IDL_AGG(ObsInd, e17, kTObsRec),
    IDL_OPT(ObsInd, e18_valid, e18, 0x18), IDL_AGG(ObsInd, e18, kTCellIds),
    IDL_OPT(ObsInd, e19_valid, e19, 0x19), IDL_U8(ObsInd, e19),
    IDL_OPT(ObsInd, e1a_valid, e1a, 0x1A), IDL_U8(ObsInd, e1a),
    IDL_OPT(ObsInd, e1b_valid, e1b, 0x1B), IDL_AGG(ObsInd, e1b, kTU64U16s),
    IDL_OPT(ObsInd, e1c_valid, e1c, 0x1C), IDL_U16(ObsInd, e1c),
    IDL_OPT(ObsInd, e1d_valid, e1d, 0x1D), IDL_U64(ObsInd, e1d),
    IDL_OPT(ObsInd, e1e_valid, e1e, 0x1E), IDL_U64(ObsInd, e1e),
    IDL_OPT_LAST(ObsInd, e1f_valid, e1f, 0x1F), IDL_U8(ObsInd, e1f),
};
// The cell list is mandatory and can be empty, while the blob is optional and has a flag as well
// as a length. Reading blob_len without testing blob_valid would take a length that was never
// sent.
constexpr uint8_t kFdclInd[] = {
    IDL_TLV(0x01), IDL_U32(Fdcl, status),
    IDL_TLV(0x02), IDL_VAGG(Fdcl, cells_len, cells, LOC_OBSERVED_MAX_V02, kTCellIds),
    IDL_OPT(Fdcl, e10_valid, e10, 0x10), IDL_U8(Fdcl, e10),
    IDL_OPT(Fdcl, e11_valid, e11, 0x11), IDL_AGG(Fdcl, e11, kTObsRec),
    IDL_OPT(Fdcl, blob_valid, blob, 0x12), IDL_VBYTES(Fdcl, blob_len, blob, LOC_BLOB_MAX_V02),
    IDL_OPT_LAST(Fdcl, e13_valid, e13, 0x13), IDL_AGG(Fdcl, e13, kTObsRec2),
};
constexpr uint8_t kCellsInd[] = {IDL_TLV(0x01), IDL_U32(CellsInd, status), IDL_TLV(0x02), IDL_U32(CellsInd, value),
                                 IDL_OPT_LAST(CellsInd, text_valid, text, 0x10),
                                 IDL_STR(CellsInd, text, LOC_URL_MAX_V02)};
// The time record adds 3 + 18 bytes between two 7-byte elements, 35 in all.
constexpr uint8_t kGTimeInd[] = {
    IDL_TLV(0x01), IDL_U32(GTimeInd, value),
    IDL_OPT(GTimeInd, time_valid, time, 0x10), IDL_AGG(GTimeInd, time, kTGnssTime),
    IDL_OPT_LAST(GTimeInd, uncertainty_valid, uncertainty, 0x11), IDL_U32(GTimeInd, uncertainty),
};
// Ten entries of 76 bytes, with 4 bytes of header and count, 7 of status and 4 for e10, make up
// the largest length of 775.
constexpr uint8_t kObsDataInd[] = {
    IDL_TLV(0x01), IDL_U32(ObsData, status),
    IDL_TLV(0x02), IDL_VAGG(ObsData, entries_len, entries, LOC_OBSERVED_MAX_V02, kTObsEntry),
    IDL_OPT_LAST(ObsData, e10_valid, e10, 0x10), IDL_U8(ObsData, e10),
};
constexpr uint8_t kWwanInd[] = {
    IDL_TLV(0x01), IDL_U32(WwanInd, status),
    IDL_OPT(WwanInd, e10_valid, e10, 0x10), IDL_U8(WwanInd, e10),
    IDL_OPT_LAST(WwanInd, blob_valid, blob, 0x11), IDL_VBYTES(WwanInd, blob_len, blob, LOC_BLOB_MAX_V02),
};

// Indexes into kMessages, in exactly the order of its rows. Requests and indications are mixed,
// since the direction is set by the service tables and not here. kMNone marks a message without a
// struct.
enum : uint16_t {
  kMReg, kMStart, kMStop, kMPos, kMBestReq, kMBest, kMDel, kMStatus, kMPart, kMPartInd, kMNmea, kMResult,
  kMPravoReq, kMU8, kMU32, kMU64, kMOptU16, kMEmpty, kMTime, kMInjPos, kMAddGf, kMDelGf, kMBatchReq, kMStartB,
  kMStopB, kMRelB, kMZpp, kMStartD, kMCells, kMWwan, kMServers, kMBreach, kMGf, kMBSize, kMStOpt, kMStU32,
  kMStopBInd, kMBFull, kMReadB, kMDist, kMSupp, kMBackOff, kMEnergy, kMSat, kMNone, kMTimeReqInd, kMZppInd,
  kMDistPos, kMPInfo, kMObs, kMFdcl, kMCellsInd, kMGTime, kMObsData, kMWwanInd,
};
// Pairs the struct size with the layout. A null layout means there is nothing to encode: Empty
// still has a struct and therefore a size, while the {0, nullptr} row for kMNone has neither. That
// row must stay between SatInd and TimeReqInd, or all later indexes would be off by one.
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Reg), kRegReq},       {sizeof(Start), kStartReq},   {sizeof(Stop), kStopReq},
    {sizeof(Pos), kPosInd},       {sizeof(BestReq), kBestReq},  {sizeof(Best), kBestInd},
    {sizeof(Del), kDelReq},       {sizeof(Status), kStatusInd}, {sizeof(Part), kPartReq},
    {sizeof(PartInd), kPartInd},  {sizeof(Nmea), kNmeaInd},     {sizeof(Result), kResult},
    {sizeof(PravoReq), kPravoReqInd},
    {sizeof(U8M), kU8Req},        {sizeof(U32M), kU32Req},      {sizeof(U64M), kU64Req},
    {sizeof(OptU16), kOptU16Req}, {sizeof(Empty), nullptr},     {sizeof(Time), kTimeReq},
    {sizeof(InjPos), kInjPosReq}, {sizeof(AddGf), kAddGfReq},   {sizeof(DelGf), kDelGfReq},
    {sizeof(BatchReq), kBatchReq}, {sizeof(StartB), kStartBReq}, {sizeof(StopB), kStopBReq},
    {sizeof(RelB), kRelBReq},     {sizeof(Zpp), kZppReq},       {sizeof(StartD), kStartDReq},
    {sizeof(Cells), kCellsReq},   {sizeof(Wwan), kWwanReq},     {sizeof(Servers), kServersInd},
    {sizeof(Breach), kBreachInd}, {sizeof(GfInd), kGfInd},      {sizeof(BSize), kBSizeInd},
    {sizeof(StOpt), kStOptInd},   {sizeof(StU32), kStU32Ind},   {sizeof(StopBInd), kStopBInd},
    {sizeof(BFull), kBFullInd},   {sizeof(ReadB), kReadBInd},   {sizeof(DistInd), kDistInd},
    {sizeof(Supp), kSuppInd},     {sizeof(BackOff), kBackOffInd}, {sizeof(Energy), kEnergyInd},
    {sizeof(SatInd), kSatInd},    {0, nullptr},
    {sizeof(TimeReqInd), kTimeReqInd}, {sizeof(ZppInd), kZppInd}, {sizeof(DistPos), kDistPosInd},
    {sizeof(PInfoInd), kPInfoInd}, {sizeof(ObsInd), kObsInd},   {sizeof(Fdcl), kFdclInd},
    {sizeof(CellsInd), kCellsInd}, {sizeof(GTimeInd), kGTimeInd}, {sizeof(ObsData), kObsDataInd},
    {sizeof(WwanInd), kWwanInd},
};
// Catches a row added without its constant or the reverse. It compares only the count, so two rows
// in the wrong order pass, and the order has to be checked by eye.
static_assert(sizeof kMessages / sizeof kMessages[0] == kMWwanInd + 1, "a layout without its index");

// The table and kReferenced point at each other: the list of referenced tables has one entry, this
// same table. The declaration up front lets the list take its address before it is defined.
extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kLocTypes / sizeof kLocTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kLocTypes, kMessages,
                                              kReferenced, nullptr};

// Sorted by id (the lookup is a binary search). The largest lengths are
// the encoded forms with every element present and every list full.
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {LOC_REG_EVENTS_REQ_V02, kMReg, 18},      {LOC_START_REQ_V02, kMStart, 77},
    {LOC_STOP_REQ_V02, kMStop, 4},            {LOC_PRAVO_SERVERS_REQ_V02, kMNone, 0},
    {LOC_INJECT_TIME_REQ_V02, kMTime, 18},    {LOC_INJECT_POSITION_REQ_V02, kMInjPos, 540},
    {LOC_CODED_STEP_REQ_V02, kMU8, 4},        {LOC_ADD_GEOFENCE_REQ_V02, kMAddGf, 70},
    {LOC_DELETE_GEOFENCE_REQ_V02, kMDelGf, 14}, {LOC_BEST_POSITION_REQ_V02, kMBestReq, 7},
    {LOC_BATCH_SIZE_REQ_V02, kMBatchReq, 21}, {LOC_START_BATCHING_REQ_V02, kMStartB, 39},
    {LOC_READ_BATCH_REQ_V02, kMBatchReq, 21}, {LOC_STOP_BATCHING_REQ_V02, kMStopB, 21},
    {LOC_RELEASE_BATCH_REQ_V02, kMRelB, 14},  {LOC_ZPP_REQ_V02, kMZpp, 22},
    {LOC_VERSION_MODE_REQ_V02, kMU32, 7},     {LOC_START_DISTANCE_REQ_V02, kMStartD, 36},
    {LOC_STOP_DISTANCE_REQ_V02, kMU8, 4},     {LOC_DELETE_AIDING_REQ_V02, kMDel, 36},
    {LOC_INJECT_PART_REQ_V02, kMPart, 1053},  {LOC_CLIENT_ID_REQ_V02, kMU64, 11},
    {LOC_SUPPORTED_REQ_V02, kMEmpty, 0},      {LOC_PRAVO_INFO_REQ_V02, kMU32, 7},
    {LOC_FDCL_REQ_V02, kMOptU16, 5},          {LOC_INJECT_CELLS_REQ_V02, kMCells, LOC_MAX_MSG_LEN_V02},
    {LOC_GNSS_TIME_REQ_V02, kMU32, 7},        {LOC_OBSERVED_DATA_REQ_V02, kMOptU16, 5},
    {LOC_BACK_OFF_REQ_V02, kMU32, 7},         {LOC_ENERGY_REQ_V02, kMNone, 0},
    {LOC_WWAN_SCAN_REQ_V02, kMWwan, 16},
};
// Every request has the generic result of its id.
template <size_t N>
constexpr auto results_of(const bxp_idl_service_message_table_entry (&reqs)[N]) {
  // An array cannot be returned from a function, so it is wrapped in a struct. The braces on t set
  // all elements to zero first, as a constexpr function may require before they are assigned in
  // the loop.
  struct Table {
    bxp_idl_service_message_table_entry e[N];
  } t{};
  // Copies the id and replaces the layout and length. The order of the requests is kept, so the
  // check that kReqs is sorted covers the responses too, and a new request gets its response
  // without another row.
  for (size_t i = 0; i < N; i++) t.e[i] = {reqs[i].message_id, kMResult, kResultTlv};
  return t;
}
// The table needs a name and static storage because kResps and the service object keep a pointer
// into it.
constexpr auto kRespTable = results_of(kReqs);
constexpr const bxp_idl_service_message_table_entry *kResps = kRespTable.e;
// An indication often has the id of the request it completes: LOC_BEST_POSITION_REQ_V02 is a
// request, a plain result and then this longer report. Registering for events, start and stop have
// no such indication, and ids ending in IND belong to indications only. Lengths are written by
// hand, so a changed layout or maximum has to be carried over here.
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {LOC_POSITION_REPORT_IND_V02, kMPos, 2412},
    {LOC_TIME_REQUEST_IND_V02, kMTimeReqInd, 776},
    {LOC_PRAVO_REQUEST_IND_V02, kMPravoReq, 783},
    {LOC_PRAVO_SERVERS_REQ_V02, kMServers, 790},
    {LOC_INJECT_TIME_REQ_V02, kMStatus, 7},
    {LOC_INJECT_POSITION_REQ_V02, kMStatus, 7},
    {LOC_CODED_STEP_REQ_V02, kMStatus, 7},
    {LOC_GEOFENCE_ALERT_IND_V02, kMU32, 7},
    {LOC_GEOFENCE_BREACH_IND_V02, kMBreach, 85},
    {LOC_ADD_GEOFENCE_REQ_V02, kMGf, 21},
    {LOC_DELETE_GEOFENCE_REQ_V02, kMGf, 21},
    {LOC_BEST_POSITION_REQ_V02, kMBest, 2193},
    {LOC_BATCH_SIZE_REQ_V02, kMBSize, 21},
    {LOC_START_BATCHING_REQ_V02, kMStOpt, 14},
    {LOC_BATCH_FULL_IND_V02, kMBFull, 28},
    {LOC_READ_BATCH_REQ_V02, kMReadB, 460},
    {LOC_STOP_BATCHING_REQ_V02, kMStopBInd, 21},
    {LOC_RELEASE_BATCH_REQ_V02, kMStU32, 14},
    {LOC_ZPP_REQ_V02, kMZppInd, 145},
    {LOC_VERSION_MODE_REQ_V02, kMStatus, 7},
    {LOC_START_DISTANCE_REQ_V02, kMDist, 11},
    {LOC_DISTANCE_IND_V02, kMDistPos, 2074},
    {LOC_STOP_DISTANCE_REQ_V02, kMDist, 11},
    {LOC_DELETE_AIDING_REQ_V02, kMStatus, 7},
    {LOC_INJECT_PART_REQ_V02, kMPartInd, 23},
    {LOC_CLIENT_ID_REQ_V02, kMStatus, 7},
    {LOC_SUPPORTED_REQ_V02, kMSupp, 111},
    {LOC_PRAVO_INFO_REQ_V02, kMPInfo, 1569},
    {LOC_OBSERVED_IND_V02, kMObs, 692},
    {LOC_FDCL_REQ_V02, kMFdcl, 4296},
    {LOC_INJECT_CELLS_REQ_V02, kMCellsInd, 272},
    {LOC_GNSS_TIME_REQ_V02, kMGTime, 35},
    {LOC_OBSERVED_DATA_REQ_V02, kMObsData, 775},
    {LOC_NMEA_IND_V02, kMNmea, 4301},
    {LOC_BACK_OFF_REQ_V02, kMBackOff, 28},
    {LOC_ENERGY_REQ_V02, kMEnergy, 22},
    {LOC_SATELLITE_IND_V02, kMSat, 3768},
    {LOC_WWAN_SCAN_REQ_V02, kMWwanInd, 4016},
};
// Requires strictly rising ids, so a duplicate fails as well: the search could find either of two
// equal entries. Starting at 1 makes tables with no entry or one entry count as sorted.
constexpr bool sorted(const bxp_idl_service_message_table_entry *t, size_t n) {
  for (size_t i = 1; i < n; i++)
    if (t[i - 1].message_id >= t[i].message_id) return false;
  return true;
}
// Both checks run at compile time, so a misplaced row stops the build instead of making a message
// impossible to find at run time.
static_assert(sorted(kReqs, sizeof kReqs / sizeof kReqs[0]), "requests out of order");
static_assert(sorted(kInds, sizeof kInds / sizeof kInds[0]), "indications out of order");

// Counts and table pointers are both in the order request, response, indication. The response
// count is taken from kReqs, which is right because results_of produces exactly one response for
// each request.
const bxp_idl_service_object kLoc = {
    BXP_IDL_LIB_VERSION, LOC_V02_IDL_MAJOR_VERS, LOC_SERVICE_ID_V02, LOC_MAX_MSG_LEN_V02,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kReqs / sizeof kReqs[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, LOC_V02_IDL_MINOR_VERS, nullptr};

}  // namespace

// Hands out the object without any version check. It has static storage, so the pointer stays
// valid for the life of the program and must not be freed.
extern "C" const bxp_idl_service_object *loc_get_service_object_v02(void) { return &kLoc; }

// All three versions must match exactly. A caller built for a newer or an older minor version gets
// null, not a compatible object, so the result has to be tested before use.
extern "C" const bxp_idl_service_object *loc_service_object_get(uint32_t major, uint32_t minor, uint32_t tool) {
  return major == LOC_V02_IDL_MAJOR_VERS && minor == LOC_V02_IDL_MINOR_VERS && tool == LOC_V02_IDL_TOOL_VERS ? &kLoc
                                                                                                               : nullptr;
}
