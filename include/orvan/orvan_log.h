/* Process-wide logging switches of OrvanetSDK. */
#ifndef ORVAN_ORVAN_LOG_H_
#define ORVAN_ORVAN_LOG_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the SDK's local log files on or off. The application's choice
 * wins over the configuration file and the remote configuration. 0, or 900 on
 * an internal error (orvan_is_local_log_enabled in orvan_global_c.h reads it
 * back). */
int orvan_set_local_log_enabled(bool enabled);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_LOG_H_ */
