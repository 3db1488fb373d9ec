/*
 * NAND flash: a chip model (cells of page and spare areas, id bytes, an ONFI
 * parameter page, factory and grown bad blocks, injected faults) behind a
 * model of the NAND controller with its DMA engine.
 *
 * Chip. Cells are stored in RAM (path null) or in an image file mapped into
 * memory ("<state>/nand.img"). A program only clears bits (cells &= data),
 * as on real NAND; an erase sets a whole block to 0xFF. The file keeps the
 * cells inverted, so a freshly created (sparse) file reads as an erased
 * chip, and ends with a trailer holding the geometry and the injected bit
 * flips, so a flip stays correctable across a restart of the process.
 *
 * Controller. One register window inside HW_NAND_CTRL_BASE's range; its
 * DMA goes through the flash BAM, an instance of the BAM model whose three
 * pipes (commands, read data, write data) have the controller as their far
 * end (see the controller registers below).
 *
 * ECC engine (ECC configuration bit 0 clear). A codeword holds 516 user
 * octets, one swap octet (516), the parity (from 517; the count is bits 8-12
 * of the ECC configuration) and padding up to the raw codeword size (528,
 * 532, 544 for 4, 8, 16 bits per codeword: bits 4-5 of the ECC
 * configuration). The factory bad-block marker (first spare octet) falls in
 * the last codeword's user data at the position given by bits 6-15 of
 * configuration 1 (1-based); the engine keeps 0xFF there and moves the user
 * octet to the swap octet, so data never looks like a bad-block mark. The
 * parity is a digest of the user octets: it detects any change. Injected
 * flips stand in for the syndrome decoder: the engine knows which cells
 * flipped since the page was programmed, corrects up to the strength per
 * codeword, and reports more, or any change it cannot account for (a torn
 * program, raw garbage), as uncorrectable. A codeword whose cells are all
 * 0xFF is reported erased (erased-codeword status bit 6).
 *
 * Threads: every call may come from any host thread; one mutex guards the
 * chip and the controller.
 */
#ifndef HW_NAND_H
#define HW_NAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- chip ---------------------------------------------------------------- */
#define HW_NAND_MAX_ID 8u
#define HW_NAND_MAX_FACTORY_BAD 16u
#define HW_NAND_ERASED 0xFFu
#define HW_NAND_PARAM_COPIES 8u
#define HW_NAND_PARAM_COPY_BYTES 256u

typedef struct hw_nand_chip {
  char model[21];                 /* ONFI device model, NUL-terminated */
  uint8_t id[HW_NAND_MAX_ID];     /* id bytes at address 0: maker, device, ... */
  uint32_t page_size;             /* 2048 or 4096 */
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t blocks;
  uint32_t ecc_bits;              /* bits per codeword the chip needs (ONFI) */
  int onfi;                       /* answers "ONFI" at id address 0x20 and has a parameter page */
  uint32_t onfi_bad_copies;       /* leading parameter-page copies with a broken CRC */
  uint16_t onfi_features;         /* ONFI octet 6 */
  uint16_t onfi_opt_commands;     /* ONFI octet 8 */
  uint32_t factory_bad[HW_NAND_MAX_FACTORY_BAD]; /* marked bad when the image is created */
  uint32_t factory_bad_count;
} hw_nand_chip;

/* The board's part: id EF BA 21 00, 1024 blocks of 64 pages of 2048 + 64
 * octets (128 MiB), 4-bit ECC, no ONFI page. */
#define HW_NAND_BOARD_BLOCKS 1024u
void hw_nand_chip_default(hw_nand_chip *c);
/* The board's earlier part (state folders made before the firmware update
 * had its partitions): id EF BA 20 00, 512 blocks, otherwise the same. */
#define HW_NAND_EARLIER_BLOCKS 512u
void hw_nand_chip_earlier(hw_nand_chip *c);
/* A small ONFI part (id 2C AA 90 15, maker 0x2C) with the given block count,
 * for tests: 2048 + 64 octet pages, 64 pages per block, 4-bit ECC. */
