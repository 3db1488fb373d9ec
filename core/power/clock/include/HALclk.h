/*
 * The clock hardware layer: the only code that touches clock-controller
 * registers (hw/clock_ctrl.h describes them).
 *
 * The chip's clock tree is static descriptor data (HALclkTree.cpp): clock
 * domains with their clocks, the two PLLs, the multiplexer maps. HAL_clk_Init
 * installs it against the register blocks the driver mapped (HAL_clk_SetBase
 * for each block of HAL_clk_GetBlocks; a block never set is used at its
 * physical address). Each node kind has a table of operations; an empty slot
 * makes the operation a no-op answering 0, as does a source identifier of 23
 * or more.
 *
 * Handles: a clock is a HAL_clk_ClockDesc, a domain a HAL_clk_ClockDomainDesc,
 * a source its hardware identifier (0 to 22).
 *
 * Waits: every register poll is bounded (PLL lock, vote acknowledge and
 * update at 200 x 1 us; the multiplexer update and the frequency counter at
 * 200 x 1 us too), so a register that never answers cannot hold the
 * driver's mutex for good: the multiplexer switch and the measurement then
 * report HAL_CLK_TIMEOUT (-3).
 *
 * No locking: the driver's mutex serialises every caller but the
 * measurement.
 */
#ifndef HALCLK_H
#define HALCLK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_CLK_NUM_SOURCES 23u
#define HAL_CLK_TIMEOUT (-3)
#define HAL_CLK_POLL_MAX 200u

/* Hardware source identifiers the board tables use. */
enum {
  HAL_CLK_SOURCE_NULL = 0,
  HAL_CLK_SOURCE_XO = 1,
  HAL_CLK_SOURCE_GPLL0 = 2,
  HAL_CLK_SOURCE_APCSPLL0 = 12,
  HAL_CLK_SOURCE_EXTERNAL1 = 14, /* 14 to 17: the four external sources */
  HAL_CLK_SOURCE_EXTERNAL4 = 17,
  HAL_CLK_SOURCE_SLEEPCLK = 19,
};

/* Capabilities (HAL_clk_IsClockSupported). */
enum {
  HAL_CLK_CLOCK_API_ENABLE = 0,
  HAL_CLK_CLOCK_API_DISABLE = 1,
  HAL_CLK_CLOCK_API_RESET = 2,
  HAL_CLK_CLOCK_API_INVERT = 3,
  HAL_CLK_CLOCK_API_ISON = 4,
  HAL_CLK_CLOCK_API_ISENABLED = 5,
  HAL_CLK_CLOCK_API_CONFIG = 6,
  HAL_CLK_CLOCK_API_DIVIDER = 7,
  HAL_CLK_CLOCK_API_CALCFREQ = 8,
};

/* Source configuration requests (HAL_clk_ConfigSource). */
enum {
  HAL_CLK_CONFIG_SOURCE_VOTE_MODE_ENABLE = 1,
  HAL_CLK_CONFIG_SOURCE_VOTE_MODE_DISABLE = 2,
  HAL_CLK_CONFIG_SOURCE_OUT1_DISABLE = 3,
  HAL_CLK_CONFIG_SOURCE_OUT1_ENABLE = 4,
  HAL_CLK_CONFIG_SOURCE_OUT2_DISABLE = 5,
  HAL_CLK_CONFIG_SOURCE_OUT2_ENABLE = 6,
  HAL_CLK_CONFIG_SOURCE_OUT3_DISABLE = 9,
  HAL_CLK_CONFIG_SOURCE_OUT3_ENABLE = 10,
  HAL_CLK_CONFIG_SOURCE_MAIN_DISABLE = 11,
  HAL_CLK_CONFIG_SOURCE_MAIN_ENABLE = 12,
};

/* Multiplexer setting: divider as twice the ratio, M, N, twice the duty D. */
typedef struct HAL_clk_ClockMuxConfigType {
  uint32_t source, div2x, m, n, n2d;
} HAL_clk_ClockMuxConfigType;

/* PLL setting. */
typedef struct HAL_clk_PLLConfigType {
  uint32_t source, vco, pre_div, post_div, l, m, n, spare, alpha, alpha_u;
} HAL_clk_PLLConfigType;

/* Where the stored busy-wait and the chip identity come from. */
typedef struct HAL_clk_PlatformType {
  void (*busy_wait)(uint32_t us);
  uint32_t chip_version, chip_id, chip_family;
} HAL_clk_PlatformType;

struct HAL_clk_ClockDesc;
struct HAL_clk_ClockDomainDesc;

