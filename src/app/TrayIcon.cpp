/*
 * Draws a small state icon into a pixel buffer, converts it to the display's depth and keeps it
 * current from a polling thread. Each poll turns the decoder switch, the stream state and the
 * sound card's state into one of three states, and only a change redraws. One mutex guards the
 * icon's data and a second just the stop flag, so raising that flag does not wait for a drawing.
 * Until add has shown an icon, polls update only the pixels and the state.
 */
#include "app/TrayIcon.h"

#include <system_error>

#include "BuildInfo.h"
#include "log/SonmarixInstanceConfig.h"
#include "params/IdName.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"
#include "platform/Threads.h"

namespace {

constexpr int kGlyphOrigin = 2;
constexpr int kGlyphSize = 12;

// The initial of the short product name: 'X' stroke pixels, 'o' edge pixels where a stroke turns or ends.
constexpr const char* kGlyph[kGlyphSize] = {
    "...oXXXXo...",  //
    "..XXXXXXXX..",  //
    ".oXXo..oXXo.",  //
    ".XXo....oXX.",  //
    ".XX......XX.",  //
    ".XX......XX.",  //
    ".XX......XX.",  //
    ".XX..o...XX.",  //
    ".XXo..X.oXX.",  //
    ".oXXo..XXXo.",  //
    "..XXXXXXXX..",  //
    "...oXXXXoXXo",  //
};

struct Rgb {
    int red;
    int green;
    int blue;
};

// Pixels are four bytes in the order blue, green, red, unused, stored row by row.
void setPixel(TrayPixels& pixels, int row, int column, Rgb c) {
    uint8_t* p = &pixels[static_cast<size_t>((row * kTrayIconSize + column) * 4)];
    p[0] = static_cast<uint8_t>(c.blue);
    p[1] = static_cast<uint8_t>(c.green);
    p[2] = static_cast<uint8_t>(c.red);
    p[3] = 0;
}

}  // namespace

void drawTrayIcon(int state, TrayPixels& pixels) {
    for (int row = 0; row < kTrayIconSize; ++row) {
        const Rgb ramp = state == kTrayStateNotReceiving ? Rgb{128 + 8 * row, 64 + row, 32 + row}
                                                         : Rgb{32 + row, 64 + row, 128 + 8 * row};
        for (int column = 0; column < kTrayIconSize; ++column) {
            setPixel(pixels, row, column, ramp);
        }
    }
    const int intensity = state == kTrayStateDecoderOff ? 144 : 255;
    const Rgb stroke{intensity, intensity, 255};
    // Edge pixels are the mean of the stroke and the blue ramp's first colour (32, 64, 128): at
    // full intensity (143, 159, 191).
    const Rgb edge{(intensity + 32) / 2, (intensity + 64) / 2, 191};
    for (int r = 0; r < kGlyphSize; ++r) {
        for (int c = 0; c < kGlyphSize; ++c) {
            const char mark = kGlyph[r][c];
            if (mark == 'X') {
                setPixel(pixels, kGlyphOrigin + r, kGlyphOrigin + c, stroke);
            } else if (mark == 'o') {
                setPixel(pixels, kGlyphOrigin + r, kGlyphOrigin + c, edge);
            }
        }
    }
}

TrayIconImage makeTrayIcon(const TrayPixels& pixels, int displayDepth) {
    TrayIconImage image;
    constexpr int kPixels = kTrayIconSize * kTrayIconSize;
    if (displayDepth == 32) {
        image.depth = 32;
        image.bits.assign(pixels.begin(), pixels.end());
    } else if (displayDepth == 16) {
        image.depth = 16;
        image.bits.resize(kPixels * 2);
        for (int i = 0; i < kPixels; ++i) {
            const uint8_t* p = &pixels[static_cast<size_t>(i * 4)];
            // Packs 5 bits of red, 6 of green and 5 of blue, stored low byte first below. The
            // dimmed stroke (144, 144, 255) gives 18, 36 and 31, hence 0x949F, kept as 9F 94.
            const unsigned word = (static_cast<unsigned>(p[2] / 8) << 11) | (static_cast<unsigned>(p[1] / 4) << 5) |
                                  static_cast<unsigned>(p[0] / 8);
            image.bits[static_cast<size_t>(i * 2)] = static_cast<uint8_t>(word & 0xFF);
            image.bits[static_cast<size_t>(i * 2 + 1)] = static_cast<uint8_t>(word >> 8);
        }
    } else {
        // Every other depth falls back to one bit per pixel, with two bytes a row for 16 columns.
        image.depth = 1;
        image.bits.assign(kTrayIconSize * 2, 0);
        for (int row = 0; row < kTrayIconSize; ++row) {
            for (int column = 0; column < kTrayIconSize; ++column) {
                const uint8_t* p = &pixels[static_cast<size_t>((row * kTrayIconSize + column) * 4)];
                // Blue is ignored, since it is at least 128 throughout the blue ramp and would set
                // the background too. A pixel is set from 128 up in red or green: the dimmed
                // stroke (144) is set, its edge (88, 104) is not.
                if (((p[2] | p[1]) & 0x80) != 0) {
                    image.bits[static_cast<size_t>(row * 2 + column / 8)] |= static_cast<uint8_t>(0x80 >> (column % 8));
                }
            }
        }
    }
    return image;
}