void hw_nand_chip_onfi(hw_nand_chip *c, uint32_t blocks);

/* Opens the chip (chip null: the board's part, or the earlier part when the
 * image file holds one, so older state folders keep their cells and file
 * system). An image file whose trailer
 * matches the chip's geometry and id keeps its cells (flip-table entries
 * that name no cell are dropped, with a console line); a missing or empty
 * file, or a sound image of another geometry or id, is recreated erased,
 * with the factory bad blocks marked. A damaged file (no trailer, unknown
 * version, impossible geometry, a size its geometry does not give) is
 * refused with a console line and left as it is. The controller window is
 * added on the first open. -> 0, or -1 (already open, bad geometry,
 * damaged file, host failure). */
int hw_nand_open(const char *path, const hw_nand_chip *chip);
/* Closes the chip (a file is flushed). The controller's registers return to
 * their reset values; power-cut, failure and wear settings are cleared. */
void hw_nand_close(void);
int hw_nand_is_open(void);
/* The open chip's description; null when closed. */
const hw_nand_chip *hw_nand_chip_info(void);
uint32_t hw_nand_raw_page_size(void); /* page + spare octets; 0 when closed */
/* 1 when the open chip's cells were made by its open (a new or empty file,
 * one of another geometry, or cells in RAM): erased, with only the factory
 * bad blocks marked. */
int hw_nand_created(void);

/* Direct cell access for tests and tools (no controller, no ECC). A read
 * copies page + spare octets. A program goes through the fault injection
 * like a controller program. -> 0, or -1 (closed, out of range, failed). */
int hw_nand_raw_read(uint32_t page, void *buf);
int hw_nand_raw_program(uint32_t page, const void *buf);
int hw_nand_raw_erase(uint32_t block);
/* Programs a page's main octets (at most the page size; the rest reads
 * 0xFF) as the controller does with the ECC set-up the flash driver uses
 * for the chip (main and spare under ECC, 8-bit bus, no spare octets):
 * what a production writer leaves, readable through the driver. -> 0, or
 * -1 (closed, out of range, too long, failed). */
int hw_nand_program_ecc_page(uint32_t page, const void *main, uint32_t len);
/* The same as production leaves a part before it is fitted: the cells set
 * directly, with no fault injection, no power-cut count and no statistics.
 * -> 0, or -1 (closed, out of range, too long). */
int hw_nand_production_program_ecc_page(uint32_t page, const void *main, uint32_t len);
int hw_nand_production_erase(uint32_t block);
/* Reads a page's main octets (at most the page size) through the same ECC
 * layout, as the boot ROM does: flips the chip remembers are corrected up
 * to the strength. -> 0 data, 1 the page is erased (out reads 0xFF), -1
 * (closed, out of range, too long, uncorrectable). */
int hw_nand_read_ecc_page(uint32_t page, void *out, uint32_t len);
/* The same for count whole pages from page on, their main octets one after
 * the other in out (count * page size; erased pages read 0xFF), with one
 * read of the cell file. -> 0, or -1 (closed, out of range,
 * uncorrectable). */
int hw_nand_read_ecc_pages(uint32_t page, uint32_t count, void *out);
/* The ONFI parameter page (8 copies of 256 octets), as the chip sends it. */
int hw_nand_param_page(uint8_t out[HW_NAND_PARAM_COPIES * HW_NAND_PARAM_COPY_BYTES]);
/* ONFI CRC-16 (polynomial 0x8005, start 0x4F4E, most significant bit first). */
uint16_t hw_nand_onfi_crc16(const uint8_t *p, uint32_t len);

/* ---- fault injection ------------------------------------------------------ */
/* Flips one cell bit of a page (offset within page + spare). The flip is
 * remembered for the ECC engine until its block is erased, or a program
 * leaves the cell as the data wants it (a flipped 0 in an erased page stays
 * an error under a 1 of the data). -> 0, or -1 (out of range, table full). */