typedef struct HAL_clk_ClockControl {
  void (*enable)(struct HAL_clk_ClockDesc *c);
  void (*disable)(struct HAL_clk_ClockDesc *c);
  int (*is_enabled)(struct HAL_clk_ClockDesc *c);
  int (*is_on)(struct HAL_clk_ClockDesc *c);
  void (*reset)(struct HAL_clk_ClockDesc *c, int assert);
  int (*is_reset)(struct HAL_clk_ClockDesc *c);
  void (*config)(struct HAL_clk_ClockDesc *c, uint32_t value);
  void (*unused)(struct HAL_clk_ClockDesc *c);
  void (*set_divider)(struct HAL_clk_ClockDesc *c, uint32_t div);
  uint32_t (*get_divider)(struct HAL_clk_ClockDesc *c);
  void (*mem_retention)(struct HAL_clk_ClockDesc *c, uint32_t kind);
  void (*invert)(struct HAL_clk_ClockDesc *c, int invert);
} HAL_clk_ClockControl;

typedef struct HAL_clk_ClockDomainControl {
  int (*config_mux)(struct HAL_clk_ClockDomainDesc *d, const HAL_clk_ClockMuxConfigType *cfg);
  void (*detect_mux)(struct HAL_clk_ClockDomainDesc *d, HAL_clk_ClockMuxConfigType *cfg);
  int (*is_on)(struct HAL_clk_ClockDomainDesc *d);
  const int32_t *mux_map; /* pairs {source, selection}, ended by selection -1 */
} HAL_clk_ClockDomainControl;

typedef struct HAL_clk_ClockDesc {
  const char *name;
  uint32_t cbcr, bcr, vote_reg, vote_mask; /* offsets in the domain's block (0: none) */
  const HAL_clk_ClockControl *ops;
  uint32_t debug_id; /* bits 16-19 multiplexer (1 clock controller, 2 CPU block), 0-8 selection */
  struct HAL_clk_ClockDomainDesc *domain; /* set at install */
} HAL_clk_ClockDesc;

typedef struct HAL_clk_ClockDomainDesc {
  uint32_t cmd; /* command register; configuration, M, N, D follow at +4..+16 */
  HAL_clk_ClockDesc *clocks;
  uint32_t clock_count;
  const HAL_clk_ClockDomainControl *ops;
  uint32_t block; /* register block index (HAL_clk_GetBlocks) */
  struct HAL_clk_ClockDomainDesc *next; /* the installed list */
} HAL_clk_ClockDomainDesc;

typedef struct HAL_clk_SourceControl {
  int (*enable)(uint32_t src, uint32_t mode, uint32_t *saved);
  void (*disable)(uint32_t src, uint32_t mode, uint32_t *saved);
  int (*is_enabled)(uint32_t src);
  void (*config)(uint32_t src, uint32_t request);
  int (*config_pll)(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode);
  void (*detect_pll)(uint32_t src, HAL_clk_PLLConfigType *cfg);
  int (*enable_vote)(uint32_t src);
  void (*disable_vote)(uint32_t src);
  int (*is_vote_enabled)(uint32_t src);
} HAL_clk_SourceControl;

typedef struct HAL_clk_SourceDesc {
  uint32_t mode; /* mode register; L, alpha, alpha upper, user, control at +4..+20 */
  uint32_t vote_reg, vote_mask;
  uint32_t type;
  uint32_t block;
} HAL_clk_SourceDesc;

typedef struct HAL_clk_PowerDomainDesc {
  const char *name;
  uint32_t gdscr;
  const void *ops;
  struct HAL_clk_PowerDomainDesc *next;
} HAL_clk_PowerDomainDesc;

/* The register blocks the driver maps: {name, physical base, size}. */
typedef struct HAL_clk_BlockType {
  const char *name;
  uint32_t phys, size;
} HAL_clk_BlockType;
enum { HAL_CLK_BLOCK_APCS = 0, HAL_CLK_BLOCK_GCC = 1, HAL_CLK_BLOCK_COUNT = 2 };
const HAL_clk_BlockType *HAL_clk_GetBlocks(uint32_t *count);
void HAL_clk_SetBase(uint32_t block, uint32_t mapped);

/* Start-up: stores the platform record and installs the tree (again: the
 * counts are rebuilt, nothing is added twice). */
void HAL_clk_Init(const HAL_clk_PlatformType *platform);
void HAL_clk_BusyWait(uint32_t us);
uint32_t HAL_clk_GetChipVersion(void);
uint32_t HAL_clk_GetChipId(void);
uint32_t HAL_clk_GetChipFamily(void);

