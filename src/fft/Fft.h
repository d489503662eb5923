#pragma once

// Real FFT of N = 2^order floats. Set-up records are built once (start-up) and only read afterwards;
// transforms keep no state, allocate nothing, take no lock and make no system call, so any number of
// threads may transform with one record at once, each with its own work buffer.
//
// Spectrum layout (`CcsSpectrum`, what callers see): N + 2 floats, element 2k = Re X[k], element 2k+1 =
// Im X[k] for k = 0..N/2. Elements 1 and N+1 (Im of DC and Nyquist) are written as +0.0 by every forward
// and never read by any inverse. Order 0 (N = 1): two floats, X[0] and +0.0.
//
// Forward: X[k] = s * sum_n x[n] e^(-2 pi i kn/N). Inverse: x[n] = s * sum_k X[k] e^(+2 pi i kn/N) with the
// conjugate-symmetric upper half. s is the record's scale for the scaled direction, 1 otherwise. The records
// of `fftSpecByOrder` scale the inverse by 1/N, so forward then inverse is the identity.

#include <cstdint>

#include "fft/AlignedAlloc.h"
#include "fft/CpuDispatch.h"
#include "fft/FftStatus.h"

// The scale choice made at set-up.
enum FftScaleFlag : int32_t {
    kFftScaleForward = 1,  // forward times 1/N
    kFftScaleInverse = 2,  // inverse times 1/N (the system's records)
    kFftScaleBoth = 4,     // both times 1/sqrt(N)
    kFftScaleNone = 8,     // unscaled (scale field 0.0)
};

constexpr int32_t kFftSpecId = 6;

// The set-up record: an 88-byte header followed, in the same caller-owned block, by the tables. Table
// fields are byte offsets from the record's own address (0 = no table), so the layout is the same on
// every target and the record can be copied or inspected as plain bytes.
struct FftRealSpec {
    int32_t id;             // kFftSpecId once complete; 0 after a rejected scale flag
    int32_t order;
    int32_t forwardScaled;  // 1: forward result times scale
    int32_t inverseScaled;  // 1: inverse result times scale
    float scale;
    int32_t hint;  // stored, never read
    int32_t workBufferSize;  // bytes a transform uses, without the 64 bytes of alignment slack
    int32_t reserved[3];
    uint32_t bitReverseTable;
    uint32_t twiddles;
    uint32_t blockTwiddles;
    uint32_t coarseTwiddles;  // never set
    uint32_t forwardRealTable;
    uint32_t inverseRealTable;
    uint32_t stageTwiddles[3];
    uint32_t stageMatrices[3];
};
static_assert(sizeof(FftRealSpec) == 88, "the record header is 22 four-byte fields");

// A table of a record as a typed pointer; null when the offset is 0.
template <typename T>
inline const T* fftSpecTable(const FftRealSpec* spec, uint32_t offset) {
    return offset == 0 ? nullptr : reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(spec) + offset);
}

// ---- Transforms (dispatched to the chosen processor level) ----
// workBuffer: at least the size query's workBufferSize bytes, any alignment; may be null when that size
// is 0. Two concurrent calls must not share one. Statuses: -8 null spec/src/dst or missing work buffer,
// -17 record not valid; checks come before any write. Otherwise 0.

// src: N floats; dst: N + 2 floats. src may equal dst, otherwise they must not overlap.
FftStatus fftForwardRealToCcs(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer);
// src: N + 2 floats (CcsSpectrum); dst: N floats. src may equal dst.
FftStatus fftInverseCcsToReal(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer);
// One buffer of N + 2 floats: N samples in, the spectrum out.
FftStatus fftForwardRealToCcsInPlace(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer);
// One buffer of N + 2 floats: the spectrum in, N samples out in its first N floats (N, N+1 untouched).
FftStatus fftInverseCcsToRealInPlace(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer);

// ---- Set-up (dispatched) ----
// Byte sizes of the record block (any alignment), the temporary init buffer (0: none, null may be passed)
// and the work buffer of each transform (0: none). -15 bad order, -8 null output, -16 bad flag.
FftStatus fftRealGetSize(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initBufferSize,
                         int32_t* workBufferSize);
// Lays the record out at the first 64-aligned address of specMemory (at least specSize bytes) and stores
// that address in *specOut on success. initBuffer is scratch, needed only for order 11 and up.
FftStatus fftRealInit(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                      uint8_t* initBuffer);

// ---- Process-wide records ----
constexpr int kFftFirstOrder = 1;
constexpr int kFftLastOrder = 16;

// Records of orders 1..16 (flag 2, inverse scaled by 1/N), built at start-up; slot 0 unused.
extern FftRealSpec* fftSpecByOrder[kFftLastOrder + 1];
// The largest work size of orders 1..16: every FFT user allocates its work buffer with this many bytes
// (alignedMalloc; a null buffer when it is 0).
extern int32_t fftMaxWorkBufferSize;

// Runs the processor dispatch and builds every record of fftSpecByOrder that is missing, then sets
// fftMaxWorkBufferSize. For tests and tools that run without the controller; idempotent; true when all
// sixteen records exist. Not thread-safe: call before any transform runs.
bool fftInitAllOrders();
// Frees the records that fftInitAllOrders built and empties their slots.
void fftReleaseAllOrders();
