#include "net/StreamProtection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sodium.h>

#include "log/Format.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "log/StreamKeyText.h"

namespace {

// Replaces a kept key text without leaving the old characters in freed memory.
void replaceSecret(std::string& kept, std::string&& replacement) {
    sodium_memzero(kept.data(), kept.size());
    kept = std::move(replacement);
}

}  // namespace

StreamProtector::StreamProtector(SonmarixInstanceConfig& config) : config(config) {
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80) != 0 ? static_cast<uint8_t>((c << 1) ^ kCrcPolynomial) : static_cast<uint8_t>(c << 1);
        }
        crcTable[i] = c;
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t c = crcTable[i];
        for (int k = 0; k < 7; ++k) {
            c = crcTable[c];
            crcAfterZeros[k][i] = c;
        }
    }
    initSodiumOrExit(config);
    // Until a key text decodes, the ciphers are keyed with bytes nobody knows.
    randombytes_buf(currentKey, sizeof(currentKey));
    randombytes_buf(nextKey, sizeof(nextKey));
    loadKeys();
}

StreamProtector::~StreamProtector() {
    sodium_memzero(currentKey, sizeof(currentKey));
    sodium_memzero(nextKey, sizeof(nextKey));
    sodium_memzero(loadedCurrentText.data(), loadedCurrentText.size());
    sodium_memzero(loadedNextText.data(), loadedNextText.size());
}

uint8_t StreamProtector::crc8(const uint8_t* data, size_t length) const {
    uint8_t c = kCrcInitial;
    size_t i = 0;
    // The CRC is linear: each of eight bytes is carried through the zero bytes that follow it.
    for (; i + 8 <= length; i += 8) {
        c = crcAfterZeros[6][c ^ data[i]] ^ crcAfterZeros[5][data[i + 1]] ^ crcAfterZeros[4][data[i + 2]] ^
            crcAfterZeros[3][data[i + 3]] ^ crcAfterZeros[2][data[i + 4]] ^ crcAfterZeros[1][data[i + 5]] ^
            crcAfterZeros[0][data[i + 6]] ^ crcTable[data[i + 7]];
    }
    for (; i < length; ++i) {
        c = crcTable[c ^ data[i]];
    }
    return c ^ kCrcFinalXor;
}

bool StreamProtector::decodeKey(const std::string& text, uint8_t* out) {
    StreamKeyBytes key{};
    if (!decodeStreamKeyText(text, key)) {
        reportKeyFault(streamKeyTextFault(text));
        return false;
    }
    std::memcpy(out, key.data(), key.size());
    sodium_memzero(key.data(), key.size());
    return true;
}

bool StreamProtector::isValidKey(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    uint8_t scratch[kStreamKeyBytes];
    const bool valid = decodeKey(text, scratch);
    sodium_memzero(scratch, sizeof(scratch));
    return valid;
}

bool StreamProtector::isWholeKey(const std::string& text, std::string* fault) {
    if (text.empty()) {
        return false;
    }
    std::string found = streamKeyTextFault(text);
    if (found.empty() && text.size() > kStreamKeyTextLength) {
        found = fmt::format("character {} is not a hexadecimal digit (0-9, a-f)", kStreamKeyTextLength + 1);
    }
    if (!found.empty()) {
        reportKeyFault(found);
        if (fault != nullptr) {
            *fault = std::move(found);
        }
        return false;
    }
    return isValidKey(text);
}

void StreamProtector::reportKeyFault(const std::string& fault) {
    // The text itself is a secret even when it is malformed: only what is wrong with it is reported.
    const std::string report = "Failed to decode stream protection key: " + fault;
    postNotificationText(config.notifications, kNotificationKindFailure, kNotifyIdNone, report.c_str());
    config.logger().log(1, SonmarixLogger::kCritical, "{}", report);
}

bool StreamProtector::loadKeys() {
    keysAreLoaded = false;
    currentKeyLoaded = false;
    nextKeyLoaded = false;
    std::string current = config.settings.streamKey.get();
    std::string next = config.settings.nextStreamKey.get();
    if (!current.empty() && decodeKey(current, currentKey)) {
        keysAreLoaded = true;
        currentKeyLoaded = true;
    }
    if (!next.empty() && decodeKey(next, nextKey)) {
        keysAreLoaded = true;
        nextKeyLoaded = true;
    }
    replaceSecret(loadedCurrentText, std::move(current));
    replaceSecret(loadedNextText, std::move(next));
    loadAttempted = true;
    applyKeys();
    return keysAreLoaded;
}

StreamDecryptor::StreamDecryptor(SonmarixInstanceConfig& config, MonotonicClock clock)
    : StreamProtector(config), clock(clock ? std::move(clock) : defaultMonotonicClock()) {
    applyKeys();
}

