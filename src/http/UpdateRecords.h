#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/ResponseWriter.h"
#include "params/Param.h"

namespace http {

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

}  // namespace http