uint32_t HAL_clk_GetNumberOfClockDomains(void);
uint32_t HAL_clk_GetNumberOfClocks(void);
uint32_t HAL_clk_GetNumberOfPowerDomains(void);
HAL_clk_ClockDomainDesc *HAL_clk_GetNextClockDomain(HAL_clk_ClockDomainDesc *prev);
HAL_clk_PowerDomainDesc *HAL_clk_GetNextPowerDomain(HAL_clk_PowerDomainDesc *prev);
HAL_clk_ClockDesc *HAL_clk_GetNextClockInDomain(HAL_clk_ClockDomainDesc *d, uint32_t index);
const char *HAL_clk_GetClockName(const HAL_clk_ClockDesc *c);
uint32_t HAL_clk_GetClockDebugId(const HAL_clk_ClockDesc *c);

/* Clocks. */
int HAL_clk_IsClockSupported(const HAL_clk_ClockDesc *c, uint32_t capability);
void HAL_clk_EnableClock(HAL_clk_ClockDesc *c);
void HAL_clk_DisableClock(HAL_clk_ClockDesc *c);
int HAL_clk_IsClockEnabled(HAL_clk_ClockDesc *c);
int HAL_clk_IsClockOn(HAL_clk_ClockDesc *c);
void HAL_clk_ResetClock(HAL_clk_ClockDesc *c, int assert);
int HAL_clk_IsClockReset(HAL_clk_ClockDesc *c);
void HAL_clk_ConfigClock(HAL_clk_ClockDesc *c, uint32_t value);
void HAL_clk_SetClockDivider(HAL_clk_ClockDesc *c, uint32_t div);
uint32_t HAL_clk_GetClockDivider(HAL_clk_ClockDesc *c);
void HAL_clk_ConfigClockMemRetention(HAL_clk_ClockDesc *c, uint32_t kind);
void HAL_clk_InvertClock(HAL_clk_ClockDesc *c, int invert);
/* The clock's rate by the debug counter, in Hz; 0 when it reports itself
 * off or cannot be measured. HAL_CLK_TIMEOUT when the counter never ends. */
int HAL_clk_CalcClockFreq(HAL_clk_ClockDesc *c, uint32_t *hz);

/* Domains. 0, or HAL_CLK_TIMEOUT when the command bit never clears. */
int HAL_clk_ConfigClockMux(HAL_clk_ClockDomainDesc *d, const HAL_clk_ClockMuxConfigType *cfg);
void HAL_clk_DetectClockMuxConfig(HAL_clk_ClockDomainDesc *d, HAL_clk_ClockMuxConfigType *cfg);
int HAL_clk_IsClockDomainSupported(const HAL_clk_ClockDomainDesc *d, uint32_t capability); /* 0 configure */
int HAL_clk_IsClockDomainOn(HAL_clk_ClockDomainDesc *d);

/* Sources (PLLs). */
int HAL_clk_EnableSource(uint32_t src, uint32_t mode, uint32_t *saved);
void HAL_clk_DisableSource(uint32_t src, uint32_t mode, uint32_t *saved);
int HAL_clk_IsSourceEnabled(uint32_t src);
void HAL_clk_ConfigSource(uint32_t src, uint32_t request);
int HAL_clk_ConfigPLL(uint32_t src, const HAL_clk_PLLConfigType *cfg, uint32_t mode);
void HAL_clk_DetectPLLConfig(uint32_t src, HAL_clk_PLLConfigType *cfg);
int HAL_clk_EnableSourceVote(uint32_t src);
void HAL_clk_DisableSourceVote(uint32_t src);
int HAL_clk_IsSourceVoteEnabled(uint32_t src);

/* Multiplexer maps: the selection of a source (-1 when it has none) and the
 * first source listed with a selection (0 when none). */
int32_t HAL_clk_MapSource(const int32_t *map, uint32_t source);
uint32_t HAL_clk_MapSelection(const int32_t *map, uint32_t sel);

/* ---- the tree (HALclkTree.cpp) ------------------------------------------ */
extern HAL_clk_ClockDomainDesc HAL_clk_CpuDomains[];
extern const uint32_t HAL_clk_CpuDomainCount;
extern HAL_clk_ClockDomainDesc HAL_clk_GccDomains[];
extern const uint32_t HAL_clk_GccDomainCount;
extern const HAL_clk_SourceDesc HAL_clk_Gpll0Desc, HAL_clk_ApcsPll0Desc;
extern const HAL_clk_BlockType HAL_clk_Blocks[HAL_CLK_BLOCK_COUNT];
extern const int32_t HAL_clk_GccMuxMap[], HAL_clk_CpuMuxMap[];
/* The operation tables the tree names (HALclk.cpp). */
extern const HAL_clk_ClockControl HAL_clk_GenericClockControl, HAL_clk_ReadOnlyClockControl;
extern const HAL_clk_ClockDomainControl HAL_clk_SwitchableDomainControl, HAL_clk_FixedDomainControl,
    HAL_clk_CpuDomainControl;
extern const HAL_clk_SourceControl HAL_clk_PllControl, HAL_clk_ApcsPllControl;

#ifdef __cplusplus
}
#endif
#endif
