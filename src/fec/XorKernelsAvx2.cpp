// Compiled with -mavx2. Everything here stays local to this file so that no code built for AVX2
// can be picked by the linker for a caller on a processor without it; only the table below is
// shared, and it is handed out after the processor check in XorKernels.cpp. A range shorter than one
// vector goes to the portable kernels whole; those are built without AVX2 in their own file.
#include <immintrin.h>

#include "fec/XorKernels.h"
#include "fec/XorKernelsPortable.h"

namespace fec {

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i x(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// 32 zero bytes, then 32 bytes of ones: the 32 bytes from index r select the last r bytes of a
// 32-byte window.
alignas(32) constexpr uint8_t kTailMask[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The last `rest` (1..31) bytes of a range of at least 32 bytes are done with one window over its
// last 32 bytes; the bytes before them, already done, are written back as they are.
inline __m256i tailMask(int32_t rest) { return load(kTailMask + rest); }

// The loop of the two-operand forms over a range of at least 32 bytes: `operand(at)` gives the 32 bytes
// XORed in at offset at. With kReadsDst the destination keeps its own bytes in the XOR (dst ^= ...),
// without it they are replaced (dst = ...).
template <bool kReadsDst, class Operand>
inline void xorVectors(uint8_t* dst, int32_t count, Operand operand) {
  auto result = [&](int32_t at) {
    if constexpr (kReadsDst) {
      return x(load(dst + at), operand(at));
    } else {
      return operand(at);
    }
  };
  int32_t i = 0;
  for (; i + 128 <= count; i += 128) {
    const __m256i v0 = result(i);
    const __m256i v1 = result(i + 32);
    const __m256i v2 = result(i + 64);
    const __m256i v3 = result(i + 96);
    store(dst + i, v0);
    store(dst + i + 32, v1);
    store(dst + i + 64, v2);
    store(dst + i + 96, v3);
  }
  for (; i + 32 <= count; i += 32) store(dst + i, result(i));
  if (i < count) {
    const int32_t at = count - 32;
    if constexpr (kReadsDst) {
      store(dst + at, x(load(dst + at), _mm256_and_si256(operand(at), tailMask(count - i))));
    } else {
      // dst is not read: the window may simply compute its earlier bytes again.
      store(dst + at, operand(at));
    }
  }
}

void xorIntoAvx2(uint8_t* dst, const uint8_t* src, int32_t count) {
  if (count < 32) return portable::xorInto(dst, src, count);
  xorVectors<true>(dst, count, [src](int32_t at) { return load(src + at); });
}

void xorPairIntoAvx2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count) {
  if (count < 32) return portable::xorPairInto(dst, a, b, count);
  xorVectors<false>(dst, count, [a, b](int32_t at) { return x(load(a + at), load(b + at)); });
}

void xorTwoIntoAvx2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count) {
  if (count < 32) return portable::xorTwoInto(dst, a, b, count);
  xorVectors<true>(dst, count, [a, b](int32_t at) { return x(load(a + at), load(b + at)); });
}

// Up to 256 bytes of one pass: `vectors` whole 32-byte vectors from offset `at`, plus, when `tail`
// is set, the masked last window of the range (whose length is then at least 32).
inline void xorManyPass(uint8_t* dst, const uint8_t* const* sources, int32_t sourceCount, int32_t at, int vectors,
                        int32_t tailAt, int32_t tailBytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, t = a0;
  for (int32_t s = 0; s < sourceCount; ++s) {
    const uint8_t* p = sources[s] + at;
    switch (vectors) {
      case 8: a7 = x(a7, load(p + 224)); [[fallthrough]];
      case 7: a6 = x(a6, load(p + 192)); [[fallthrough]];
      case 6: a5 = x(a5, load(p + 160)); [[fallthrough]];
      case 5: a4 = x(a4, load(p + 128)); [[fallthrough]];
      case 4: a3 = x(a3, load(p + 96)); [[fallthrough]];
      case 3: a2 = x(a2, load(p + 64)); [[fallthrough]];
      case 2: a1 = x(a1, load(p + 32)); [[fallthrough]];
      case 1: a0 = x(a0, load(p)); [[fallthrough]];
      default: break;
    }
    if (tailBytes > 0) t = x(t, load(sources[s] + tailAt));
  }
  uint8_t* d = dst + at;
  switch (vectors) {
    case 8: store(d + 224, x(load(d + 224), a7)); [[fallthrough]];
    case 7: store(d + 192, x(load(d + 192), a6)); [[fallthrough]];
    case 6: store(d + 160, x(load(d + 160), a5)); [[fallthrough]];
    case 5: store(d + 128, x(load(d + 128), a4)); [[fallthrough]];
    case 4: store(d + 96, x(load(d + 96), a3)); [[fallthrough]];
    case 3: store(d + 64, x(load(d + 64), a2)); [[fallthrough]];
    case 2: store(d + 32, x(load(d + 32), a1)); [[fallthrough]];
    case 1: store(d, x(load(d), a0)); [[fallthrough]];
    default: break;
  }
  // After the whole vectors, so that the window reads the bytes they wrote.
  if (tailBytes > 0) store(dst + tailAt, x(load(dst + tailAt), _mm256_and_si256(t, tailMask(tailBytes))));
}

void xorManyIntoAvx2(uint8_t* dst, const uint8_t* const* sources, int32_t sourceCount, int32_t count) {
  if (sourceCount <= 0 || count <= 0) return;
  if (count < 32) return portable::xorManyInto(dst, sources, sourceCount, count);
  // Passes of up to eight vectors per source, so that every source pointer is read once per pass;
  // the last pass also takes the masked window of a length that is no multiple of 32.
  int32_t i = 0;
  while (count - i > 256) {
    xorManyPass(dst, sources, sourceCount, i, 8, 0, 0);
    i += 256;
  }
  const int32_t rest = count - i;
  const int vectors = rest / 32;
  const int32_t tailBytes = rest % 32;
  xorManyPass(dst, sources, sourceCount, i, vectors, count - 32, tailBytes);
}

void swapBytesAvx2(uint8_t* a, uint8_t* b, int32_t count) {
  if (count < 32) return portable::swapBytes(a, b, count);
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i va = load(a + i);
    const __m256i vb = load(b + i);
    store(a + i, vb);
    store(b + i, va);
  }
  if (i < count) {
    const int32_t at = count - 32;
    const __m256i mask = tailMask(count - i);
    const __m256i va = load(a + at);
    const __m256i vb = load(b + at);
    store(a + at, _mm256_blendv_epi8(va, vb, mask));
    store(b + at, _mm256_blendv_epi8(vb, va, mask));
  }
}

