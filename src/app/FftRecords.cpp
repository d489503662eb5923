#include "app/FftRecords.h"

#include <algorithm>

#include "log/Logger.h"

bool FftRecords::acquire(FftSetup& fft, SonmarixLogger::Logger& log) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!dispatched) {
        fft.cpuDispatchInit();
        dispatched = true;
    }
    if (refs == 0) {
        builtOk = build(fft, log);
        builtWith = &fft;
    }
    ++refs;
    return builtOk;
}

bool FftRecords::build(FftSetup& fft, SonmarixLogger::Logger& log) {
    void** table = fft.specByOrder();
    bool ok = true;
    int maxWork = 0;
    for (int order = FftSetup::kFirstOrder; order <= FftSetup::kLastOrder; ++order) {
        int specSize = 0;
        int initSize = 0;
        int workSize = 0;
        int status = fft.realGetSize(order, FftSetup::kFlagInverseScaled, FftSetup::kHintFast, &specSize, &initSize,
                                     &workSize);
        if (status != 0) {
            log.log(1, SonmarixLogger::kError, "FFT set-up of order {} failed: size query status {}", order, status);
            ok = false;
            continue;
        }
        void* spec = fft.alignedMalloc(specSize);
        void* init = initSize > 0 ? fft.alignedMalloc(initSize) : nullptr;
        if (spec == nullptr || (initSize > 0 && init == nullptr)) {
            log.log(1, SonmarixLogger::kError, "FFT set-up of order {} failed: cannot allocate {} + {} bytes", order,
                    specSize, initSize);
            fft.alignedFreeCore(spec);
            fft.alignedFreeCore(init);
            ok = false;
            continue;
        }
        status = fft.realInit(&table[order], order, FftSetup::kFlagInverseScaled, FftSetup::kHintFast, spec, init);
        fft.alignedFreeCore(init);
        if (status != 0) {
            log.log(1, SonmarixLogger::kError, "FFT set-up of order {} failed: init status {}", order, status);
            ok = false;
            // The record memory is not handed out: the slot's user would find a half-laid-out record.
            table[order] = nullptr;
            fft.alignedFreeCore(spec);
            continue;
        }
        blocks[order] = spec;
        if (fft.realGetSize(order, FftSetup::kFlagInverseScaled, FftSetup::kHintFast, &specSize, &initSize,
                            &workSize) == 0) {
            maxWork = std::max(maxWork, workSize);
        }
    }
    fft.setMaxWorkBufferSize(maxWork);
    return ok;
}

void FftRecords::release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (refs == 0) {
        return;
    }
    if (--refs > 0 || builtWith == nullptr) {
        return;
    }
    // The blocks allocated here are freed, not the slots' pointers: a record may sit inside its block.
    void** table = builtWith->specByOrder();
    for (int order = FftSetup::kFirstOrder; order <= FftSetup::kLastOrder; ++order) {
        table[order] = nullptr;
        builtWith->alignedFreeCore(blocks[order]);
        blocks[order] = nullptr;
    }
    builtWith = nullptr;
    builtOk = false;
}

int FftRecords::refCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return refs;
}

bool FftRecords::dispatchReady() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dispatched;
}

FftRecords& processFftRecords() {
    static FftRecords records;
    return records;
}
