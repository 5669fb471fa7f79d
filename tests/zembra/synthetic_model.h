/* Synthetic neural residual-echo model files for tests: a small TensorFlow
 * Lite flat buffer (identifier "TFL3", schema version 3; one subgraph with
 * two tensors and one fully-connected operator) and broken variants of it. */
#ifndef ZEMBRA_TESTS_SYNTHETIC_MODEL_H_
#define ZEMBRA_TESTS_SYNTHETIC_MODEL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum synthetic_model_kind {
  SYNTHETIC_MODEL_VALID,
  SYNTHETIC_MODEL_EMPTY,             /* a file of no bytes */
  SYNTHETIC_MODEL_TEXT,              /* not a flat buffer at all */
  SYNTHETIC_MODEL_BAD_IDENTIFIER,    /* "TFL2" */
  SYNTHETIC_MODEL_TRUNCATED,         /* the first half only */
  SYNTHETIC_MODEL_ROOT_OUTSIDE,      /* root offset beyond the end */
  SYNTHETIC_MODEL_WRONG_VERSION,     /* schema version 2 */
  SYNTHETIC_MODEL_TENSOR_OUTSIDE,    /* an output names tensor 7 of 2 */
  SYNTHETIC_MODEL_OPCODE_OUTSIDE,    /* an operator names operator code 3 of 1 */
  SYNTHETIC_MODEL_VTABLE_OUTSIDE,    /* the root table's vtable lies before the file */
  SYNTHETIC_MODEL_KIND_COUNT
};

const char* synthetic_model_name(enum synthetic_model_kind kind);

/* The model's bytes in a malloc'd buffer (free() it), its size in *size. */
uint8_t* synthetic_model_bytes(enum synthetic_model_kind kind, size_t* size);

/* Writes the model to `path`; 0 on success, -1 on failure. */
int synthetic_model_write(enum synthetic_model_kind kind, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_TESTS_SYNTHETIC_MODEL_H_ */