StreamDecryptor::~StreamDecryptor() { sodium_memzero(workBuffer, sizeof(workBuffer)); }

void StreamDecryptor::applyKeys() {
    currentDecryptor.SetKey(currentKey, sizeof(currentKey));
    nextDecryptor.SetKey(nextKey, sizeof(nextKey));
}

bool StreamDecryptor::attempt(Decryption& decryption, uint8_t* data, uint32_t length, bool keep) {
    const uint32_t encrypted = (length - 1) / 16 * 16;
    if (encrypted != 0) {
        decryption.ProcessData(workBuffer + 1, data + 1, encrypted);
    }
    std::memcpy(workBuffer + 1 + encrypted, data + 1 + encrypted, length - 1 - encrypted);
    if (crc8(workBuffer + 2, length - 2) != workBuffer[1]) {
        return false;
    }
    if (!keep) {
        return true;
    }
    // The check byte goes: byte 0 stays, the packet's bytes 1.. follow it.
    std::memcpy(data + 1, workBuffer + 2, length - 2);
    return true;
}

bool StreamDecryptor::refreshKeys() {
    if (loadAttempted && config.settings.streamKey.get() == loadedCurrentText &&
        config.settings.nextStreamKey.get() == loadedNextText) {
        return false;
    }
    loadKeys();
    return true;
}

void StreamDecryptor::reportMissingKey() {
    const int64_t now = clock();
    if (missingKeyReported && now - missingKeyReportedAt < kNoKeyNoticeIntervalNs) {
        return;
    }
    missingKeyReported = true;
    missingKeyReportedAt = now;
    static constexpr const char* kText = "Stream protection is on but no valid stream key is set - dropping all packets";
    postNotificationText(config.notifications, kNotificationKindWarning, kNotifyIdNone, kText);
    config.logger().log(1, SonmarixLogger::kWarning, "{}", kText);
}

void StreamDecryptor::endUnreadableRun() {
    if (unreadableReported) {
        config.logger().log(1, SonmarixLogger::kInfo, "Stream packets can be read again");
        config.notifications.withdraw(kNotifyIdStreamUnreadable);
    }
    config.arrivalStats.keyMismatch.store(false, std::memory_order_relaxed);
    unreadable = Unreadable::none;
    unreadableReported = false;
}

bool StreamDecryptor::judgeStreamVerdict(int64_t now) {
    if (now - verdictSince < kStreamVerdictNs) {
        return false;
    }
    const bool refused =
        verdictUnreadableCount >= kStreamVerdictPackets && verdictReadableCount * kChancePassRatio < verdictUnreadableCount;
    const bool readable = verdictReadableCount >= kStreamVerdictPackets && verdictUnreadableCount < verdictReadableCount;
    verdictSince = now;
    verdictUnreadableCount = 0;
    verdictReadableCount = 0;
    if (refused) {
        config.arrivalStats.keyMismatch.store(true, std::memory_order_relaxed);
        config.arrivalStats.streamState.store(3, std::memory_order_relaxed);
    } else if (readable) {
        endUnreadableRun();
        return true;
    }
    return false;
}

