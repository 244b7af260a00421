/* HAL services used by the modules: components, pins in shared memory and exported
 * functions. Written for this project from what the modules need; operation names,
 * argument order, C linkage and value layout match the machine controller's. */
#ifndef HAL_H
#define HAL_H

#include <rtapi.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#define HAL_NAME_LEN 47

typedef volatile bool hal_bit_t;
typedef volatile double real_t;
typedef real_t hal_float_t;

typedef enum {
    HAL_DIR_UNSPECIFIED = -1,
    HAL_IN = 16,
    HAL_OUT = 32,
    HAL_IO = (HAL_IN | HAL_OUT)
} hal_pin_dir_t;

/* Registers a component; its id, or a negative error code. */
int hal_init(const char *name);
/* Marks a component ready; no pins can be added afterwards. */
int hal_ready(int comp_id);
/* Releases a component with its pins, functions and HAL memory. */
int hal_exit(int comp_id);

/* Zero-filled HAL shared memory, alive until its component exits; null when exhausted. */
void *hal_malloc(long int size);

/* Create a pin whose name is formatted from fmt; the cell at data_ptr_addr then holds
 * the address of the pin's value. 0 on success, a negative code on failure. */
int hal_pin_bit_newf(hal_pin_dir_t dir, hal_bit_t **data_ptr_addr, int comp_id, const char *fmt,
                     ...) __attribute__((format(printf, 4, 5)));
int hal_pin_float_newf(hal_pin_dir_t dir, hal_float_t **data_ptr_addr, int comp_id, const char *fmt,
                       ...) __attribute__((format(printf, 4, 5)));

/* Exports a function that realtime threads can call with arg and the period in ns. */
int hal_export_funct(const char *name, void (*funct)(void *, long), void *arg, int uses_fp,
                     int reentrant, int comp_id);

#ifdef __cplusplus
}
#endif

#endif
