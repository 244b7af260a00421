/* Entry points that every realtime module provides to the host that loads it. */
#ifndef RTAPI_APP_H
#define RTAPI_APP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called once after loading; 0 on success, else the failing (negative) code. */
int rtapi_app_main(void);
/* Called once before unloading. */
void rtapi_app_exit(void);

#ifdef __cplusplus
}
#endif

#endif