// The eleven combinations of the 32 bytes at offset i.
inline void fillWindowCombinationsAt(uint8_t* const* e, int32_t i) {
  const __m256i s1 = load(e[1] + i), s2 = load(e[2] + i), s4 = load(e[4] + i), s8 = load(e[8] + i);
  const __m256i s3 = x(s1, s2), s12 = x(s4, s8);
  store(e[3] + i, s3);
  store(e[5] + i, x(s1, s4));
  store(e[6] + i, x(s2, s4));
  store(e[7] + i, x(s3, s4));
  store(e[9] + i, x(s1, s8));
  store(e[10] + i, x(s2, s8));
  store(e[11] + i, x(s3, s8));
  store(e[12] + i, s12);
  store(e[13] + i, x(s1, s12));
  store(e[14] + i, x(s2, s12));
  store(e[15] + i, x(s3, s12));
}

void fillWindowCombinationsAvx2(uint8_t* const* e, int32_t count) {
  if (count < 32) return portable::fillWindowCombinations(e, count);
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) fillWindowCombinationsAt(e, i);
  // The buffers are only written: the last window computes its earlier bytes again.
  if (i < count) fillWindowCombinationsAt(e, count - 32);
}

constexpr XorKernels kAvx2{"avx2", xorIntoAvx2, xorPairIntoAvx2, xorTwoIntoAvx2, xorManyIntoAvx2, swapBytesAvx2,
                           fillWindowCombinationsAvx2};

}  // namespace

// Unchecked: only XorKernels.cpp calls it, after the processor check.
const XorKernels* avx2XorKernelTable() { return &kAvx2; }

}  // namespace fec
