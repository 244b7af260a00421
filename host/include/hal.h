/* HAL services used by the modules: components, pins in shared memory and exported
 * functions. Written for this project from what the modules need; operation names,
 * argument order, C linkage and value layout match the machine controller's. */
#ifndef HAL_H
#define HAL_H

#include <rtapi.h>

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#define HAL_NAME_LEN 47

typedef volatile bool hal_bit_t;
typedef volatile double real_t;
typedef real_t hal_float_t;
typedef volatile int32_t hal_s32_t;
typedef volatile uint32_t hal_u32_t;

typedef enum {
    HAL_TYPE_UNSPECIFIED = -1,
    HAL_TYPE_UNINITIALIZED = 0,
    HAL_BIT = 1,
    HAL_FLOAT = 2,
    HAL_S32 = 3,
    HAL_U32 = 4
} hal_type_t;

typedef enum {
    HAL_DIR_UNSPECIFIED = -1,
    HAL_IN = 16,
    HAL_OUT = 32,
    HAL_IO = (HAL_IN | HAL_OUT)
} hal_pin_dir_t;

/* A parameter is read-only or read-write for the user; the component writes either. */
typedef enum { HAL_RO = 64, HAL_RW = 192 } hal_param_dir_t;

/* Registers a component; its id, or a negative error code. */
int hal_init(const char *name);
/* Marks a component ready; no pins can be added afterwards. */
int hal_ready(int comp_id);
/* Makes a ready component unready again, so that pins can be added; hal_ready then
 * marks it ready again. hal_unready does the same. */
int hal_set_unready(int comp_id);
int hal_unready(int comp_id);
/* The component's name, or null when there is no such component. */
char *hal_comp_name(int comp_id);
/* Releases a component with its pins, functions and HAL memory. */
int hal_exit(int comp_id);

/* Zero-filled HAL shared memory, alive until its component exits; null when exhausted. */
void *hal_malloc(long int size);

/* Create a pin; the cell at data_ptr_addr then holds the address of the pin's value.
 * The ..._newf forms format the name from fmt. 0 on success, a negative code on failure. */
int hal_pin_bit_new(const char *name, hal_pin_dir_t dir, hal_bit_t **data_ptr_addr, int comp_id);
int hal_pin_float_new(const char *name, hal_pin_dir_t dir, hal_float_t **data_ptr_addr,
                      int comp_id);
int hal_pin_u32_new(const char *name, hal_pin_dir_t dir, hal_u32_t **data_ptr_addr, int comp_id);
int hal_pin_s32_new(const char *name, hal_pin_dir_t dir, hal_s32_t **data_ptr_addr, int comp_id);
/* Any type: the cell at data_ptr_addr is a pointer of the type's value. */
int hal_pin_new(const char *name, hal_type_t type, hal_pin_dir_t dir, void **data_ptr_addr,
                int comp_id);
int hal_pin_bit_newf(hal_pin_dir_t dir, hal_bit_t **data_ptr_addr, int comp_id, const char *fmt,
                     ...) __attribute__((format(printf, 4, 5)));
int hal_pin_float_newf(hal_pin_dir_t dir, hal_float_t **data_ptr_addr, int comp_id, const char *fmt,
                       ...) __attribute__((format(printf, 4, 5)));
int hal_pin_u32_newf(hal_pin_dir_t dir, hal_u32_t **data_ptr_addr, int comp_id, const char *fmt,
                     ...) __attribute__((format(printf, 4, 5)));
int hal_pin_s32_newf(hal_pin_dir_t dir, hal_s32_t **data_ptr_addr, int comp_id, const char *fmt,
                     ...) __attribute__((format(printf, 4, 5)));

/* Create a parameter whose value lives at data_addr, in the component's own memory.
 * 0 on success, a negative code on failure. */
int hal_param_bit_new(const char *name, hal_param_dir_t dir, hal_bit_t *data_addr, int comp_id);
int hal_param_float_new(const char *name, hal_param_dir_t dir, hal_float_t *data_addr, int comp_id);
int hal_param_u32_new(const char *name, hal_param_dir_t dir, hal_u32_t *data_addr, int comp_id);
int hal_param_s32_new(const char *name, hal_param_dir_t dir, hal_s32_t *data_addr, int comp_id);
int hal_param_new(const char *name, hal_type_t type, hal_param_dir_t dir, void *data_addr,
                  int comp_id);
int hal_param_bit_newf(hal_param_dir_t dir, hal_bit_t *data_addr, int comp_id, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int hal_param_float_newf(hal_param_dir_t dir, hal_float_t *data_addr, int comp_id, const char *fmt,
                         ...) __attribute__((format(printf, 4, 5)));
int hal_param_u32_newf(hal_param_dir_t dir, hal_u32_t *data_addr, int comp_id, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int hal_param_s32_newf(hal_param_dir_t dir, hal_s32_t *data_addr, int comp_id, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Exports a function that realtime threads can call with arg and the period in ns. The
 * host adds the pin NAME.time and the parameters NAME.tmax and NAME.tmax-increased. */
int hal_export_funct(const char *name, void (*funct)(void *, long), void *arg, int uses_fp,
                     int reentrant, int comp_id);

#ifdef __cplusplus
}
#endif

#endif
