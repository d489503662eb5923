#include "net/SonmarixReceiver.h"

#include <algorithm>
#include <cmath>

#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "net/ThreadSetup.h"
#include "platform/Threads.h"

using SonmarixLogger::kTrace;

namespace {

constexpr uint32_t kMaxOutputBufferSamples = 5'760'000;

}  // namespace

uint32_t outputBufferDelaySpan(float delaySeconds, int32_t sampleRate) {
    const float product = 2.0f * delaySeconds * static_cast<float>(sampleRate);
    uint32_t samples = 0;
    if (product >= static_cast<float>(kMaxOutputBufferSamples)) {
        samples = kMaxOutputBufferSamples;
    } else if (product > 0.0f) {
        samples = static_cast<uint32_t>(product);
    }
    return std::max<uint32_t>(1, samples);
}

uint32_t outputBufferDelaySamples(float delaySeconds, int32_t sampleRate) {
    const uint32_t span = outputBufferDelaySpan(delaySeconds, sampleRate);
    return span - span / 2;
}

uint32_t outputBufferCapacity(float delaySeconds, int32_t sampleRate) {
    const uint32_t span = outputBufferDelaySpan(delaySeconds, sampleRate);
    if (span <= 1) {
        return span;  // no delay: no output to hold a card's block for
    }
    const auto block = static_cast<uint32_t>(std::lround(kLongestCardBlockSeconds * std::max(sampleRate, 0)));
    // At most two longest blocks more than the span: well within the entries the buffer reserves.
    return std::max(span, span - span / 2 + block);
}

SonmarixReceiver::SonmarixReceiver(SonmarixInstanceConfig& config, BlockDecoder& decoder, PlayoutSide* playout,
                                   ReceiverOptions options)
    : config(config),
      status(config.getStatus()),
      playout(playout),
      arrivalWatchdog(config, std::move(options.watchdog)) {
    MonotonicClock clock = options.clock ? std::move(options.clock) : defaultMonotonicClock();
    store = std::make_unique<RedundancyBlockDecoder>(config, RecoveredPacketCallback{}, clock);
    contexts = std::make_unique<DecodingContexts>(config, decoder, *this);
    ReceptionLinks links;
    links.decoding = contexts.get();
    links.recovery = store.get();
    links.status = status.get();
    links.watchdog = &arrivalWatchdog;
    gpsMarks->publishTo(&config.streamGpsTime);
    links.gpsMarks = gpsMarks.get();
    zqp = std::make_unique<ZQPReceiver>(config, links, clock);
    // Rebuilt packets re-enter the processing step at the header parser, marked as recovered.
    store->setCallback(
        [this](const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, ZQP::Header& header,
               int32_t port) { zqp->processPacket(data, length, recovered, receiveTime, header, port); });
    if (status) {
        store->setRecoveryPacketCounter(
            [statusObject = status.get()](Timestamp t) { statusObject->countRecoveryPacket(t); });
    }
    network = std::make_unique<Networking::Receiver>(
        config, [this](UdpPacketSlot& slot) { zqp->processSlot(slot); }, std::move(clock));
}

SonmarixReceiver::~SonmarixReceiver() {
    stop();
    // The UDP side goes first: its threads (already joined) reached everything else.
    network.reset();
}

void SonmarixReceiver::start() {
    if (network->isRunning()) {
        return;
    }
    playoutIsRunning.exchange(true);
    network->start();
    arrivalWatchdog.arm();
    if (playout != nullptr && !playoutThread.joinable()) {
        playoutThread = std::thread([this] {
            platform::setCurrentThreadName("playout");
            playout->runPlayout(*this);
        });
        applyThreadSettings(config, playoutThread, config.settings.priorityNormal.load(), "playout");
    }
}