void StreamDecryptor::noteUnreadable(Unreadable reason) {
    if (reason == Unreadable::none && unreadable == Unreadable::none) {
        return;
    }
    const int64_t now = clock();
    const bool newRun = reason != Unreadable::none && reason != unreadable;
    // Such datagrams come again after a pause (which the watchdog told when it withdrew the notification): a
    // run of its own, judged on its own datagrams.
    const bool runAfterPause = reason != Unreadable::none && now - unreadableSince >= 2 * kUndecodableNoticeNs;
    if (newRun || runAfterPause) {
        // A new cause (the protection switch was turned) has its own count from now on.
        unreadable = reason;
        unreadableReported = false;
        unreadableSince = now;
        unreadableCount = 0;
        readableCount = 0;
        verdictSince = now;
        verdictUnreadableCount = 0;
        verdictReadableCount = 0;
    }
    const bool readableNow = reason == Unreadable::none;
    ++(readableNow ? readableCount : unreadableCount);
    ++(readableNow ? verdictReadableCount : verdictUnreadableCount);
    // What the Stream tile says follows the datagrams within a short stretch of them either way; the notice
    // and the log line wait for a longer run (below).
    if (unreadable == Unreadable::keyMismatch && judgeStreamVerdict(now)) {
        return;
    }
    if (now - unreadableSince < kUndecodableNoticeNs) {
        return;
    }
    // Judged over a few seconds: a wrong key still lets one packet in 256 pass the check by chance, and
    // junk beside a readable stream fails as well.
    const bool unreadableRun =
        unreadableCount >= kUndecodableNoticePackets && readableCount * kChancePassRatio < unreadableCount;
    const Unreadable cause = unreadable;
    unreadableSince = now;
    unreadableCount = 0;
    readableCount = 0;
    if (!unreadableRun) {
        endUnreadableRun();
        return;
    }
    const bool mismatch = cause == Unreadable::keyMismatch;
    config.arrivalStats.keyMismatch.store(mismatch, std::memory_order_relaxed);
    if (mismatch) {
        // The verdict is the stream's state from now on, also where the stream was received until now: the
        // run judged holds hardly a readable datagram. Packets taken meanwhile (one in 256 passes the check
        // by chance) do not call it received while the flag stands; the watchdog keeps saying it while such
        // datagrams come, and withdraws it once they stop.
        config.arrivalStats.streamState.store(3, std::memory_order_relaxed);
    }
    static constexpr const char* kKeyMismatch =
        "Stream packets do not decrypt with the stream key: the key does not match the encoder's key, so the "
        "stream cannot be played";
    static constexpr const char* kProtectionOff =
        "The stream looks protected (its packets decrypt with the stored stream key) but stream protection is "
        "off: switch stream protection on to play it";
    const char* text = cause == Unreadable::keyMismatch ? kKeyMismatch : kProtectionOff;
    // Told again at every judgement of the run: an unchanged message keeps its time and stays dismissed,
    // and one the watchdog withdrew while the datagrams paused comes back with them.
    postNotificationText(config.notifications, kNotifyIdStreamUnreadable, kNotificationKindWarning,
                         kNotifyIdStreamUnreadable, text);
    if (unreadableReported) {
        return;
    }
    unreadableReported = true;
    config.logger().log(1, SonmarixLogger::kWarning, "{}", text);
}

void StreamDecryptor::probeProtection(uint8_t* data, uint32_t length) {
    const int64_t now = clock();
    if (protectionProbed && now - lastProtectionProbe < kProtectionProbeIntervalNs) {
        return;
    }
    protectionProbed = true;
    lastProtectionProbe = now;
    length = std::min(length, kDatagramCapacity);
    if (length < 2) {
        return;
    }
    refreshKeys();
    if (!keysAreLoaded) {
        // Without a key nothing tells a protected datagram from a plain one.
        return;
    }
    // A plain packet passes the check by chance one time in 256; a run of passes is a protected stream.
    const bool passes = (currentKeyLoaded && attempt(currentDecryptor, data, length, false)) ||
                        (nextKeyLoaded && attempt(nextDecryptor, data, length, false));
    noteUnreadable(passes ? Unreadable::protectionOff : Unreadable::none);
}

uint32_t StreamDecryptor::decrypt(uint8_t* data, uint32_t length) {
    waitingKeyPassed = false;
    if (!config.settings.settingFlags[kFlagStreamProtection].load(std::memory_order_relaxed)) {
        probeProtection(data, length);
        return length;
    }
    if (!keysAreLoaded) {
        // A text that did not decode is reported once per change, not once per packet.
        refreshKeys();
        if (!keysAreLoaded) {
            reportMissingKey();
            return 0;
        }
    }
    missingKeyReported = false;
    length = std::min(length, kDatagramCapacity);
    if (length < 2) {
        // No room for the check byte.
        return 0;
    }
    // Without a current key its decryptor holds no key of the stream: trying it could only let a packet
    // through whose check byte matches by chance.
    const auto passes = [&] {
        if (currentKeyLoaded && attempt(currentDecryptor, data, length)) {
            return true;
        }
        if (!nextKeyLoaded || !attempt(nextDecryptor, data, length)) {
            return false;
        }
        waitingKeyPassed = true;
        return true;
    };
    // A key stored since the last load is taken up by the first packet that needs it.
    if (passes() || (refreshKeys() && keysAreLoaded && passes())) {
        noteUnreadable(Unreadable::none);
        return length - 1;
    }
    config.arrivalStats.undecryptedDatagrams.fetch_add(1, std::memory_order_relaxed);
    refusedOnce = true;
    lastRefusal = clock();
    noteUnreadable(Unreadable::keyMismatch);
    return 0;
}

void StreamDecryptor::promoteNextKey() {
    std::string promoted = loadedNextText;
    config.settings.streamKey.set(promoted);
    // Empty the next key only if the settings have not stored a newer one meanwhile.
    if (sameStreamKey(config.settings.nextStreamKey.get(), promoted)) {
        config.settings.nextStreamKey.set(std::string());
    }
    replaceSecret(promoted, std::string());
    loadKeys();
    config.settings.streamKeysChanged.raise();
}
