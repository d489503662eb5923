/*
 * Mixes a looping sound file into a caller's audio blocks between start() and stop(), with a fade
 * at either end. A reader thread moves chunks from the file into a ring, from which readPiece()
 * takes them. Atomic flags join the two sides: active is what was asked for, playing follows it
 * when a fade is complete, and rewinds and ring resets are requests the reader carries out. A
 * control thread checks a changed file name and sets or clears error. updateShortDrops() stands
 * apart and judges repeated short gaps in a signal.
 */
#include "playout/BackupFilePlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "log/SonmarixInstanceConfig.h"
#include "net/ThreadSetup.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "playout/CallbackReports.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kError;
using SonmarixLogger::kInfo;

namespace {

constexpr int32_t kNeverRewindSeconds = 86399;

bool backupEnabled(SonmarixInstanceConfig& config) {
    return config.settings.settingFlags[kFlagBackupEnabled].load(std::memory_order_relaxed);
}

}  // namespace

BackupFilePlayer::BackupFilePlayer(SonmarixInstanceConfig& config, CallbackReports* reports, Options options)
    : config(config),
      reports(reports),
      options(std::move(options)),
      buffer(&config, "BackupFilePlayer.buffer", kRingSize),
      fileName(config.settings.backupFile.get()) {
    // This check only reports a bad file early; the reader opens the file itself later and sets
    // error if that fails.
    if (backupEnabled(config)) {
        checkFile();
    }
    readerThread = platform::startNamedThread("the backup player's reader thread", [this] { runReader(); });
    applyThreadSettings(config, readerThread, config.settings.priorityAboveNormal.load(), "backup reader");
    // A constructor that throws gets no destructor call, and a std::thread destroyed while
    // joinable ends the process, so the reader must be joined here.
    try {
        controlThread = platform::startNamedThread("the backup player's control thread", [this] { runControl(); });
    } catch (const std::system_error&) {
        // The player is not built: the reader that runs already ends before the refusal goes on.
        endThreads();
        throw;
    }
    applyThreadSettings(config, controlThread, config.settings.priorityLowest.load(), "backup control");
}

BackupFilePlayer::~BackupFilePlayer() { endThreads(); }

void BackupFilePlayer::endThreads() {
    {
        // Both mutexes are held while the flags change, so neither thread can test running, miss
        // the notification and sleep on. The joins come after the release, because the threads
        // need these mutexes to leave their waits.
        std::lock_guard<std::mutex> control(controlMutex);
        std::lock_guard<std::mutex> state(stateMutex);
        running.exchange(false);
        active.store(false);
    }
    {
        // Taking the space lock once orders the flag before the reader's next look at it.
        std::lock_guard<std::mutex> space(spaceMutex);
    }
    stateChanged.notify_all();
    spaceChanged.notify_all();
    controlWake.notify_all();
    if (readerThread.joinable()) {
        readerThread.join();
    }
    if (controlThread.joinable()) {
        controlThread.join();
    }
}

int64_t BackupFilePlayer::systemNow() const {
    return options.systemClock ? options.systemClock() : platform::systemTime100ns();
}

// --- sound-card callback -------------------------------------------------------------------------------

void BackupFilePlayer::start() {
    if (error.load()) {
        if (active.load()) {
            return;
        }
        // Repeated calls while the error stands report it once; stop() clears the mark, so the
        // next attempt reports again.
        if (!errorReported.exchange(true)) {
            if (reports != nullptr) {
                reports->post(CallbackEvent::kBackupCannotStart);
            }
            config.logger().log(1, kError,
                                "Backup player start requested, but cannot start because player encountered an error "
                                "before (see log)");
        }
        return;
    }
    if (active.load()) {
        return;
    }
    if (reports != nullptr) {
        reports->post(CallbackEvent::kBackupStarted);
    }
    config.logger().log(1, kInfo, "Started backup file player");
    const int32_t rewindSeconds = config.settings.backupRewindSeconds.load(std::memory_order_relaxed);
    // With a setting of 300, a start 299 seconds after stopTime resumes and one after 300 seconds
    // rewinds; 0 rewinds whatever the pause. stopTime is taken when the reader closes the file,
    // not in stop().
    if (rewindSeconds < kNeverRewindSeconds &&
        (rewindSeconds == 0 || systemNow() - stopTime.load() >= int64_t{rewindSeconds} * platform::kTicksPerSecond)) {
        // The reader starts the file over and empties the ring; nothing is taken from it meanwhile.
        rewindRequested.store(true);
        // Set after the rewind request: a reader that sees this flag is then sure to see the
        // rewind too before it reads on. The other way round it could empty the ring and refill it
        // from the old position.
        ringResetRequested.store(true);
    }
    fadePosition = 0;
    active.store(true);
    stateChanged.notify_all();
    spaceChanged.notify_all();
}

