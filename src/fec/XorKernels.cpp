/*
 * Runs the processor check once and hands out the AVX2 kernel table only if it passes; otherwise
 * callers get the portable table.
 */
#include "fec/XorKernels.h"

#include "platform/Cpu.h"

namespace fec {

const XorKernels* avx2XorKernelTable();

const XorKernels* avx2XorKernels() {
  static const bool usable = platform::cpuHasAvx2();
  return usable ? avx2XorKernelTable() : nullptr;
}

const XorKernels& activeXorKernels() {
  static const XorKernels* const chosen = [] {
    const XorKernels* avx2 = avx2XorKernels();
    return avx2 != nullptr ? avx2 : &portableXorKernels();
  }();
  return *chosen;
}

}  // namespace fec
