/* Sample application of the ADC and the temperature sensors.
 *
 * It reads the battery, the amplifier's thermistor and the averaged
 * crystal channel by name, then every temperature sensor, and logs each
 * value on the console:
 *
 *   adcapp: <channel> = <physical>
 *   adcapp: tsens <n> = <degrees>
 *   adcapp: done
 *   adcapp: FAILED <step> <code>
 */
#include "ymra_adc_api.h"
#include "zelt_module.h"

static const char *const kChannels[] = {"VBATT", "PA_THERM", "XO_THERM_GPS"};

static uint32_t g_handle_word;
static uint32_t g_handle;
static char g_name[32];
static ymra_adc_channel g_channel;
static ymra_adc_result g_result;
static uint32_t g_ts;
static uint32_t g_count;
static int32_t g_deg;

static int failed(const char *step, int32_t code) {
  zm_logf("adcapp: FAILED %s %d", step, (int)code);
  return 1;
}

static int adc_channels(void) {
  int32_t r = ymra_adc_open(&g_handle_word, &g_handle);
  if (r != 0) return failed("adc open", r);
  for (uint32_t i = 0; i < sizeof kChannels / sizeof kChannels[0]; i++) {
    memset(g_name, 0, sizeof g_name);
    memcpy(g_name, kChannels[i], zm_strlen(kChannels[i]));
    r = ymra_adc_channel_by_name(&g_handle, g_name, &g_channel);
    if (r != 0) return failed(kChannels[i], r);
    r = ymra_adc_read(&g_handle, &g_channel, &g_result);
    if (r != 0 || g_result.status != YMRA_ADC_RESULT_VALID) return failed(kChannels[i], r);
    zm_logf("adcapp: %s = %d", kChannels[i], (int)g_result.physical);
  }
  r = ymra_adc_close(&g_handle);
  return r != 0 ? failed("adc close", r) : 0;
}

static int temperature_sensors(void) {
  int32_t r = ymra_tsens_open(&g_ts);
  if (r != 0) return failed("tsens open", r);
  r = ymra_tsens_count(g_ts, &g_count);
  if (r != 0) return failed("tsens count", r);
  for (uint32_t n = 0; n < g_count; n++) {
    r = ymra_tsens_temp(g_ts, n, &g_deg);
    if (r != 0) return failed("tsens temp", r);
    zm_logf("adcapp: tsens %u = %d", (unsigned)n, (int)g_deg);
  }
  r = ymra_tsens_close(g_ts);
  return r != 0 ? failed("tsens close", r) : 0;
}

void module_main(void) {
  if (adc_channels() || temperature_sensors()) return;
  zm_log("adcapp: done");
}