int hw_nand_inject_bitflip(uint32_t page, uint32_t offset, uint32_t bit);
/* The next `count` programs (or erases) of `block` fail: the device status
 * reports the failure and the cells are left as they were. block
 * HW_NAND_ANY_BLOCK: the next ones of any block. */
#define HW_NAND_ANY_BLOCK 0xFFFFFFFFu
void hw_nand_fail_program(uint32_t block, uint32_t count);
void hw_nand_fail_erase(uint32_t block, uint32_t count);
/* The block wears out: every later program and erase of it fails (a grown
 * bad block). Kept until the chip is closed. */
void hw_nand_wear_out(uint32_t block);
/* Power cut: after `ops` more programs or erases complete, the next one is
 * cut. With torn_bytes 0 it never starts; otherwise a program leaves its
 * first torn_bytes octets (page then spare order) programmed and an erase
 * leaves the first half of the block's pages erased. From then on the chip
 * is dead: programs and erases report failure and change nothing (reads
 * still see the cells) until hw_nand_power_restore (which leaves the
 * controller's registers alone) or a close. The cut
 * handler, when set, runs right after the cut, under no lock (the image's
 * handler ends the process, as a power loss would). A write to the image
 * file that fails (the host's disk is full) cuts the power the same way at
 * the operation that made it, which reports failure. */
void hw_nand_cut_power_after(uint32_t ops, uint32_t torn_bytes);
/* The same cut, with a program that stopped part-way through its cells:
 * after the first torn_bytes octets (programmed whole) every octet of the
 * page and spare area keeps an arbitrary part of the bits the program was
 * clearing, drawn from noise_seed (and the page number), so a replay with
 * the same seed leaves the same cells. noise_seed 0 is the clean prefix of
 * hw_nand_cut_power_after; torn_bytes 0 with a seed tears from the first
 * octet. An erase cut this way is torn as with torn_bytes > 0. */
void hw_nand_cut_power_tearing(uint32_t ops, uint32_t torn_bytes, uint32_t noise_seed);
void hw_nand_cancel_power_cut(void);
int hw_nand_power_is_cut(void);
void hw_nand_power_restore(void);
void hw_nand_set_power_cut_handler(void (*fn)(void));
/* Exit code of a run that ends at a power cut armed over the control socket. */
#define HW_NAND_POWER_CUT_EXIT_CODE 75

typedef struct hw_nand_stats {
  uint32_t page_reads;      /* pages loaded into the page register */
  uint32_t programs;        /* completed programs */
  uint32_t erases;          /* completed erases */
  uint32_t failed_programs;
  uint32_t failed_erases;
  uint32_t corrected_bits;  /* bits the ECC engine corrected */
  uint32_t uncorrectable;   /* codewords reported uncorrectable (not erased) */
  uint32_t submissions;     /* the flash BAM's command-pipe doorbells since the process started */
  uint32_t dma_errors;      /* descriptors the DMA engine refused */
} hw_nand_stats;
void hw_nand_get_stats(hw_nand_stats *out);

/* ---- controller registers ------------------------------------------------- */
/* Register offsets below are from HW_NAND_CTRL_BASE. The controller's own
 * registers are the window from HW_NAND_CTRL_REGS (offset 0x30000); the
 * flash BAM's register block sits inside the controller's address range at
 * HW_NAND_BAM_BASE and is served by the BAM model (hw/bam.h). */
#define HW_NAND_CTRL_BASE 0x07980000u
#define HW_NAND_CTRL_REGS 0x00030000u
#define HW_NAND_CTRL_REGS_SIZE 0x00010000u
#define HW_NAND_IRQ 164u /* the flash BAM's line (the firmware polls its pipes) */