void BackupFilePlayer::stop() {
    errorReported.store(false);
    if (active.load()) {
        if (reports != nullptr) {
            reports->post(CallbackEvent::kBackupStopped);
        }
        config.logger().log(1, kInfo, "Stopped backup file player");
        fadePosition = 0;
        active.store(false);
        stateChanged.notify_all();
    }
}

void BackupFilePlayer::read(float* out, uint32_t n) {
    // The play buffer holds one piece; a longer block is mixed piece by piece, never past the buffer.
    while (n > 0) {
        const uint32_t piece = std::min(n, kPlayBufferSize);
        readPiece(out, piece);
        out += piece;
        n -= piece;
    }
}

// Two flags choose the case: neither set leaves out untouched, both set copies the file's frames
// over it, active alone fades in and playing alone fades out.
void BackupFilePlayer::readPiece(float* out, uint32_t n) {
    const bool isActive = active.load();
    const bool isPlaying = playing.load();
    if (!isActive && !isPlaying) {
        return;
    }
    // A standing reset counts as an empty ring, since the reader may be emptying it at this
    // moment.
    const uint32_t k = ringResetRequested.load() ? 0 : std::min(buffer.available(), n);
    if (isActive && !isPlaying && k < n) {
        spaceChanged.notify_one();  // fading in begins only with a whole block in the ring
        return;
    }
    if (k > 0) {
        buffer.read(playBuffer, k, k);
        spaceChanged.notify_one();
    }
    if (isActive && isPlaying) {
        // When the ring runs short, only the first k frames are replaced; the rest of out keeps
        // what the caller put there.
        std::copy(playBuffer, playBuffer + k, out);
        return;
    }
    const float length = static_cast<float>(kFadeLength);
    for (uint32_t i = 0; i < k; ++i) {
        // The weights add up to one: a quarter of the way through a fade-in the file has 0.25 and
        // the caller's sound 0.75, and in a fade-out they change places. fadePosition lasts
        // between calls, so a fade can span several blocks.
        const float g = static_cast<float>(fadePosition) / length;
        const float h = 1.0f - g;
        out[i] = isActive ? playBuffer[i] * g + out[i] * h : playBuffer[i] * h + out[i] * g;
        fadePosition = std::min(fadePosition + 1, kFadeLength);
    }
    if (fadePosition >= kFadeLength) {
        const bool nowPlaying = active.load();
        playing.store(nowPlaying);
        if (!nowPlaying) {
            // Frames left after a fade-out are dropped, or the next start would begin with them.
            // position has already passed them, so a start without a rewind goes on behind the
            // dropped part.
            ringResetRequested.store(true);
            spaceChanged.notify_one();
        }
        stateChanged.notify_all();
    }
}

// --- file checks ---------------------------------------------------------------------------------------

void BackupFilePlayer::closeLogged(SoundFile& file) {
    if (!file.close()) {
        config.logger().log(1, kError, "Error closing sndfile: {}", file.errorText());
    }
}

bool BackupFilePlayer::openFile(SoundFile& file) {
    if (file.isOpen()) {
        file.close();
    }
    if (file.open(config.settings.backupFile.get())) {
        return true;
    }
    const std::string why = file.errorText();
    postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone, "Failed to open backup file: {}",
                     why);
    config.logger().log(1, kCritical, "Failed to open backup file: {}", why);
    return false;
}

// The control thread's check calls the file "a mono file", the reader's "a single-channel file".
bool BackupFilePlayer::hasPlayableFormat(const SoundFile& file, const char* wanted) {
    if (file.channels == 1 && file.sampleRate == kRequiredRate) {
        return true;
    }
    postNotification(config.notifications, kNotificationKindError, kNotifyIdNone,
                     "Unsupported format for backup file, please provide {} at 192kHz samplerate (provided: {:d} ch "
                     "{:d} Hz)",
                     wanted, file.channels, file.sampleRate);
    config.logger().log(1, kError,
                        "Unsupported format for backup file, please provide {} at 192kHz samplerate (provided: {:d} "
                        "ch {:d} Hz)",
                        wanted, file.channels, file.sampleRate);
    return false;
}

bool BackupFilePlayer::checkFile() {
    // A SoundFile of its own lets the control thread check one file while the reader has another
    // open.
    SoundFile file(options.libraryName);
    if (!openFile(file)) {
        return false;
    }
    const bool ok = hasPlayableFormat(file, "a mono file");
    closeLogged(file);
    return ok;
}

