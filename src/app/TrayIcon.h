#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ParameterModel;
class SonmarixInstanceConfig;

// The process's icon in the notification area, kept as a headless stand-in: the icon is drawn at run time
// exactly as a desktop would show it, and the stand-in holds the icon, its tip and whether it is shown.

inline constexpr int kTrayIconSize = 16;

// What the icon's colours tell.
inline constexpr int kTrayStateDecoderOff = 0;
inline constexpr int kTrayStateReceiving = 1;
inline constexpr int kTrayStateNotReceiving = 2;

// 16 x 16 pixels, rows from top to bottom, each pixel the bytes blue, green, red, 0.
using TrayPixels = std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4>;

// Draws the icon of a state: a vertical colour ramp (blue in states 0 and 1, red in state 2) with the
// glyph "Q" over rows and columns 2 to 13, light blue in state 0 and white otherwise.
void drawTrayIcon(int state, TrayPixels& pixels);

// The icon's bits for a display depth.
struct TrayIconImage {
    // 32, 16 or 1.
    int depth = 0;
    // Depth 32: the pixel buffer as it is (1,024 bytes). Depth 16: one 16-bit word per pixel, red / 8 in
    // the top five bits, green / 4 in the middle six, blue / 8 in the low five, stored low byte first (512
    // bytes). Depth 1: two bytes per row, the leftmost pixel in the top bit of the first byte, a bit set
    // when the top bit of the pixel's red or green is set (32 bytes).
    std::vector<uint8_t> bits;
};

// Any depth other than 32 and 16 gives the one-bit form.
TrayIconImage makeTrayIcon(const TrayPixels& pixels, int displayDepth);

// 0 when the decoder is off; 1 when the stream status and the audio state are both 1; 2 otherwise.
int trayStateFrom(bool decoderOn, int32_t streamStatus, int32_t audioPlayingNow);

// The decoder switch (PARAM_Qelv_Decoder_Enabled) is enabled and on. False without a model or without
// the switch. Reads the parameter without a lock: the caller keeps writers of the parameters out.
bool decoderSwitchedOn(const ParameterModel* model);

// The icon's tip: the short product name and the version text.
std::string trayTipText();

class TrayIcon {
public:
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // Tells whether the decoder is switched on; asked by the tray thread on every poll.
    using DecoderOnQuery = std::function<bool()>;

    TrayIcon(SonmarixInstanceConfig& config, DecoderOnQuery decoderOn,
             std::chrono::milliseconds pollInterval = kPollInterval);
    // Stops the tray thread; the icon needs no removal of its own.
    ~TrayIcon();

    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The display's colour depth in bits per pixel; 32 until set. Set only while the thread is stopped.
    void setDisplayDepth(int bitsPerPixel);

    // Draws the decoder-off icon and shows it with its tip. With a depth of 0 or less nothing is shown
    // (false).
    bool add();
    // Takes the icon away; with a depth of 0 or less it does nothing.
    void remove();

    // The tray thread: every poll interval it works out the state and redraws the icon when the state
    // changed. It runs at the configuration's lowest priority. False when it could not be started.
    bool startThread();
    // Ends the tray thread within one poll and joins it.
    void stopThread();

    // One poll of the tray thread: true when the state changed and the icon was redrawn.
    bool refresh();

    bool isShown() const;
    // The state the icon was last drawn for.
    int drawnState() const;
    // Redraws sent to the shown icon.
    int modifyCount() const;
    TrayIconImage currentIcon() const;
    TrayPixels pixels() const;
    std::string tipText() const;

private:
    void run();

    SonmarixInstanceConfig& config;
    DecoderOnQuery decoderOn;
    const std::chrono::milliseconds pollInterval;

    mutable std::mutex mutex;
    int displayDepth = 32;
    int lastState = kTrayStateDecoderOff;
    bool shown = false;
    int modifies = 0;
    TrayPixels pixelBuffer{};
    TrayIconImage icon;
    std::string tip;

    std::mutex threadMutex;
    std::condition_variable stopCondition;
    bool stopRequested = false;  // under threadMutex
    std::thread thread;
};