/* The flash BAM: three system-mode pipes, the controller their far end.
 * Pipe 2 carries command descriptors (register command elements), pipe 0
 * the data written to the chip, pipe 1 (the far end to memory) the data
 * read. Command descriptors run when the BAM hands them over, in the
 * thread that rang the command pipe's doorbell: register command elements
 * write and read controller registers, and writing 1 to the execute
 * register runs one codeword of the current command, which moves codeword
 * data between the chip's page register and the data pipes (read data
 * streams into the read pipe's posted buffers, write data comes from the
 * buffers the write pipe handed over before). So a submission is complete
 * when the command doorbell write returns, and the firmware finds the
 * completed descriptors when it polls. Write data left over when an
 * operation ends (its last command descriptor carries UNLOCK) is dropped
 * and counted as a DMA error. */
#define HW_NAND_BAM_BASE 0x07984000u
#define HW_NAND_BAM_SIZE 0x0001A000u
#define HW_NAND_PIPES 3u
#define HW_NAND_PIPE_WRITE 0u
#define HW_NAND_PIPE_READ 1u
#define HW_NAND_PIPE_CMD 2u

/* Descriptor flags as they stand in a descriptor's last octet (bits 24-31
 * of its second word). */
#define HW_NAND_DESC_INT 0x80u
#define HW_NAND_DESC_EOT 0x40u
#define HW_NAND_DESC_NWD 0x10u
#define HW_NAND_DESC_CMD 0x08u
#define HW_NAND_DESC_LOCK 0x04u
#define HW_NAND_DESC_UNLOCK 0x02u
/* Command element (16 octets): word 0 register offset (0-23) and kind
 * (24-31: 0 write, 1 read), word 1 value or physical address of the word a
 * read stores, word 2 mask, word 3 zero. */
#define HW_NAND_CE_WRITE 0u
#define HW_NAND_CE_READ 1u

#define HW_NAND_REG_CMD 0x30000u
#define HW_NAND_REG_ADDR0 0x30004u      /* column (0-15), row low (16-31) */
#define HW_NAND_REG_ADDR1 0x30008u      /* row high */
#define HW_NAND_REG_CHIP_SELECT 0x3000Cu
#define HW_NAND_REG_EXEC 0x30010u
#define HW_NAND_REG_STATUS 0x30014u     /* of the last codeword */
#define HW_NAND_REG_BUFFER_STATUS 0x30018u /* bits corrected in the last codeword */
#define HW_NAND_REG_CFG0 0x30020u       /* codewords - 1 in bits 6-8 */
#define HW_NAND_REG_CFG1 0x30024u       /* bad-block marker position in bits 6-15 */
#define HW_NAND_REG_ECC_CFG 0x30028u
#define HW_NAND_REG_ID 0x30040u
#define HW_NAND_REG_DEV_STATUS 0x30044u
#define HW_NAND_REG_ERASED_CW_CFG 0x300E8u
#define HW_NAND_REG_ERASED_CW_STATUS 0x300ECu
#define HW_NAND_REG_ECC_BUF_CFG 0x300F0u
#define HW_NAND_REG_CW_BUFFER 0x30100u
#define HW_NAND_REG_READ_LOC 0x30F20u   /* every codeword but the last */
#define HW_NAND_REG_READ_LOC_LAST 0x30F40u
#define HW_NAND_REG_VERSION 0x34F00u    /* major version in bits 28-31 */
#define HW_NAND_REG_DEV_CMD_VLD 0x370A0u
#define HW_NAND_REG_DEV_CMD0 0x370A4u   /* NAND opcode of command 0x35: 0x00 page, 0xEC parameter page, 0x90 id */
#define HW_NAND_REG_DEV_CMD1 0x370A8u
#define HW_NAND_REG_DEV_CMD2 0x370ACu
#define HW_NAND_VERSION_VALUE 0x20050000u