bool BackupFilePlayer::checkFormat(const SoundFile& file) { return hasPlayableFormat(file, "a single-channel file"); }

// --- reader thread -------------------------------------------------------------------------------------

void BackupFilePlayer::runReader() {
    platform::setCurrentThreadName("backup reader");
    SoundFile file(options.libraryName);
    const auto poll = std::chrono::milliseconds(options.readerPollMs);
    const auto idlePoll = std::chrono::milliseconds(std::max(options.readerPollMs, options.readerIdlePollMs));
    // A file that yields nothing even from its first frame must not make the reader spin.
    bool emptyAfterRewind = false;
    while (running.load()) {
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            while (running.load() && idle()) {
                if (file.isOpen()) {
                    closeLogged(file);
                    stopTime.store(systemNow());
                }
                emptyAfterRewind = false;
                idleLookCount.fetch_add(1, std::memory_order_relaxed);
                // start() notifies without holding stateMutex, so a wake-up can fall between the
                // test and the wait; the time limit bounds that delay.
                stateChanged.wait_for(lock, idlePoll);
            }
            if (!running.load()) {
                break;
            }
        }
        if (rewindRequested.exchange(false)) {
            position.store(0);
            if (file.isOpen() && !file.seekFrame(0)) {
                config.logger().log(1, kError, "Error seeking file in backup file player. Tried to move to {:d}. {}",
                                    int64_t{0}, file.errorText());
            }
            emptyAfterRewind = false;
        }
        if (ringResetRequested.load()) {
            // The callback takes nothing from the ring while the request stands.
            buffer.empty();
            ringResetRequested.store(false);
        }
        // error keeps a closed file from being opened; a file that is already open plays on.
        if (!file.isOpen() && !error.load()) {
            if (newFileChecked.exchange(false)) {
                position.store(0);
            }
            if (!openFile(file)) {
                error.store(true);
                continue;
            }
            if (!checkFormat(file)) {
                closeLogged(file);
                error.store(true);
                continue;
            }
            const int64_t at = position.load();
            if (at != 0 && !file.seekFrame(at)) {
                config.logger().log(1, kError, "Error seeking file in backup file player. Tried to move to {:d}. {}", at,
                                    file.errorText());
            }
        }
        if (!file.isOpen() || emptyAfterRewind) {
            // An error or an empty file: wait for the next change of state, looking again now and then
            // so that a file the control thread accepts again is picked up.
            std::unique_lock<std::mutex> lock(stateMutex);
            stateChanged.wait_for(lock, poll * 10);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(spaceMutex);
            // Room for a whole chunk is needed before reading, so that the write below fits in one
            // go.
            while (running.load() && !idle() && !ringResetRequested.load() && !rewindRequested.load() &&
                   buffer.available() > kRingSize - kChunkFrames) {
                spaceChanged.wait_for(lock, poll);
            }
        }
        // The wait also ends for a shutdown, rewind or reset; reading now would add frames from
        // the old position.
        if (!running.load() || idle() || ringResetRequested.load() || rewindRequested.load()) {
            continue;
        }
        const int64_t got = file.readFrames(fileChunk, kChunkFrames);
        if (got > 0) {
            position.fetch_add(got);
            buffer.write(fileChunk, static_cast<uint32_t>(got));
        }
        if (got < static_cast<int64_t>(kChunkFrames)) {
            // The end of the file: play it again from the start, without a gap.
            if (!file.seekFrame(0)) {
                config.logger().log(1, kError, "Error seeking file in backup file player. Tried to move to front. {}",
                                    file.errorText());
            }
            // A file whose length is an exact multiple of the chunk ends with got = 0 but position
            // above 0, so it is not taken for empty. The test must come before position is
            // cleared, or the two cases would look alike.
            emptyAfterRewind = got <= 0 && position.load() == 0;
            position.store(0);
        }
    }
}

// --- control thread ------------------------------------------------------------------------------------

