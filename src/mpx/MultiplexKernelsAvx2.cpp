// Built with -mavx2 (and without FMA): chosen at run time only where AVX2 may be used.
#include <cmath>
#include <cstdint>

#include "mpx/MultiplexKernels.h"

namespace mpx {

namespace avx2 {
#include "mpx/MultiplexKernelsBody.h"
}

const MultiplexKernels* avx2MultiplexKernels() { return &avx2::kKernels; }

}  // namespace mpx
