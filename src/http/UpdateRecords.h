#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "http/ResponseWriter.h"
#include "params/Param.h"

namespace http {

// The record type words: the browser's widget types.
namespace WidgetType {
inline constexpr int kWave = 1;
inline constexpr int kMpx = 2;
inline constexpr int kDisplayOne = 5;
inline constexpr int kDisplayTwo = 6;
inline constexpr int kSlider = 10;
inline constexpr int kBoolCheck = 11;
inline constexpr int kHex = 12;
inline constexpr int kDec = 13;
inline constexpr int kString = 14;
inline constexpr int kEnum = 15;
inline constexpr int kBoolSwitch = 16;
inline constexpr int kEnumAction2 = 17;
inline constexpr int kButton = 20;
inline constexpr int kErrorList = 23;
inline constexpr int kReceiver = 24;
inline constexpr int kHeader = 25;
inline constexpr int kDisplayDbs = 26;
inline constexpr int kListManager = 29;
}  // namespace WidgetType

constexpr int kMaxNumbers = 2048;
constexpr size_t kChunkWords = 131072;
constexpr uint16_t kTerminator = 9999;

// The reply's words, written little-endian into the writer's stream area and sent in chunks.
class RecordStream {
public:
    explicit RecordStream(ResponseWriter& out) : out(out) {}

    void word(int32_t v) {
        uint8_t* p = out.streamData() + 2 * position;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        ++position;
    }
    // Text words: two bytes to a word, the first in the high half; an odd length leaves the zero byte low.
    void text(const char* s, size_t length) {
        for (size_t i = 0; i < length; i += 2) {
            const auto high = static_cast<uint8_t>(s[i]);
            const auto low = i + 1 < length ? static_cast<uint8_t>(s[i + 1]) : 0;
            word((high << 8) | low);
        }
    }
    // Ends the record in hand, and sends a chunk once enough words piled up.
    void finishRecord() {
        if (position > committed) {
            word(kTerminator);
            if (position > kChunkWords) {
                out.sendStreamChunk(2 * position, false, 0);
                position = 0;
            }
        }
        committed = position;
    }
    void finish() { out.sendStreamChunk(2 * position, true, 0); }

private:
    ResponseWriter& out;
    size_t position = 0;
    size_t committed = 0;
};

struct Group {
    const int32_t* n;  // numbers 0 .. last
    int last;
    int clientSlot;
    bool force;
    bool changed;
    // The client slot of the view (the session's slot plus the view index): the texts are built for it.
    int viewSlot = 30;
};

inline int flagsWord(Param& p, int client) { return (p.isActiveForClient(client) ? 1 : 0) | (p.isEditable(client) ? 2 : 0); }

// The words every field record starts with: type, N, id, view, width, height, enabled, flags.
inline void fieldRecordHead(RecordStream& records, int type, int n, Param& p, const Group& g) {
    records.word(type);
    records.word(n);
    records.word(g.n[0]);
    records.word(g.n[1]);
    records.word(g.n[2]);
    records.word(g.n[3]);
    records.word(p.enabled ? 1 : 0);
    records.word(flagsWord(p, g.clientSlot));
}

// The text a group carries from number 6 on, one byte per number; a zero byte ends it.
inline std::string groupText(const Group& g) {
    std::string text;
    for (int i = 6; i <= g.last && text.size() < kMaxNumbers - 1; ++i) {
        const char c = static_cast<char>(g.n[i] & 0xFF);
        if (c == '\0') {
            break;
        }
        text += c;
    }
    return text;
}

// The GUI routes' process-wide diagnostics: the last error text, its state (1 a display value that was
// no number, 2 an unknown widget id) and the number of unknown widget ids seen. Nothing in the program
// acts on them; they are kept for whoever inspects the process.
class GuiDiagnostics {
public:
    static constexpr size_t kTextSize = 1024;

    static GuiDiagnostics& instance() {
        static GuiDiagnostics diagnostics;
        return diagnostics;
    }

    // Keeps the first 1,023 characters of text and sets the state.
    void report(int state, std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        const size_t n = std::min(text.size(), kTextSize - 1);
        text.copy(lastText, n);
        lastText[n] = '\0';
        lastState = state;
    }
    void reportUnknownWidget(int32_t id) {
        char text[64];
        std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID: %d", static_cast<int>(id));
        report(2, text);
        std::lock_guard<std::mutex> lock(mutex);
        ++unknownWidgets;
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lastText;
    }
    int state() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lastState;
    }
    int unknownWidgetCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return unknownWidgets;
    }

    // A request with characters the group syntax does not know costs a line on standard error, which a
    // service manager keeps in its journal; any page can send such requests (an image load), so the lines
    // are bounded as the log bounds repeats: the first passes, the rest of the next 10 s are held back,
    // and the first line after them passes with how many were (heldBack). False: hold this one back.
    static constexpr std::chrono::seconds kBadLineInterval{10};
    bool takeBadCharacterLine(std::chrono::steady_clock::time_point now, uint32_t* heldBack) {
        std::lock_guard<std::mutex> lock(mutex);
        if (badLineWritten && now - badLineIntervalStart < kBadLineInterval) {
            ++badLinesHeld;
            return false;
        }
        *heldBack = badLinesHeld;
        badLinesHeld = 0;
        badLineWritten = true;
        badLineIntervalStart = now;
        return true;
    }
    // For tests: the next line passes.
    void forgetBadCharacterLines() {
        std::lock_guard<std::mutex> lock(mutex);
        badLineWritten = false;
        badLinesHeld = 0;
    }

private:
    mutable std::mutex mutex;
    char lastText[kTextSize] = {};
    int lastState = 0;
    int unknownWidgets = 0;
    bool badLineWritten = false;
    std::chrono::steady_clock::time_point badLineIntervalStart{};
    uint32_t badLinesHeld = 0;
};

}  // namespace http