int trayStateFrom(bool decoderOn, int32_t streamStatus, int32_t audioPlayingNow) {
    if (!decoderOn) {
        return kTrayStateDecoderOff;
    }
    return streamStatus == 1 && audioPlayingNow == 1 ? kTrayStateReceiving : kTrayStateNotReceiving;
}

bool decoderSwitchedOn(const ParameterModel* model) {
    if (model == nullptr) {
        return false;
    }
    const Param* param = model->getParam(PARAM_Qelv_Decoder_Enabled);
    // The kind is checked first because the static cast below checks nothing itself; a parameter
    // of another type would be read as the wrong class.
    if (param == nullptr || ParamKind::valueTypeOf(param->kind) != ParamKind::ValueType::Bool) {
        return false;
    }
    return static_cast<const ValueParam<bool>*>(param)->isOn();
}

std::string trayTipText() { return std::string("Qelv ") + sonmarix::kVersionText; }

TrayIcon::TrayIcon(SonmarixInstanceConfig& config, DecoderOnQuery decoderOn, std::chrono::milliseconds pollInterval)
    : config(config), decoderOn(std::move(decoderOn)), pollInterval(pollInterval) {}

TrayIcon::~TrayIcon() { stopThread(); }

void TrayIcon::setDisplayDepth(int bitsPerPixel) {
    // Takes effect at the next drawing; an icon already made keeps its depth.
    std::lock_guard<std::mutex> lock(mutex);
    displayDepth = bitsPerPixel;
}

bool TrayIcon::add() {
    std::lock_guard<std::mutex> lock(mutex);
    // State and pixels are reset even when no icon can be shown, so the next refresh compares
    // against the decoder-off picture.
    drawTrayIcon(kTrayStateDecoderOff, pixelBuffer);
    lastState = kTrayStateDecoderOff;
    if (displayDepth <= 0) {
        return false;
    }
    tip = trayTipText();
    icon = makeTrayIcon(pixelBuffer, displayDepth);
    shown = true;
    return true;
}

void TrayIcon::remove() {
    std::lock_guard<std::mutex> lock(mutex);
    if (displayDepth <= 0) {
        return;
    }
    shown = false;
    icon = TrayIconImage{};
}

bool TrayIcon::refresh() {
    // The query runs before the lock is taken, so a slow callback does not hold up the accessors,
    // and one that calls them does not deadlock.
    const bool on = decoderOn ? decoderOn() : false;
    // The card's state as the GUIs show it: a lost or closed card does not count as playing the stream.
    const int state = trayStateFrom(on, config.arrivalStats.streamState.load(), playingNowStatus(config, false, false));
    std::lock_guard<std::mutex> lock(mutex);
    if (state == lastState) {
        return false;
    }
    lastState = state;
    drawTrayIcon(state, pixelBuffer);
    // Like the shell, the stand-in takes a redraw only for an icon that is shown.
    if (shown) {
        icon = makeTrayIcon(pixelBuffer, displayDepth);
        ++modifies;
    }
    return true;
}

bool TrayIcon::startThread() {
    // Start and stop touch the thread object without a lock, so they must not run at the same
    // time.
    if (thread.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        stopRequested = false;
    }
    try {
        thread = std::thread(&TrayIcon::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    if (!platform::setThreadPriority(thread.native_handle(), config.settings.priorityLowest.load())) {
        config.logger().log(1, SonmarixLogger::kDebug, "Tray thread runs without its priority");
    }
    return true;
}

void TrayIcon::stopThread() {
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        // Set under the mutex so that the poller cannot miss the wake-up between testing the flag
        // and going to sleep.
        stopRequested = true;
    }
    stopCondition.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void TrayIcon::run() {
    platform::setCurrentThreadName("Tray");
    std::unique_lock<std::mutex> lock(threadMutex);
    while (!stopRequested) {
        // Released during the refresh so that a stop can be requested meanwhile; the wait below
        // tests the flag before sleeping and then returns at once.
        lock.unlock();
        refresh();
        lock.lock();
        stopCondition.wait_for(lock, pollInterval, [this] { return stopRequested; });
    }
}

bool TrayIcon::isShown() const {
    std::lock_guard<std::mutex> lock(mutex);
    return shown;
}

int TrayIcon::drawnState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastState;
}

int TrayIcon::modifyCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return modifies;
}

TrayIconImage TrayIcon::currentIcon() const {
    std::lock_guard<std::mutex> lock(mutex);
    return icon;
}

TrayPixels TrayIcon::pixels() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pixelBuffer;
}

std::string TrayIcon::tipText() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tip;
}