/* Read location: offset (0-9), size (16-25), last (31). */
#define HW_NAND_LOC(offset, size, last) ((uint32_t)(offset) | (uint32_t)(size) << 16 | (uint32_t)(last) << 31)

/* Commands (low byte of the command register). */
#define HW_NAND_OP_RESET 0x0Du
#define HW_NAND_OP_FETCH_ID 0x0Bu
#define HW_NAND_OP_PAGE_READ 0x32u
#define HW_NAND_OP_PAGE_READ_ALL 0x33u
#define HW_NAND_OP_PAGE_READ_ECC 0x34u
#define HW_NAND_OP_READ_DEV_CMD 0x35u
#define HW_NAND_OP_PROGRAM 0x36u
#define HW_NAND_OP_PROGRAM_ALT 0x39u
#define HW_NAND_OP_ERASE 0x3Au

/* Status word: codewords left (12-15), done (5), ECC failure (4), controller
 * error (8); erased-codeword status bit 6; device status: ready (23),
 * program failed (19), erase failed (18), device error (17). */
#define HW_NAND_ST_DONE 0x20u
#define HW_NAND_ST_ECC_FAIL 0x10u
#define HW_NAND_ST_CTRL_ERROR 0x100u
#define HW_NAND_ERASED_CW 0x40u
#define HW_NAND_DEV_READY 0x00800000u
#define HW_NAND_DEV_PROGRAM_FAIL 0x00080000u
#define HW_NAND_DEV_ERASE_FAIL 0x00040000u
#define HW_NAND_DEV_ERROR 0x00020000u

/* ---- boot partition table ------------------------------------------------- */
/* The boot chain's partition table of the board's NAND (shared-memory item
 * 9 layout: magics, version 4, 28-octet entries) for the open chip. The
 * file-system partition "efs2apps" takes efs_blocks blocks at its start (0:
 * to the end of the earlier part, HW_NAND_EFS2APPS_BLOCKS on the board's
 * part, which has the firmware update's partitions behind it). -> octets
 * written, 0 when out is too small. */
#define HW_NAND_PTABLE_MAX_BYTES 912u
uint32_t hw_nand_boot_ptable(uint8_t *out, uint32_t size, uint32_t efs_blocks);
/* First block of "efs2apps" in that table, and its size on the board's part. */
#define HW_NAND_EFS2APPS_START 160u
#define HW_NAND_EFS2APPS_BLOCKS 352u
/* The earlier part's one-block partition "ico" (the factory record), the
 * block before "efs2apps". On the board's part the block stays unused: its
 * "ico" is the calibration partition behind "pevo_paging" (below), and a
 * state folder made before that still holds its factory record here. */
#define HW_NAND_ICO_BLOCK (HW_NAND_EFS2APPS_START - 1u)
/* The application image "0:APPS" (the firmware update's "apps"). */
#define HW_NAND_APPS_PARTITION "0:APPS"
#define HW_NAND_APPS_START 80u
/* The spare partition: blocks of the image's unused end, free for images
 * pushed over the flash log. */
#define HW_NAND_SPARE_PARTITION "0:SPARE"
#define HW_NAND_SPARE_START 128u
#define HW_NAND_SPARE_BLOCKS 15u
/* The golden-copy partition: two blocks carved from the image's unused end
 * before the spare partition, where the file system keeps the backup of its
 * listed configuration files outside its own partition. */
#define HW_NAND_GOLDEN_PARTITION "0:GOLDEN"
#define HW_NAND_GOLDEN_START 126u
/* The firmware update's partitions, behind "efs2apps" on the board's part
 * only: the update state record "t_fota_stat" (two copies, one per block,
 * and a reserve), the power processor's image "rpm" and the secure world's
 * device configuration "tz_devcfg" (each one usable block and a reserve),
 * and "scrub": the backup copies of the boot images, the update package
 * area behind them, and at its end the delta engine's backup sectors (and
 * the calibration backup within those). */
