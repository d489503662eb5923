#pragma once

#include "app/FftRecords.h"

// The controller's FFT set-up calls over the FFT library and its process-wide record table
// (fftSpecByOrder, fftMaxWorkBufferSize).
class FftSetupAdapter final : public FftSetup {
public:
    int cpuDispatchInit() override;
    int realGetSize(int order, int flag, int hint, int* specSize, int* initSize, int* workSize) override;
    int realInit(void** spec, int order, int flag, int hint, void* specMemory, void* initBuffer) override;
    void* alignedMalloc(int size) override;
    void alignedFreeCore(void* block) override;
    void** specByOrder() override;
    void setMaxWorkBufferSize(int size) override;
};

// The adapter the process's controllers use when their parts name no other.
FftSetup& processFftSetup();
