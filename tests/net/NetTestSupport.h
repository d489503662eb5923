#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Datagram.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ReceptionLinks.h"
#include "net/StreamPacket.h"
#include "net/ZQPReceiver.h"
#include "support/CaptureSink.h"
#include "support/CapturedConfig.h"

namespace nettest {

// The stream port of the tests' receiver settings.
inline constexpr int32_t kStreamPort = 8854;

using SonmarixLogger::LogRecord;

// Collects what reaches the GUI error list.
class RecordingList : public GuiErrorList {
public:
    struct Entry {
        std::string text;
        int id;
        bool withdrawn = false;
    };
    void addMessage(const char* text, int id) override { entries.push_back({text, id}); }
    bool replaceMessage(int, const char* text, int id) override {
        entries.push_back({text, id});
        return true;
    }
    // As the GUI's list: a message told again unchanged (but for its time) is not told anew.
    bool showsUnchanged(int replaceId, const char* text, int id) const override {
        const Entry* last = shown(replaceId);
        const auto body = [](const std::string& t) { return t.size() > 20 ? t.substr(20) : t; };
        return last != nullptr && last->id == id && body(last->text) == body(text);
    }
    void withdrawMessages(int id) override {
        for (Entry& entry : entries) {
            entry.withdrawn = entry.withdrawn || entry.id == id;
        }
    }
    // The newest message with this id that was not withdrawn; null when there is none.
    const Entry* shown(int id) const {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->id == id && !it->withdrawn) {
                return &*it;
            }
        }
        return nullptr;
    }
    std::vector<Entry> entries;  // read only by the thread that posts, or after it has finished
};

// The captured configuration of the reception tests, with batched log taking.
class CapturedConfig : public testsupport::CapturedConfigBase<RecordingList> {
public:

    // Every record logged since the last call, in order. A marker record closes the batch, so nothing
    // logged before the call is still on its way.
    std::vector<LogRecord> takeLog() {
        // A marker record closes the batch. The queue may be full right after a burst, and a record that
        // does not fit is dropped, so a marker that does not show up is sent again.
        const auto isMarker = [](const LogRecord& r) { return std::string(r.text).rfind("--- marker ", 0) == 0; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string marker = "--- marker " + std::to_string(++markers) + " ---\n";
            config->logger().log(1, SonmarixLogger::kInfo, "{}", marker.substr(0, marker.size() - 1));
            const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < retry) {
                const auto all = capture->captured();
                for (size_t i = consumed; i < all.size(); ++i) {
                    if (std::string(all[i].text) == marker) {
                        std::vector<LogRecord> batch;
                        for (size_t j = consumed; j < i; ++j) {
                            if (!isMarker(all[j])) {
                                batch.push_back(all[j]);
                            }
                        }
                        consumed = i + 1;
                        return batch;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ADD_FAILURE() << "the logger did not deliver a marker";
        return {};
    }

    // The texts (without the newline) of takeLog, each prefixed with its level number and a colon.
    std::vector<std::string> takeLines() {
        std::vector<std::string> lines;
        for (const auto& record : takeLog()) {
            std::string text(record.text);
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            lines.push_back(std::to_string(record.level) + ":" + text);
        }
        return lines;
    }

    // Notification texts without their date prefix ("YYYY/MM/DD hh:mm:ss "), taken since the last call.
    std::vector<std::string> takeNotifications() {
        std::vector<std::string> texts;
        for (size_t i = notificationsSeen; i < list.entries.size(); ++i) {
            const std::string& text = list.entries[i].text;
            texts.push_back(text.size() > 20 ? text.substr(20) : text);
        }
        notificationsSeen = list.entries.size();
        return texts;
    }

private:
    size_t consumed = 0;
    size_t notificationsSeen = 0;
    int markers = 0;
};

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

inline bool containsText(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A hand-driven clock in steady-clock nanoseconds.
struct FakeClock {
    int64_t now = 1000 * int64_t{1'000'000'000};
    void advanceSeconds(double seconds) { now += std::llround(seconds * 1e9); }
    MonotonicClock function() {
        return [this] { return now; };
    }
};

// Records every call from the processing step and answers the decoding side's questions.
class FakeDownstream : public DecodingSide, public RecoveryStore, public ReceptionStatus, public ArrivalWatch {
public:
    // DecodingSide
    void onPacket(const StreamPacket& packet) override {
        packets.push_back(std::make_unique<StreamPacket>(packet));
        if (afterPacket) {
            afterPacket(packet);
        }
    }
    Timestamp minimumUsefulTimestamp() override { return minimum; }
    Timestamp playbackTimestamp() override { return playback; }
    bool hasBufferedSamples() override { return buffered; }
    void moveToTimestamp(Timestamp t) override {
        moves.push_back(t);
        minimum = t;
    }

    // RecoveryStore
    void storeNormalPacket(const uint8_t*, uint32_t length, int32_t port, const ZQP::Header& header) override {
        stored.push_back({header.timestamp, length, port});
    }
    void handleRecoveryPacket(const uint8_t*, uint32_t length, const ZQP::RecoveryHeader& header,
                              int32_t port) override {
        recoveryHeaders.push_back(header);
        recoveryLengths.push_back(length);
        recoveryPorts.push_back(port);
    }
    bool oldestContext(uint64_t& start, uint64_t& end) override {
        if (contexts.empty()) {
            return false;
        }
        start = contexts.front().first;
        end = contexts.front().second;
        return true;
    }
    void releaseOldestContext() override {
        released.push_back(contexts.front().first);
        contexts.erase(contexts.begin());
    }
    void clearAll() override { ++clears; }
    void dropWaitingPackets(Timestamp timestamp) override { droppedWaiting.push_back(timestamp); }

    // ReceptionStatus
    void newerVersion(int32_t version) override { newerVersions.push_back(version); }
    void switchingStream() override { ++switches; }
    void packetTooLate(Timestamp timestamp, float latenessMs, bool recovered) override {
        tooLate.push_back({timestamp, latenessMs, recovered});
    }
    void packetsMissing(Timestamp first, Timestamp next) override { missing.push_back({first, next}); }

    // ArrivalWatch
    bool isReceiving() override { return receiving; }
    void countUselessPacket() override { ++useless; }
    void packetArrived(uint64_t) override {
        ++arrived;
        useless = 0;
    }

    ReceptionLinks links() { return ReceptionLinks{this, this, this, this}; }

    struct Stored {
        Timestamp timestamp;
        uint32_t length;
        int32_t port;
    };
    struct Late {
        Timestamp timestamp;
        float latenessMs;
        bool recovered;
    };

    std::function<void(const StreamPacket&)> afterPacket;
    Timestamp minimum = 0;
    Timestamp playback = 0;
    bool buffered = false;
    bool receiving = true;

    std::vector<std::unique_ptr<StreamPacket>> packets;
    std::vector<Timestamp> moves;
    std::vector<Stored> stored;
    std::vector<ZQP::RecoveryHeader> recoveryHeaders;
    std::vector<uint32_t> recoveryLengths;
    std::vector<int32_t> recoveryPorts;
    std::vector<std::pair<uint64_t, uint64_t>> contexts;
    std::vector<uint64_t> released;
    int clears = 0;
    std::vector<Timestamp> droppedWaiting;
    std::vector<int32_t> newerVersions;
    int switches = 0;
    std::vector<Late> tooLate;
    std::vector<std::pair<Timestamp, Timestamp>> missing;
    int useless = 0;
    int arrived = 0;
};

// A version-2 data packet with a small payload.
inline streamgen::Bytes dataPacket(uint32_t timestamp, uint16_t duration = 1000, size_t payloadBytes = 16,
                                   uint8_t version = 2) {
    streamgen::NormalHeaderFields fields;
    fields.version = version;
    fields.timestamp = timestamp;
    fields.duration = duration;
    streamgen::Bytes payload(payloadBytes);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(timestamp + i);
    }
    return streamgen::buildNormalPacket(fields, payload);
}

// Puts a datagram into a ring slot as the receive thread would.
inline void fillSlot(UdpPacketSlot& slot, const streamgen::Bytes& datagram, uint64_t receiveTime, int32_t port) {
    const size_t n = std::min<size_t>(datagram.size(), kDatagramCapacity);
    std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n), slot.data);
    slot.length.store(static_cast<uint32_t>(datagram.size()));
    slot.receiveTime = receiveTime;
    slot.port = port;
}

}  // namespace nettest