void BackupFilePlayer::runControl() {
    platform::setCurrentThreadName("backup control");
    bool pending = false;
    int64_t changeTime = 0;
    const int64_t stableTicks = int64_t{options.controlIntervalMs} * platform::kTicksPerMillisecond;
    std::unique_lock<std::mutex> lock(controlMutex);
    while (running.load()) {
        controlWake.wait_for(lock, std::chrono::milliseconds(options.controlIntervalMs));
        if (!running.load()) {
            break;
        }
        // Names are not compared while the backup is off, so a change made meanwhile is noticed at
        // the first look after it is enabled.
        if (!backupEnabled(config)) {
            continue;
        }
        const std::string name = config.settings.backupFile.get();
        const int64_t now = systemNow();
        // Each new name restarts the clock, so the file is checked only once its name has stood
        // for longer than one interval. With 1000 ms, an age of exactly 1000 waits for another
        // look.
        if (name != fileName) {
            fileName = name;
            changeTime = now;
            pending = true;
        } else if (!pending) {
            continue;
        }
        const int64_t since = now - changeTime;
        // A negative age means the system clock was set back; checking at once avoids waiting for
        // it to catch up.
        if (since > stableTicks || since < 0) {
            // endThreads() needs this mutex, so it is let go during the file access.
            lock.unlock();
            const bool ok = checkFile();
            lock.lock();
            error.store(!ok);
            errorReported.store(false);
            pending = false;
            newFileChecked.store(true);
        }
    }
}

// --- short-drop statistics -------------------------------------------------------------------------------

ShortDropVerdict updateShortDrops(ShortDropStats& s, bool complete, uint32_t count, int32_t sampleRate,
                                  const ShortDropSettings& settings, float& silenceFraction) {
    // The block's length in seconds: 480 frames at 48000 give 0.01. The sample rate, window and
    // allowance are divisors and must be above zero.
    const float dt = static_cast<float>(count) / static_cast<float>(sampleRate);
    const float w = settings.window;
    const float a = settings.allowance;
    float u = 0.0f;
    if (complete) {
        // Complete blocks refill an empty credit to 1 in allowance seconds.
        s.dropCredit = std::min(1.0f, s.dropCredit + dt / a);
    } else {
        // The start of a drop weighs more than its continuation. With full credit, dt 0.01 and
        // allowance 2, d is 0.04 and u is 0.01 + 0.08 = 0.09; once the credit is used up, after
        // about half a second of gaps, u is just dt.
        const float d = 4.0f * dt * std::sqrt(s.dropCredit);
        s.dropCredit = std::max(0.0f, s.dropCredit - d);
        u = dt + d * a;
    }
    float silence = s.silenceSeconds;
    // A shortened window scales both totals, so going from 10 to 5 seconds halves them; a longer
    // one leaves them as they are.
    if (s.lastWindow > w) {
        const float r = w / s.lastWindow;
        s.dropTally *= r;
        silence *= r;
    }
    s.lastWindow = w;
    // Keeps the drop count below steady: a tally of 8 at allowance 4 becomes 4 at allowance 2, and
    // both count as 2.
    if (s.lastAllowance > a) {
        s.dropTally *= a / s.lastAllowance;
    }
    s.lastAllowance = a;
    // Silence drains at a rate set by its level at the last drop: 5 seconds in a window of 10 lose
    // 0.5 a second and are gone after 10. The floor of 1 makes smaller levels run out sooner than
    // a full window.
    s.silenceSeconds = std::clamp(silence + u - std::max(1.0f, s.silenceAtLastDrop) * dt / w, 0.0f, w);
    if (s.silenceSeconds <= 0.0f) {
        s.silenceAtLastDrop = 0.0f;
    }
    if (!complete) {
        s.silenceAtLastDrop = s.silenceSeconds;
    }
    const float p = std::pow(0.5f, dt / w);
    if (complete) {
        s.dropTally = std::clamp(s.dropTally * p, 0.0f, w);
    } else if (u > dt) {
        s.dropTally = std::clamp((s.dropTally + u - dt) * p, 0.0f, w);
    }
    // A drop that uses up a full credit adds about one allowance to the tally, so with an
    // allowance of 1 or more it counts as about one.
    const float dropCount = s.dropTally / std::max(1.0f, a);
    silenceFraction = s.silenceSeconds / w;

    const float on = w * settings.onFraction;
    const float off = w * settings.offFraction;
    if (!settings.ruleOn || on <= 0.0f || off <= 0.0f) {
        return ShortDropVerdict::release;
    }
    // With on = 5, off = 2 and minimumDrops = 3, silence 6 and count 4 force on. Silence 3 and
    // count 2 hold, as the limit there is 3 * 2 / 5 = 1.2, and silence 1 releases whatever the
    // count.
    if (s.silenceSeconds > on && dropCount > settings.minimumDrops) {
        return ShortDropVerdict::forceOn;
    }
    if (s.silenceSeconds > off) {
        return dropCount > settings.minimumDrops * std::min(1.0f, off / on) ? ShortDropVerdict::hold
                                                                              : ShortDropVerdict::release;
    }
    return ShortDropVerdict::release;
}
