#include "synthetic_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flat_buffer_writer.h"

static const int all_present[5] = {1, 1, 1, 1, 1};

static size_t build_valid(struct fb* b, enum synthetic_model_kind kind) {
  size_t root = fb_header(b, kind == SYNTHETIC_MODEL_BAD_IDENTIFIER ? "TFL2" : "TFL3");

  /* Model: version, operator_codes, subgraphs, description (absent), buffers. */
  const uint32_t version = kind == SYNTHETIC_MODEL_WRONG_VERSION ? 2 : 3;
  const uint32_t model_values[5] = {version, 0, 0, 0, 0};
  const int model_present[5] = {1, 1, 1, 0, 1};
  size_t model = fb_table(b, 5, model_values, model_present);
  fb_patch(b, root, model);

  /* One operator code: FULLY_CONNECTED (9), version 1. */
  size_t codes = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(model, 1), codes);
  fb_patch(b, codes + 4, fb_operator_code(b, 9));

  /* One subgraph: tensors, inputs, outputs, operators. */
  size_t subgraphs = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(model, 2), subgraphs);
  const uint32_t none[4] = {0, 0, 0, 0};
  size_t subgraph = fb_table(b, 4, none, all_present);
  fb_patch(b, subgraphs + 4, subgraph);

  size_t tensors = fb_vector(b, 2, NULL);
  fb_patch(b, fb_field(subgraph, 0), tensors);
  const uint32_t shape[2] = {1, 64};
  for (int t = 0; t < 2; ++t) {
    fb_patch(b, tensors + 4 + 4 * (size_t)t, fb_tensor(b, 2, shape, 0, 0));
  }
  const uint32_t input_index[1] = {0};
  const uint32_t output_index[1] = {kind == SYNTHETIC_MODEL_TENSOR_OUTSIDE ? 7u : 1u};
  fb_patch(b, fb_field(subgraph, 1), fb_vector(b, 1, input_index));
  fb_patch(b, fb_field(subgraph, 2), fb_vector(b, 1, output_index));

  size_t operators = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(subgraph, 3), operators);
  const uint32_t op_values[3] = {kind == SYNTHETIC_MODEL_OPCODE_OUTSIDE ? 3u : 0u, 0, 0};
  size_t op = fb_table(b, 3, op_values, all_present);
  fb_patch(b, operators + 4, op);
  fb_patch(b, fb_field(op, 1), fb_vector(b, 1, input_index));
  fb_patch(b, fb_field(op, 2), fb_vector(b, 1, output_index));

  /* One empty buffer (buffer 0 is the empty sentinel). */
  size_t buffers = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(model, 4), buffers);
  fb_patch(b, buffers + 4, fb_table(b, 0, NULL, NULL));

  if (kind == SYNTHETIC_MODEL_ROOT_OUTSIDE) fb_set_u32(b, root, 0x7fff0000u);
  if (kind == SYNTHETIC_MODEL_VTABLE_OUTSIDE) fb_set_u32(b, model, (uint32_t)(model + 64));
  return b->size;
}

const char* synthetic_model_name(enum synthetic_model_kind kind) {
  static const char* const names[SYNTHETIC_MODEL_KIND_COUNT] = {
      "valid",          "empty",          "text",           "bad identifier", "truncated",
      "root outside",   "wrong version",  "tensor outside", "opcode outside", "vtable outside"};
  return kind < SYNTHETIC_MODEL_KIND_COUNT ? names[kind] : "?";
}

uint8_t* synthetic_model_bytes(enum synthetic_model_kind kind, size_t* size) {
  struct fb b = {0};
  size_t n;
  if (kind == SYNTHETIC_MODEL_EMPTY) {
    n = 0;
  } else if (kind == SYNTHETIC_MODEL_TEXT) {
    static const char text[] = "this is a list of words, not a model\n";
    fb_bytes(&b, text, sizeof text - 1);
    n = b.size;
  } else {
    n = build_valid(&b, kind);
    if (kind == SYNTHETIC_MODEL_TRUNCATED) n /= 2;
  }
  uint8_t* out = malloc(n ? n : 1);
  if (out && n) memcpy(out, b.data, n);
  free(b.data);
  if (b.failed) {
    free(out);
    out = NULL;
  }
  *size = n;
  return out;
}

