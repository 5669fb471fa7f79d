/* A forward-only writer of TensorFlow Lite flat buffers, for the model
 * trainer (C++) and the tests' synthetic models (C): every table is preceded
 * by its vtable, every table field takes a 4-byte slot, and offsets (which
 * flat buffers require to point forward) are patched once their target is
 * written. Little-endian hosts only, as the files are. A failed allocation
 * marks the writer failed; writes after it are dropped.
 *
 * Start from a zeroed struct fb and free() its data when done. */
#ifndef ZEMBRA_TOOLS_FLAT_BUFFER_WRITER_H_
#define ZEMBRA_TOOLS_FLAT_BUFFER_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct fb {
  uint8_t* data;
  size_t size;
  size_t capacity;
  int failed;
};

/* Room for `more` bytes at the end; 0 when it cannot be had. */
static inline int fb_reserve(struct fb* b, size_t more) {
  if (b->failed) return 0;
  if (b->size + more <= b->capacity) return 1;
  size_t capacity = b->capacity ? b->capacity : 1024;
  while (capacity < b->size + more) capacity *= 2;
  uint8_t* data = (uint8_t*)realloc(b->data, capacity);
  if (!data) {
    b->failed = 1;
    return 0;
  }
  b->data = data;
  b->capacity = capacity;
  return 1;
}

/* `n` bytes at the end; zeros when `bytes` is null. */
static inline void fb_bytes(struct fb* b, const void* bytes, size_t n) {
  if (!fb_reserve(b, n)) return;
  if (bytes) {
    memcpy(b->data + b->size, bytes, n);
  } else {
    memset(b->data + b->size, 0, n);
  }
  b->size += n;
}

static inline void fb_align(struct fb* b, size_t to) {
  while (!b->failed && b->size % to != 0) fb_bytes(b, NULL, 1);
}

static inline size_t fb_u32(struct fb* b, uint32_t v) {
  fb_align(b, 4);
  size_t at = b->size;
  fb_bytes(b, &v, 4);
  return at;
}

static inline void fb_u16(struct fb* b, uint16_t v) { fb_bytes(b, &v, 2); }

static inline void fb_set_u32(struct fb* b, size_t at, uint32_t v) {
  if (!b->failed) memcpy(b->data + at, &v, 4);
}

/* Points the offset slot at `at` to `target`. */
static inline void fb_patch(struct fb* b, size_t at, size_t target) {
  fb_set_u32(b, at, (uint32_t)(target - at));
}

/* A table of `count` fields; present[i] 0 leaves field i absent. Returns the
 * table's position; field i sits at fb_field(table, i). */
static inline size_t fb_table(struct fb* b, int count, const uint32_t* values, const int* present) {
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

static inline size_t fb_field(size_t table, int field) { return table + 4 + 4 * (size_t)field; }

/* A vector of 32-bit values (zeros, to patch, when `values` is null);
 * element i sits at vector + 4 + 4 * i. */
static inline size_t fb_vector(struct fb* b, int count, const uint32_t* values) {
  size_t at = fb_u32(b, (uint32_t)count);
  for (int i = 0; i < count; ++i) fb_u32(b, values ? values[i] : 0);
  return at;
}

/* A byte vector holding `count` floats. */
static inline size_t fb_floats(struct fb* b, int count, const float* values) {
  size_t at = fb_u32(b, (uint32_t)count * 4u);
  fb_bytes(b, values, (size_t)count * 4u);
  return at;
}

/* The file header: the root offset (patched later) and the identifier. */
static inline size_t fb_header(struct fb* b, const char identifier[4]) {
  size_t root = fb_u32(b, 0);
  fb_bytes(b, identifier, 4);
  return root;
}

/* A tensor table (shape, type, buffer) with its shape vector. */
static inline size_t fb_tensor(struct fb* b, int rank, const uint32_t* shape, uint32_t type,
                               uint32_t buffer) {
  const uint32_t values[3] = {0, type, buffer};
  const int present[3] = {1, 1, 1};
  size_t tensor = fb_table(b, 3, values, present);
  fb_patch(b, fb_field(tensor, 0), fb_vector(b, rank, shape));
  return tensor;
}

/* An operator code table: the one-byte code (127 for codes past it), version
 * 1, the 32-bit code. */
static inline size_t fb_operator_code(struct fb* b, uint32_t builtin) {
  const uint32_t values[4] = {builtin < 127 ? builtin : 127, 0, 1, builtin};
  const int present[4] = {1, 0, 1, 1};
  return fb_table(b, 4, values, present);
}

#endif /* ZEMBRA_TOOLS_FLAT_BUFFER_WRITER_H_ */
