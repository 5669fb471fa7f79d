/* Synthetic neural residual-echo model files for tests: small TensorFlow
 * Lite flat buffers (identifier "TFL3", schema version 3) and broken
 * variants of them.
 *
 * Two families: the structural one (one subgraph with two tensors and one
 * fully-connected operator without weights: a well-formed file that no
 * estimator can run) with its damaged variants, and a runnable estimator
 * (features -> fully-connected -> a one-input operator -> bins) whose
 * parameters can each be set wrong. */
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

/* What the estimator expects: log spectra of four signals in, a share per
 * bin out. */
#define SYNTHETIC_ESTIMATOR_FEATURES 260
#define SYNTHETIC_ESTIMATOR_BINS 65

/* A runnable estimator: bins[u] = second(fused(diagonal * features[u] +
 * echo_against_output * (features[3 * bins + u] - features[2 * bins + u]) +
 * bias)), with all other weights 0. With the estimator's features and a
 * logistic, echo_against_output > 0 makes a hand-set (untrained) rule: the
 * more the linear echo estimate stands above the filter's output in a bin,
 * the larger the share of that output called echo. */
struct synthetic_estimator {
  int features;              /* input values */
  int bins;                  /* output values */
  float bias;                /* every bin's bias */
  float diagonal;            /* weight of feature u in bin u */
  float echo_against_output; /* see above (0 by default) */
  int first_operator;        /* builtin code of the first operator (9) */
  int second_operator;       /* builtin code of the second (14, LOGISTIC) */
  int fused_activation;      /* of the fully-connected operator (0 none) */
  int input_type;            /* tensor type of the features (0 float) */
  int weights_missing;       /* floats left out of the weights' data */
  int omit_bias;             /* the bias input given as -1 */
  int reads_before_written;  /* the second operator reads its own output */
};

/* Defaults: the runnable shape, a logistic of `bias` in every bin. */
void synthetic_estimator_defaults(struct synthetic_estimator* e, float bias);

uint8_t* synthetic_estimator_bytes(const struct synthetic_estimator* e, size_t* size);
int synthetic_estimator_write(const struct synthetic_estimator* e, const char* path);

/* Any graph of float tensors and operators, for networks the estimator's
 * shape rules would take but its size rules must refuse. Tensor data, when
 * given, becomes a buffer (tensors given the same array name one buffer);
 * operator i uses operator code i. */
struct synthetic_graph_tensor {
  int rank;
  uint32_t shape[4];
  const float* data; /* NULL: computed at run time */
  size_t data_count;
};
struct synthetic_graph_op {
  uint32_t code; /* builtin operator */
  int input_count;
  int32_t inputs[3]; /* -1: omitted */
  int32_t output;
};
struct synthetic_graph {
  int tensor_count;
  const struct synthetic_graph_tensor* tensors;
  int op_count;
  const struct synthetic_graph_op* ops;
  int32_t input, output;
};

uint8_t* synthetic_graph_bytes(const struct synthetic_graph* g, size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_TESTS_SYNTHETIC_MODEL_H_ */
