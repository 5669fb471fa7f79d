#include "dorevi/port.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {
namespace {

constexpr size_t kLineBytes = 512;
constexpr int kMaxFactors = 16;

// Read without a lock by every logging call; relaxed is enough for a
// pointer that is set once before use.
std::atomic<void (*)(const char*)> log_sink{nullptr};

}  // namespace

void aec_port_set_log_sink(void (*sink)(const char* line)) { log_sink.store(sink, std::memory_order_relaxed); }

int aec_port_vlog(const char* format, va_list args) {
  void (*sink)(const char*) = log_sink.load(std::memory_order_relaxed);
  if (!format || !sink) return 0;
  char line[kLineBytes];
  const int length = std::vsnprintf(line, sizeof line, format, args);
  if (length < 0) return length;
  size_t end = std::strlen(line);
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) line[--end] = '\0';
  if (end > 0) sink(line);
  return length;
}

int aec_port_fprintf(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = 0;
  if (file == stderr) {
    result = aec_port_vlog(format, args);
  } else if (file && format) {
    result = std::vfprintf(file, format, args);
  }
  va_end(args);
  return result;
}

struct aec_port_rfft {
  explicit aec_port_rfft(int size) : n(size), m(size / 2), transform(size / 2) {}
  int n, m;
  // (radix, remaining length) pairs of m.
  std::vector<std::pair<int, int>> factors;
  ComplexFft transform;
  std::vector<Complex> post;  // exp(-2 pi i k / n)
  std::vector<Complex> work_in, work_out;
};

aec_port_rfft* aec_port_rfft_create(int n) {
  if (n < 2 || n % 2 != 0) return nullptr;
  auto* setup = new (std::nothrow) aec_port_rfft(n);
  if (!setup) return nullptr;
  int rest = setup->m;
  while (rest > 1) {
    int radix = 0;
    for (int p : {4, 2, 3, 5}) {
      if (rest % p == 0) {
        radix = p;
        break;
      }
    }
    if (radix == 0 || static_cast<int>(setup->factors.size()) == kMaxFactors) {
      delete setup;
      return nullptr;
    }
    rest /= radix;
    setup->factors.emplace_back(radix, rest);
  }
  if (!setup->transform.ok()) {
    delete setup;
    return nullptr;
  }
  setup->post.resize(static_cast<size_t>(setup->m));
  for (int k = 0; k < setup->m; ++k) {
    const double a = -2.0 * M_PI * k / n;
    setup->post[static_cast<size_t>(k)] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  setup->work_in.resize(static_cast<size_t>(setup->m));
  setup->work_out.resize(static_cast<size_t>(setup->m));
  return setup;
}

void aec_port_rfft_destroy(aec_port_rfft* setup) { delete setup; }

void aec_port_rfft_packed(aec_port_rfft* setup, const float* in, float* out) {
  if (!setup || !in || !out) return;
  const int m = setup->m;
  for (int k = 0; k < m; ++k) setup->work_in[static_cast<size_t>(k)] = Complex(in[2 * k], in[2 * k + 1]);
  setup->transform.forward(setup->work_in.data(), setup->work_out.data());
  const Complex* z = setup->work_out.data();
  out[0] = z[0].real() + z[0].imag();
  out[1] = z[0].real() - z[0].imag();
  for (int k = 1; k < m; ++k) {
    const Complex a = z[k], b = std::conj(z[m - k]);
    const Complex f = 0.5f * (a + b), g = 0.5f * (a - b);
    const Complex x = f - Complex(0, 1) * setup->post[static_cast<size_t>(k)] * g;
    out[2 * k] = x.real();
    out[2 * k + 1] = -x.imag();
  }
}

}  // namespace orvan::dorevi
