#include "app/FftSetupAdapter.h"

#include <cstdint>

#include "fft/Fft.h"

static_assert(FftSetup::kLastOrder == kFftLastOrder, "the controller builds the library's record table");
static_assert(FftSetup::kFlagInverseScaled == kFftScaleInverse, "same scale flag");

int FftSetupAdapter::cpuDispatchInit() {
    return ::cpuDispatchInit();
}

int FftSetupAdapter::realGetSize(int order, int flag, int hint, int* specSize, int* initSize, int* workSize) {
    return fftRealGetSize(order, flag, hint, specSize, initSize, workSize);
}

int FftSetupAdapter::realInit(void** spec, int order, int flag, int hint, void* specMemory, void* initBuffer) {
    if (spec == nullptr) {
        return kFftNullPointer;
    }
    FftRealSpec* built = nullptr;
    const FftStatus status = fftRealInit(&built, order, flag, hint, static_cast<uint8_t*>(specMemory),
                                         static_cast<uint8_t*>(initBuffer));
    if (status == kFftOk) {
        *spec = built;
    }
    return status;
}

void* FftSetupAdapter::alignedMalloc(int size) {
    return ::alignedMalloc(size);
}

void FftSetupAdapter::alignedFreeCore(void* block) {
    ::alignedFreeCore(block);
}

void** FftSetupAdapter::specByOrder() {
    // The slots hold record pointers; the controller only stores, clears and hands them on.
    return reinterpret_cast<void**>(fftSpecByOrder);
}

void FftSetupAdapter::setMaxWorkBufferSize(int size) {
    fftMaxWorkBufferSize = size;
}

FftSetup& processFftSetup() {
    static FftSetupAdapter adapter;
    return adapter;
}
