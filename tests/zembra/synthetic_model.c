#include "synthetic_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A forward-only flat-buffer writer: every table is preceded by its vtable,
 * every table field takes a 4-byte slot, and offsets (which flat buffers
 * require to point forward) are patched once their target is written. */
struct fb {
  uint8_t data[1024];
  size_t size;
};

static void fb_align(struct fb* b, size_t to) {
  while (b->size % to != 0) b->data[b->size++] = 0;
}

static size_t fb_u32(struct fb* b, uint32_t v) {
  fb_align(b, 4);
  size_t at = b->size;
  memcpy(b->data + at, &v, 4);
  b->size += 4;
  return at;
}

static void fb_u16(struct fb* b, uint16_t v) {
  memcpy(b->data + b->size, &v, 2);
  b->size += 2;
}

static void fb_set_u32(struct fb* b, size_t at, uint32_t v) { memcpy(b->data + at, &v, 4); }

/* Points the offset slot at `at` to `target`. */
static void fb_patch(struct fb* b, size_t at, size_t target) {
  fb_set_u32(b, at, (uint32_t)(target - at));
}

/* A table of `count` fields; present[i] 0 leaves field i absent. Returns the
 * table's position; field i sits at table + 4 + 4 * i. */
static size_t fb_table(struct fb* b, int count, const uint32_t* values, const int* present) {
  fb_align(b, 4);
  size_t vtable = b->size;
  fb_u16(b, (uint16_t)(4 + 2 * count));
  fb_u16(b, (uint16_t)(4 + 4 * count));
  for (int i = 0; i < count; ++i) fb_u16(b, present[i] ? (uint16_t)(4 + 4 * i) : 0);
  fb_align(b, 4);
  size_t table = b->size;
  fb_u32(b, (uint32_t)(table - vtable));
  for (int i = 0; i < count; ++i) fb_u32(b, present[i] ? values[i] : 0);
  return table;
}

static size_t fb_field(size_t table, int field) { return table + 4 + 4 * (size_t)field; }

/* A vector of 32-bit values; element i sits at vector + 4 + 4 * i. */
static size_t fb_vector(struct fb* b, int count, const uint32_t* values) {
  size_t at = fb_u32(b, (uint32_t)count);
  for (int i = 0; i < count; ++i) fb_u32(b, values ? values[i] : 0);
  return at;
}

static size_t build_valid(struct fb* b, enum synthetic_model_kind kind) {
  static const int all[5] = {1, 1, 1, 1, 1};
  b->size = 0;
  size_t root = fb_u32(b, 0);
  memcpy(b->data + b->size, kind == SYNTHETIC_MODEL_BAD_IDENTIFIER ? "TFL2" : "TFL3", 4);
  b->size += 4;

  /* Model: version, operator_codes, subgraphs, description (absent), buffers. */
  const uint32_t version = kind == SYNTHETIC_MODEL_WRONG_VERSION ? 2 : 3;
  const uint32_t model_values[5] = {version, 0, 0, 0, 0};
  const int model_present[5] = {1, 1, 1, 0, 1};
  size_t model = fb_table(b, 5, model_values, model_present);
  fb_patch(b, root, model);

  /* One operator code: FULLY_CONNECTED (9), version 1. */
  size_t codes = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(model, 1), codes);
  const uint32_t code_values[4] = {9, 0, 1, 9};
  const int code_present[4] = {1, 0, 1, 1};
  fb_patch(b, codes + 4, fb_table(b, 4, code_values, code_present));

  /* One subgraph: tensors, inputs, outputs, operators. */
  size_t subgraphs = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(model, 2), subgraphs);
  const uint32_t none[4] = {0, 0, 0, 0};
  size_t subgraph = fb_table(b, 4, none, all);
  fb_patch(b, subgraphs + 4, subgraph);

  size_t tensors = fb_vector(b, 2, NULL);
  fb_patch(b, fb_field(subgraph, 0), tensors);
  for (int t = 0; t < 2; ++t) {
    /* Tensor: shape, type (FLOAT32, 0), buffer 0. */
    const uint32_t tensor_values[3] = {0, 0, 0};
    size_t tensor = fb_table(b, 3, tensor_values, all);
    fb_patch(b, tensors + 4 + 4 * (size_t)t, tensor);
    const uint32_t shape[2] = {1, 64};
    fb_patch(b, fb_field(tensor, 0), fb_vector(b, 2, shape));
  }
  const uint32_t input_index[1] = {0};
  const uint32_t output_index[1] = {kind == SYNTHETIC_MODEL_TENSOR_OUTSIDE ? 7u : 1u};
  fb_patch(b, fb_field(subgraph, 1), fb_vector(b, 1, input_index));
  fb_patch(b, fb_field(subgraph, 2), fb_vector(b, 1, output_index));

  size_t operators = fb_vector(b, 1, NULL);
  fb_patch(b, fb_field(subgraph, 3), operators);
  const uint32_t op_values[3] = {kind == SYNTHETIC_MODEL_OPCODE_OUTSIDE ? 3u : 0u, 0, 0};
  size_t op = fb_table(b, 3, op_values, all);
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
  struct fb b;
  size_t n;
  if (kind == SYNTHETIC_MODEL_EMPTY) {
    n = 0;
  } else if (kind == SYNTHETIC_MODEL_TEXT) {
    static const char text[] = "this is a list of words, not a model\n";
    n = sizeof text - 1;
    memcpy(b.data, text, n);
  } else {
    n = build_valid(&b, kind);
    if (kind == SYNTHETIC_MODEL_TRUNCATED) n /= 2;
  }
  uint8_t* out = malloc(n ? n : 1);
  if (out && n) memcpy(out, b.data, n);
  *size = n;
  return out;
}

int synthetic_model_write(enum synthetic_model_kind kind, const char* path) {
  size_t size;
  uint8_t* bytes = synthetic_model_bytes(kind, &size);
  if (!bytes) return -1;
  FILE* f = fopen(path, "wb");
  int ok = f && fwrite(bytes, 1, size, f) == size;
  if (f && fclose(f) != 0) ok = 0;
  free(bytes);
  return ok ? 0 : -1;
}
