#pragma once

#include <mutex>

namespace SonmarixLogger {
class Logger;
}

// The FFT library's set-up calls as the controller's construction uses them. The FFT subsystem plugs in
// an adapter over its real functions and its process-wide record table.
class FftSetup {
public:
    static constexpr int kFirstOrder = 1;
    static constexpr int kLastOrder = 16;
    // Forward transform unscaled, inverse scaled by 1/N.
    static constexpr int kFlagInverseScaled = 2;
    static constexpr int kHintFast = 1;

    virtual ~FftSetup() = default;

    // Chooses the processor level of the FFT entry points; the status is not looked at.
    virtual int cpuDispatchInit() = 0;
    // The record, init-buffer and work-buffer sizes of one order; 0 on success.
    virtual int realGetSize(int order, int flag, int hint, int* specSize, int* initSize, int* workSize) = 0;
    // Lays out the record of one order in specMemory and stores its address through spec; 0 on success.
    virtual int realInit(void** spec, int order, int flag, int hint, void* specMemory, void* initBuffer) = 0;
    // 64-byte aligned blocks; null for a size below 1 or one that cannot be had.
    virtual void* alignedMalloc(int size) = 0;
    // Null is ignored.
    virtual void alignedFreeCore(void* block) = 0;
    // The process-wide record table the signal code reads, indexed by order (slots 1 to 16 used).
    virtual void** specByOrder() = 0;
    // Every FFT user sizes its work buffer by this.
    virtual void setMaxWorkBufferSize(int size) = 0;
};

// The FFT set-up records shared by every controller: built by the first, counted by each, released by the
// last. The records are built up front so that no signal block sets up FFT tables while audio runs.
class FftRecords {
public:
    FftRecords() = default;
    FftRecords(const FftRecords&) = delete;
    FftRecords& operator=(const FftRecords&) = delete;

    // Runs the processor dispatch once per set, builds the records of orders 1 to 16 when no holder
    // has them, and counts one more holder (also when the build failed). False when an order could not be
    // set up in the build this holder shares; each such order is logged at error through log and keeps
    // whatever its slot was left with (null when the query failed).
    bool acquire(FftSetup& fft, SonmarixLogger::Logger& log);

    // Counts one holder less; the last one frees the sixteen records and empties their slots.
    void release();

    int refCount() const;
    bool dispatchReady() const;

private:
    bool build(FftSetup& fft, SonmarixLogger::Logger& log);

    mutable std::mutex mutex;
    int refs = 0;
    bool dispatched = false;
    bool builtOk = false;
    FftSetup* builtWith = nullptr;
    // The record memory of each order as allocated, indexed like the record table.
    void* blocks[FftSetup::kLastOrder + 1] = {};
};

// The set the controllers of this process share.
FftRecords& processFftRecords();