#define HW_NAND_FOTA_STAT_PARTITION "t_fota_stat"
#define HW_NAND_FOTA_STAT_START (HW_NAND_EFS2APPS_START + HW_NAND_EFS2APPS_BLOCKS)
#define HW_NAND_RPM_START (HW_NAND_FOTA_STAT_START + 4u)
#define HW_NAND_TZ_DEVCFG_START (HW_NAND_RPM_START + 3u)
#define HW_NAND_SCRUB_PARTITION "scrub"
#define HW_NAND_SCRUB_START (HW_NAND_TZ_DEVCFG_START + 3u)
/* 208 blocks: after the bad-block reserve, the backup area (at least
 * 0x680000 bytes) and the delta engine's 20 backup sectors, the package
 * area holds 16 MiB. */
#define HW_NAND_SCRUB_BLOCKS 208u
/* The modem's images the update keeps compressed, behind "scrub": "pevo"
 * (24 blocks), "pevo_tiny" and "pevo_paging" (8 each). */
#define HW_NAND_PEVO_START (HW_NAND_SCRUB_START + HW_NAND_SCRUB_BLOCKS)
#define HW_NAND_PEVO_BLOCKS 24u
#define HW_NAND_PEVO_TINY_START (HW_NAND_PEVO_START + HW_NAND_PEVO_BLOCKS)
#define HW_NAND_PEVO_PAGING_START (HW_NAND_PEVO_TINY_START + 8u)
/* The board's calibration partition "ico": the factory record, the
 * calibration settings and slots (0x40200 bytes the update rewrites) and the
 * calibration-NV file at 1 MiB (at most 128 KiB), within the good blocks the
 * 1-in-33 reserve leaves. */
#define HW_NAND_CAL_START (HW_NAND_PEVO_PAGING_START + 8u)
#define HW_NAND_CAL_BLOCKS 16u

/* ---- partitions as the boot chain reads and programs them ----------------- */
/* A partition of the table in shared memory's item 9 layout (`table`, the
 * board's), named as the flash driver matches it: case aside, with or
 * without the leading "0:" on either side. Blocks whose bad-block mark is
 * set (first spare octet of page 0 or 1 not 0xFF) are passed over, so
 * logical block n is the (n+1)-th good block, as the firmware's partition
 * layer counts them. -> 0, or -1 (no such partition, chip closed). */
int hw_nand_partition_find(const uint8_t *table, uint32_t table_len, const char *name, uint32_t *first_block,
                           uint32_t *blocks);
/* Reads len octets at a logical offset through the ECC layout; erased
 * pages read 0xFF. -> 0, or -1 (beyond the good blocks, unreadable page). */
int hw_nand_partition_read(const uint8_t *table, uint32_t table_len, const char *name, uint64_t offset, void *out,
                           uint32_t len);
/* Erases as many good blocks as len needs from the logical offset (a
 * block multiple) and programs the data under ECC (pages of 0xFF left
 * erased) as a production programmer does (hw_nand_production_*). -> 0,
 * or -1 (not block aligned, past the good blocks). */
int hw_nand_partition_program(const uint8_t *table, uint32_t table_len, const char *name, uint64_t offset,
                              const void *data, uint32_t len);
/* The good blocks' octets of the partition. -> 0, or -1. */
int hw_nand_partition_size(const uint8_t *table, uint32_t table_len, const char *name, uint64_t *bytes);

#ifdef __cplusplus
}

/* Control-socket command "nand" (info, cut, flip, wear, fail). */
/* A power cut after ops more programs and erases that ends the run the
 * way a power loss would (HW_NAND_POWER_CUT_EXIT_CODE, after the line
 * "nand: power cut, run ended" on stderr): "nand cut", and appsimage's
 * --nand-cut from the boot on. */
void hw_nand_arm_power_cut_exit(uint32_t ops, uint32_t torn_bytes, uint32_t noise_seed = 0);
void hw_nand_register_control_commands();
#endif
#endif