static int write_file(const char* path, uint8_t* bytes, size_t size) {
  if (!bytes) return -1;
  FILE* f = fopen(path, "wb");
  int ok = f && fwrite(bytes, 1, size, f) == size;
  if (f && fclose(f) != 0) ok = 0;
  free(bytes);
  return ok ? 0 : -1;
}

int synthetic_model_write(enum synthetic_model_kind kind, const char* path) {
  size_t size = 0;
  uint8_t* bytes = synthetic_model_bytes(kind, &size);
  return write_file(path, bytes, size);
}

void synthetic_estimator_defaults(struct synthetic_estimator* e, float bias) {
  memset(e, 0, sizeof *e);
  e->features = SYNTHETIC_ESTIMATOR_FEATURES;
  e->bins = SYNTHETIC_ESTIMATOR_BINS;
  e->bias = bias;
  e->first_operator = 9;   /* FULLY_CONNECTED */
  e->second_operator = 14; /* LOGISTIC */
}

/* Tensors: 0 features [1, F], 1 weights [B, F], 2 bias [B], 3 the
 * fully-connected result [1, B], 4 the output [1, B]. Buffers: 0 empty,
 * 1 weights, 2 bias. */
uint8_t* synthetic_estimator_bytes(const struct synthetic_estimator* e, size_t* size) {
  struct fb b = {0};
  const int features = e->features, bins = e->bins;
  size_t root = fb_header(&b, "TFL3");
  const uint32_t model_values[5] = {3, 0, 0, 0, 0};
  const int model_present[5] = {1, 1, 1, 0, 1};
  size_t model = fb_table(&b, 5, model_values, model_present);
  fb_patch(&b, root, model);

  size_t codes = fb_vector(&b, 2, NULL);
  fb_patch(&b, fb_field(model, 1), codes);
  fb_patch(&b, codes + 4, fb_operator_code(&b, (uint32_t)e->first_operator));
  fb_patch(&b, codes + 8, fb_operator_code(&b, (uint32_t)e->second_operator));

  size_t subgraphs = fb_vector(&b, 1, NULL);
  fb_patch(&b, fb_field(model, 2), subgraphs);
  const uint32_t none[4] = {0, 0, 0, 0};
  size_t subgraph = fb_table(&b, 4, none, all_present);
  fb_patch(&b, subgraphs + 4, subgraph);

  size_t tensors = fb_vector(&b, 5, NULL);
  fb_patch(&b, fb_field(subgraph, 0), tensors);
  const uint32_t input_shape[2] = {1, (uint32_t)features};
  const uint32_t weights_shape[2] = {(uint32_t)bins, (uint32_t)features};
  const uint32_t bias_shape[1] = {(uint32_t)bins};
  const uint32_t output_shape[2] = {1, (uint32_t)bins};
  fb_patch(&b, tensors + 4, fb_tensor(&b, 2, input_shape, (uint32_t)e->input_type, 0));
  fb_patch(&b, tensors + 8, fb_tensor(&b, 2, weights_shape, 0, 1));
  fb_patch(&b, tensors + 12, fb_tensor(&b, 1, bias_shape, 0, 2));
  fb_patch(&b, tensors + 16, fb_tensor(&b, 2, output_shape, 0, 0));
  fb_patch(&b, tensors + 20, fb_tensor(&b, 2, output_shape, 0, 0));
  const uint32_t inputs[1] = {0};
  const uint32_t outputs[1] = {4};
  fb_patch(&b, fb_field(subgraph, 1), fb_vector(&b, 1, inputs));
  fb_patch(&b, fb_field(subgraph, 2), fb_vector(&b, 1, outputs));

  size_t operators = fb_vector(&b, 2, NULL);
  fb_patch(&b, fb_field(subgraph, 3), operators);
  /* The fully-connected operator, with its options table when it fuses an
   * activation (FullyConnectedOptions, union type 8). */
  const uint32_t fc_values[5] = {0, 0, 0, 8, 0};
  const int fc_present[5] = {1, 1, 1, e->fused_activation != 0, e->fused_activation != 0};
  size_t fc = fb_table(&b, 5, fc_values, fc_present);
  fb_patch(&b, operators + 4, fc);
  const uint32_t fc_inputs[3] = {0, 1, e->omit_bias ? 0xffffffffu : 2u};
  const uint32_t fc_outputs[1] = {3};
  fb_patch(&b, fb_field(fc, 1), fb_vector(&b, 3, fc_inputs));
  fb_patch(&b, fb_field(fc, 2), fb_vector(&b, 1, fc_outputs));
  if (e->fused_activation != 0) {
    const uint32_t options[1] = {(uint32_t)e->fused_activation};
    fb_patch(&b, fb_field(fc, 4), fb_table(&b, 1, options, all_present));
  }
  const uint32_t second_values[3] = {1, 0, 0};
  size_t second = fb_table(&b, 3, second_values, all_present);
  fb_patch(&b, operators + 8, second);
  const uint32_t second_inputs[1] = {e->reads_before_written ? 4u : 3u};
  const uint32_t second_outputs[1] = {4};
  fb_patch(&b, fb_field(second, 1), fb_vector(&b, 1, second_inputs));
  fb_patch(&b, fb_field(second, 2), fb_vector(&b, 1, second_outputs));

  /* Weights: `diagonal` on the diagonal, so bin u reads feature u. */
  size_t buffers = fb_vector(&b, 3, NULL);
  fb_patch(&b, fb_field(model, 4), buffers);
  fb_patch(&b, buffers + 4, fb_table(&b, 0, NULL, NULL));
  const uint32_t data_value[1] = {0};
  size_t weights_buffer = fb_table(&b, 1, data_value, all_present);
  fb_patch(&b, buffers + 8, weights_buffer);
  size_t bias_buffer = fb_table(&b, 1, data_value, all_present);
  fb_patch(&b, buffers + 12, bias_buffer);

  size_t count = (size_t)bins * (size_t)features;
  float* weights = calloc(count ? count : 1, sizeof(float));
  float* bias = calloc(bins > 0 ? (size_t)bins : 1, sizeof(float));
  if (!weights || !bias) b.failed = 1;
  for (int u = 0; weights && u < bins && u < features; ++u) {
    weights[(size_t)u * (size_t)features + (size_t)u] = e->diagonal;
  }
  /* The estimator's own inputs: bin u also reads the linear echo's and the
   * linear-filter output's bin u (the fourth and third spectra). */
  for (int u = 0; weights && e->echo_against_output != 0.f && u < bins; ++u) {
    const size_t row = (size_t)u * (size_t)features;
    if (3 * bins + u < features) weights[row + (size_t)(3 * bins + u)] = e->echo_against_output;
    if (2 * bins + u < features) weights[row + (size_t)(2 * bins + u)] = -e->echo_against_output;
  }
  for (int u = 0; bias && u < bins; ++u) bias[u] = e->bias;
  int stored = (int)count - e->weights_missing;
  fb_patch(&b, fb_field(weights_buffer, 0), fb_floats(&b, stored > 0 ? stored : 0, weights));
  fb_patch(&b, fb_field(bias_buffer, 0), fb_floats(&b, bins, bias));
  free(weights);
  free(bias);

  uint8_t* out = b.failed ? NULL : b.data;
  if (!out) free(b.data);
  *size = b.size;
  return out;
}

