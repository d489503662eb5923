/*
 * Builds the sound-card stream first and then the output on top of it, because the output takes
 * the stream's pointer. The clock choice decides the channels, the rate and the output type
 * together. Once both exist, the stream is given the output's housekeeping and the configuration's
 * card state, so the configuration must outlive the chain.
 */
#include "audio/FmOutputChain.h"

#include <new>

#include "audio/GpsSynchronisedOutput.h"
#include "audio/StreamSyncedSoundcardOutput.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

constexpr uint32_t kGpsStreamRate = 192000;

}  // namespace

FmOutputChain buildFmOutputChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config,
                                 std::shared_ptr<MpxSampleSource> source) {
    if (!source) {
        source = std::make_shared<SilentSampleSource>();
    }
    FmOutputChain chain;
    if (gpsSynchronised) {
        chain.stream = std::make_unique<PortAudioSoundcardStream>(&config, deviceIndex, 2, kGpsStreamRate,
                                                                  StreamDirection::Duplex);
    } else {
        const auto rate = static_cast<uint32_t>(config.runtime.mpxRate.load());
        chain.stream =
            std::make_unique<PortAudioSoundcardStream>(&config, deviceIndex, 1, rate, StreamDirection::Output);
    }
    try {
        if (gpsSynchronised) {
            chain.output = std::make_unique<GpsSyncedSoundcardOutput>(chain.stream.get(), source, &config);
        } else {
            chain.output = std::make_unique<StreamSyncedSoundcardOutput>(chain.stream.get(), source, &config);
        }
    } catch (const std::bad_alloc&) {
        // A stream without an output would be started and stopped by every later enable: leave the chain
        // unbuilt instead.
        postNotificationText(config.notifications, kNotificationKindFailure, kNotifyIdNone,
                             "Failed to allocate the FM output");
        config.logger().log(1, SonmarixLogger::kCritical, "Failed to allocate the FM output");
        // The output's constructor may have installed its callback before the allocation failed;
        // it is emptied before the stream goes.
        chain.stream->setCallback({});
        chain.output.reset();
        chain.stream.reset();
        return chain;
    }
    // The lambda holds the output's own address, not the chain's: the chain may be moved to the
    // caller, while the output stays where it was allocated.
    MPXSoundcardOutput* output = chain.output.get();
    chain.stream->housekeeping = [output] { output->housekeeping(); };
    chain.stream->cardState = &config.fmCardState;
    return chain;
}