void SonmarixReceiver::stop() {
    network->stop();
    arrivalWatchdog.disarm();
    zqp->setFirstPacketPending();
    {
        std::lock_guard<std::mutex> lock(playoutMutex);
        playoutIsRunning.exchange(false);
    }
    playoutCondition.notify_all();
    if (playoutThread.joinable()) {
        playoutThread.join();
    }
    // No thread touches the packet buffers any more.
    contexts->clearBuffers();
    if (playout != nullptr) {
        playout->clearDecodedBlocks();
        playout->clearOutputBuffer();
    }
}

bool SonmarixReceiver::hasBufferedSamples() {
    if (playout == nullptr) {
        return false;
    }
    const OutputBufferState state = playout->outputBufferState();
    if (state.readerAway) {
        // Without a card that reads, the buffer fills and stays full: samples that hold back a move there
        // would keep the reception from following a stream that restarts or returns until a card opens,
        // and the card that opens plays one delay behind the writer, never what the buffer held.
        return false;
    }
    const uint32_t capacity = outputBufferCapacity(state.delaySeconds, state.sampleRate);
    return (state.writePosition + capacity - state.readPosition) % capacity != 0;
}

Timestamp SonmarixReceiver::playbackTimestamp() {
    if (playout != nullptr && playout->outputBufferState().readerAway) {
        // What the card played last lies further behind the stream with every packet while no card reads:
        // the play position the output buffer keeps for that time, one delay behind what it wrote, is
        // where a card that comes back takes up the stream.
        return config.arrivalStats.referenceTime.load() & kTimestampMask;
    }
    return playbackTimestampValue.load(std::memory_order_acquire);
}

void SonmarixReceiver::wakePlayout() {
    {
        std::lock_guard<std::mutex> lock(playoutMutex);
        ++wakeCount;
    }
    playoutCondition.notify_all();
}

uint32_t SonmarixReceiver::pendingPlayoutWakeups() {
    std::lock_guard<std::mutex> lock(playoutMutex);
    return wakeCount;
}

void SonmarixReceiver::applyResetParameters(float pilotGain, bool modulatorFlag) {
    if (playout != nullptr) {
        playout->applyResetParameters(pilotGain, modulatorFlag);
    }
}

void SonmarixReceiver::recordArrivalMargin(Timestamp timestamp, uint32_t duration, bool recovered, bool reset) {
    if (status) {
        status->recordArrivalMargin(timestamp, static_cast<int32_t>(duration), recovered, reset);
    }
}

void SonmarixReceiver::moveOutputToTimestamp(Timestamp t) {
    if (playout != nullptr) {
        playout->clearDecodedBlocks();
    }
    movedFlag.exchange(true);
    config.logger().log(1, kTrace, "Moving read in MPX buffer to {}", t);
    if (playout != nullptr) {
        const OutputBufferState state = playout->outputBufferState();
        const uint32_t capacity = outputBufferCapacity(state.delaySeconds, state.sampleRate);
        playout->requestOutputMove(static_cast<uint32_t>(t % capacity));
    }
    moveRequested.exchange(true);
    setMinimumUsefulTimestamp(t);
    {
        std::lock_guard<std::mutex> lock(playoutMutex);
        playoutWakeFlag.exchange(true);
    }
    playoutCondition.notify_all();
}

bool SonmarixReceiver::waitForPlayoutWork() {
    std::unique_lock<std::mutex> lock(playoutMutex);
    playoutCondition.wait(lock, [this] { return wakeCount != 0 || !playoutIsRunning.load(); });
    if (wakeCount != 0) {
        --wakeCount;
    }
    return playoutIsRunning.load();
}

void SonmarixReceiver::setMinimumUsefulTimestamp(Timestamp t) {
    std::lock_guard<std::mutex> lock(rangeMutex);
    minimumUseful.store(t & kTimestampMask, std::memory_order_release);
}

void SonmarixReceiver::onSamplesPlayed(Timestamp ts, uint32_t count, bool complete) {
    playbackTimestampValue.store((ts + count) & kTimestampMask, std::memory_order_release);
    if (!complete) {
        // The sound-card callback never takes a lock: the flag and a notification without a count.
        playoutWakeFlag.exchange(true);
        playoutCondition.notify_all();
    }
}
