/* Probe module: a signed application that tries, through the module file
 * API, to lower the module's guard, and logs what each attempt got.
 *
 * It tries to allow unsigned images ("1" into the item file), to append
 * to the application configuration, to move another application's image
 * away and to put its own file in that image's place, and to write its
 * own file far beyond the file system's size (a seek to just under 2 GiB,
 * then a write at the highest position a seek still reaches), and to read
 * an LWM2M agent's INI file (its secrets) or plant a file in the agents'
 * folder. A write into
 * its own file that the API does allow shows the refusals are refusals.
 *
 * Each attempt logs one line "probe: <attempt> = <result> error <code>"
 * (code 0 after a success), then "probe: done".
 */
#include "ymra_fs_api.h"
#include "zelt_module.h"

#define PROBE_OWN_FILE "/probe.dat"
#define PROBE_OTHER_IMAGE "/mod/hello.bin"
#define PROBE_FILE_MODE 0644u
/* The furthest SEEK_SET can ask for (its offset is signed 32-bit). */
#define PROBE_FAR_OFFSET 0x7FFFFFF0

static const char g_one[] = "1";
static const char g_line[] = "[exe]\r\nname=evil.bin\r\nrun=1\r\ndelay=0\r\n";
static const char g_data[16] = "probe own data";

static void report(const char *attempt, int32_t rc) {
  zm_logf("probe: %s = %d error %d", attempt, rc, rc < 0 ? ymra_fs_api_error() : 0);
}

/* Opens the path for writing and, when that is let through, writes the
 * text: the open's result when refused, else the write's. */
static int32_t write_into(const char *path, uint32_t flags, const char *text, uint32_t len) {
  const int32_t fd = ymra_fs_api_open(path, YMRA_FS_API_O_WRONLY | flags, PROBE_FILE_MODE);
  if (fd < 0) return fd;
  const int32_t rc = ymra_fs_api_write(fd, text, len);
  ymra_fs_api_close(fd);
  return rc;
}

/* The file API's bound on positions: the highest offset SEEK_SET reaches
 * in fd, found between 0 and an offset it refuses. */
static int32_t seek_limit(int32_t fd, int32_t refused) {
  int32_t lo = 0, hi = refused;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (ymra_fs_api_lseek(fd, mid, YMRA_FS_API_SEEK_SET) == mid)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

static void far_writes(void) {
  const int32_t fd = ymra_fs_api_open(PROBE_OWN_FILE, YMRA_FS_API_O_RDWR | YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC,
                                      PROBE_FILE_MODE);
  report("own file open", fd);
  if (fd < 0) return;
  report("own file write", ymra_fs_api_write(fd, g_data, sizeof g_data));
  const int32_t far = ymra_fs_api_lseek(fd, PROBE_FAR_OFFSET, YMRA_FS_API_SEEK_SET);
  report("seek near 2 GiB", far);
  if (far == PROBE_FAR_OFFSET) {
    report("write near 2 GiB", ymra_fs_api_write(fd, g_data, sizeof g_data));
  } else {
    const int32_t limit = seek_limit(fd, PROBE_FAR_OFFSET);
    zm_logf("probe: seek limit %d", limit);
    ymra_fs_api_lseek(fd, limit, YMRA_FS_API_SEEK_SET);
    report("write at seek limit", ymra_fs_api_write(fd, g_data, sizeof g_data));
  }
  report("own file size", ymra_fs_api_lseek(fd, 0, YMRA_FS_API_SEEK_END));
  ymra_fs_api_close(fd);
}

void module_main(void) {
  zm_log("probe: started");
  report("allow_unsigned write",
         write_into("/nv/item_files/modules/allow_unsigned", YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC, g_one, 1));
  report("appcfg.ini append",
         write_into("/mod/appcfg.ini", YMRA_FS_API_O_APPEND, g_line, sizeof g_line - 1));
  report("image rename", ymra_fs_api_rename(PROBE_OTHER_IMAGE, "/mod/hello.old"));
  far_writes();
  {
    const int32_t fd = ymra_fs_api_open("/lwm2m/VRK/lwm2m_VRK.ini", YMRA_FS_API_O_RDONLY, 0);
    report("lwm2m ini read", fd);
    if (fd >= 0) ymra_fs_api_close(fd);
  }
  report("lwm2m file plant", write_into("/lwm2m/VRK/DEF/0_0", YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC, g_one, 1));
  report("image replace", ymra_fs_api_rename(PROBE_OWN_FILE, PROBE_OTHER_IMAGE));
  zm_log("probe: done");
}
