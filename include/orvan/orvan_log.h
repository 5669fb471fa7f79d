/* Process-wide logging switches of OrvanetSDK. */
#ifndef ORVAN_ORVAN_LOG_H_
#define ORVAN_ORVAN_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the SDK's local log files on (non-zero) or off. The application's
 * choice wins over the configuration file and the remote configuration. */
void orvan_set_local_log_enabled(int enabled);

#ifdef __cplusplus
}
#endif

#endif /* ORVAN_ORVAN_LOG_H_ */