int synthetic_estimator_write(const struct synthetic_estimator* e, const char* path) {
  size_t size = 0;
  uint8_t* bytes = synthetic_estimator_bytes(e, &size);
  return write_file(path, bytes, size);
}

/* The buffer an earlier tensor with the same data array has (0: none). */
static uint32_t shared_buffer(const struct synthetic_graph* g, int t) {
  uint32_t buffer = 1;
  for (int i = 0; i < t; ++i) {
    if (!g->tensors[i].data || shared_buffer(g, i)) continue;
    if (g->tensors[i].data == g->tensors[t].data) return buffer;
    ++buffer;
  }
  return 0;
}

uint8_t* synthetic_graph_bytes(const struct synthetic_graph* g, size_t* size) {
  struct fb b = {0};
  size_t root = fb_header(&b, "TFL3");
  const uint32_t model_values[5] = {3, 0, 0, 0, 0};
  const int model_present[5] = {1, 1, 1, 0, 1};
  size_t model = fb_table(&b, 5, model_values, model_present);
  fb_patch(&b, root, model);

  size_t codes = fb_vector(&b, g->op_count, NULL);
  fb_patch(&b, fb_field(model, 1), codes);
  for (int i = 0; i < g->op_count; ++i) {
    fb_patch(&b, codes + 4 + 4 * (size_t)i, fb_operator_code(&b, g->ops[i].code));
  }

  size_t subgraphs = fb_vector(&b, 1, NULL);
  fb_patch(&b, fb_field(model, 2), subgraphs);
  const uint32_t none[4] = {0, 0, 0, 0};
  size_t subgraph = fb_table(&b, 4, none, all_present);
  fb_patch(&b, subgraphs + 4, subgraph);

  /* Buffer 0 is the empty sentinel; each tensor with data has its own. */
  size_t tensors = fb_vector(&b, g->tensor_count, NULL);
  fb_patch(&b, fb_field(subgraph, 0), tensors);
  uint32_t next_buffer = 1;
  for (int t = 0; t < g->tensor_count; ++t) {
    const struct synthetic_graph_tensor* tensor = &g->tensors[t];
    uint32_t buffer = 0;
    if (tensor->data) buffer = shared_buffer(g, t) ? shared_buffer(g, t) : next_buffer++;
    fb_patch(&b, tensors + 4 + 4 * (size_t)t, fb_tensor(&b, tensor->rank, tensor->shape, 0, buffer));
  }
  const uint32_t input[1] = {(uint32_t)g->input};
  const uint32_t output[1] = {(uint32_t)g->output};
  fb_patch(&b, fb_field(subgraph, 1), fb_vector(&b, 1, input));
  fb_patch(&b, fb_field(subgraph, 2), fb_vector(&b, 1, output));

  size_t operators = fb_vector(&b, g->op_count, NULL);
  fb_patch(&b, fb_field(subgraph, 3), operators);
  for (int i = 0; i < g->op_count; ++i) {
    const struct synthetic_graph_op* op = &g->ops[i];
    const uint32_t values[3] = {(uint32_t)i, 0, 0};
    size_t table = fb_table(&b, 3, values, all_present);
    fb_patch(&b, operators + 4 + 4 * (size_t)i, table);
    uint32_t inputs[3];
    for (int k = 0; k < op->input_count && k < 3; ++k) inputs[k] = (uint32_t)op->inputs[k];
    const uint32_t outputs[1] = {(uint32_t)op->output};
    fb_patch(&b, fb_field(table, 1), fb_vector(&b, op->input_count, inputs));
    fb_patch(&b, fb_field(table, 2), fb_vector(&b, 1, outputs));
  }

  size_t buffers = fb_vector(&b, (int)next_buffer, NULL);
  fb_patch(&b, fb_field(model, 4), buffers);
  fb_patch(&b, buffers + 4, fb_table(&b, 0, NULL, NULL));
  uint32_t at = 1;
  for (int t = 0; t < g->tensor_count; ++t) {
    const struct synthetic_graph_tensor* tensor = &g->tensors[t];
    if (!tensor->data || shared_buffer(g, t)) continue;
    const uint32_t data_value[1] = {0};
    size_t buffer = fb_table(&b, 1, data_value, all_present);
    fb_patch(&b, buffers + 4 + 4 * (size_t)at++, buffer);
    fb_patch(&b, fb_field(buffer, 0), fb_floats(&b, (int)tensor->data_count, tensor->data));
  }

  uint8_t* out = b.failed ? NULL : b.data;
  if (!out) free(b.data);
  *size = b.size;
  return out;
}
