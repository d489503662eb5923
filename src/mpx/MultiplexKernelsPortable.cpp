/*
 * Compiles the shared kernel loops in their portable form and selects the table to use: AVX2 needs
 * both a build that has it and a processor that supports it.
 */
#include <cmath>
#include <cstdint>

#include "mpx/MultiplexKernels.h"

#include "platform/Cpu.h"

namespace mpx {

namespace portable {
#include "mpx/MultiplexKernelsBody.h"
}

const MultiplexKernels& portableMultiplexKernels() { return portable::kKernels; }

const MultiplexKernels& multiplexKernels() {
    static const MultiplexKernels* chosen = [] {
        const MultiplexKernels* avx2 = avx2MultiplexKernels();
        return avx2 != nullptr && platform::cpuHasAvx2() ? avx2 : &portable::kKernels;
    }();
    return *chosen;
}

}  // namespace mpx
