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

/* Streams: a FIFO of samples between one writer and one reader (the sampler and streamer
 * components and the programs that read and feed them). A sample is one value for each
 * letter of the type string: b bit, f float, s s32, u u32. */
#define HAL_STREAM_MAX_PINS (21)
union hal_stream_data {
    real_t f;
    bool b;
    int32_t s;
    uint32_t u;
};
struct hal_stream_shm;
typedef struct {
    int comp_id, shmem_id;
    struct hal_stream_shm *fifo;
} hal_stream_t;
/* Creates the stream of that key for depth samples, and attaches to it. 0, or a negative
 * code (-EEXIST: the key is taken, -EINVAL: a bad type string or depth). */
int hal_stream_create(hal_stream_t *stream, int comp, int key, int depth, const char *typestring);
void hal_stream_destroy(hal_stream_t *stream);
/* Attaches to the stream of that key; the type string, when not null, must match. */
int hal_stream_attach(hal_stream_t *stream, int comp, int key, const char *typestring);
int hal_stream_detach(hal_stream_t *stream);
int hal_stream_element_count(hal_stream_t *stream);
hal_type_t hal_stream_element_type(hal_stream_t *stream, int idx);
/* Takes the oldest sample and its number; 0, or -EAGAIN when the stream is empty (an
 * underrun, counted). */
int hal_stream_read(hal_stream_t *stream, union hal_stream_data *buf, unsigned *sampleno);
bool hal_stream_readable(hal_stream_t *stream);
int hal_stream_depth(hal_stream_t *stream);
int hal_stream_maxdepth(hal_stream_t *stream);
int hal_stream_num_underruns(hal_stream_t *stream);
int hal_stream_num_overruns(hal_stream_t *stream);
/* Adds a sample; 0, or -ENOSPC when the stream is full (an overrun, counted). */
int hal_stream_write(hal_stream_t *stream, union hal_stream_data *buf);
bool hal_stream_writable(hal_stream_t *stream);

#ifdef __cplusplus
}
#endif

#endif
