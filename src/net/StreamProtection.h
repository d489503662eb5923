#pragma once

#include <cstdint>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "net/MonotonicClock.h"
#include "net/StreamKeys.h"
#include "net/StreamPacket.h"

class SonmarixInstanceConfig;

// A protected datagram of L bytes: byte 0 is the packet's version byte, in clear; byte 1 is a CRC-8 of
// the packet's bytes 1.. (after decryption); then the packet from its byte 1 on. Whole 16-byte AES-128
// blocks counted from byte 1 are encrypted in ECB mode; the last (L - 1) mod 16 bytes travel in clear.

// Key state and the CRC-8 (polynomial 0x07, initial 0, no reflection, no final XOR). The key texts, the
// protection switch, the logger and the notification ring come from the configuration.
class StreamProtector {
public:
    explicit StreamProtector(SonmarixInstanceConfig& config);
    virtual ~StreamProtector();
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // Decodes both key texts of the configuration into the key buffers and re-keys. A text that is empty
    // or not a key leaves its buffer as it was. True when at least one text was a key.
    bool loadKeys();

    // Text form to key bytes; a text that is not a key is reported (notification and critical line) and
    // out is left unchanged.
    bool decodeKey(const std::string& text, uint8_t* out);

    // False for an empty text without a report, else decodeKey into a scratch buffer.
    bool isValidKey(const std::string& text);

    // As isValidKey, for a text that must be a key and nothing more (one typed by the operator): the
    // settings file's reading leaves out what follows the 32 digits, which would take a key from a text
    // that goes on. fault, when given, gets what is wrong with a refused text in the words of its report
    // (nothing for an empty text).
    bool isWholeKey(const std::string& text, std::string* fault = nullptr);

    bool keysLoaded() const { return keysAreLoaded; }

    uint8_t crc8(const uint8_t* data, size_t length) const;

protected:
    // The notification and critical line of a text that is not a key, with what is wrong with it.
    void reportKeyFault(const std::string& fault);

    // Hands the key buffers to the cipher objects of a derived class.
    virtual void applyKeys() {}

    SonmarixInstanceConfig& config;
    bool keysAreLoaded = false;
    bool currentKeyLoaded = false;  // the current key text decoded at the last load
    bool nextKeyLoaded = false;     // the next key text decoded at the last load
    uint8_t currentKey[kStreamKeyBytes] = {};
    uint8_t nextKey[kStreamKeyBytes] = {};
    // The texts the last load saw, so that a changed text is noticed without reloading on every packet.
    bool loadAttempted = false;
    std::string loadedCurrentText;
    std::string loadedNextText;

    static constexpr uint8_t kCrcPolynomial = 0x07;
    static constexpr uint8_t kCrcInitial = 0x00;
    static constexpr uint8_t kCrcFinalXor = 0x00;
    uint8_t crcTable[256] = {};
    // crcAfterZeros[k][x]: the table entry of x followed by k + 1 zero bytes, so that eight bytes are
    // folded in at once instead of one table step waiting for the previous one.
    uint8_t crcAfterZeros[7][256] = {};
};

// Removes the protection of datagrams on the packet-processing thread: decrypts with the current key,
// tries the next key when that fails, and makes the next key current once a datagram passes with it.
class StreamDecryptor : public StreamProtector {
public:
    // The clock paces the notice about a missing key.
    explicit StreamDecryptor(SonmarixInstanceConfig& config, MonotonicClock clock = defaultMonotonicClock());
    ~StreamDecryptor() override;

    // Removes the protection in place. Returns the packet's length (the datagram's length less the
    // check byte), the length unchanged while protection is off, or 0 when the datagram is to be
    // dropped. With protection on and no key, every datagram is dropped.
    // A datagram that passes only with the next key leaves the keys as they are (passedWithWaitingKey
    // says so): one datagram in 256 under any other key passes the check by chance, so the caller takes
    // the next key into use (promoteNextKey) only when packets under it agree with each other. So it is
    // without a current key too: a chance pass would call the waiting key the key in use while the
    // stream does not decrypt.
    uint32_t decrypt(uint8_t* data, uint32_t length);

    // Whether the last decrypt passed the datagram with the next key, leaving the keys as they were.
    bool passedWithWaitingKey() const { return waitingKeyPassed; }

    // The next key becomes the current key; the next key text is emptied, and the settings are told that
    // the keys changed (streamKeysChanged), which the settings saver writes at once.
    void promoteNextKey();

    // Whether a datagram was refused within this many nanoseconds: one that passes beside such datagrams
    // may be one of them that met the check by chance.
    bool refusedWithin(int64_t nanoseconds) const { return refusedOnce && clock() - lastRefusal <= nanoseconds; }

    // At most one notice about a missing key per this interval.
    static constexpr int64_t kNoKeyNoticeIntervalNs = 60 * kNanosPerSecond;
    // Packets that stay unreadable for the same reason this long (and at least this many of them) are
    // explained once, in an operator's words.
    static constexpr int64_t kUndecodableNoticeNs = 3 * kNanosPerSecond;
    static constexpr uint32_t kUndecodableNoticePackets = 10;
    // Fewer readable packets than one in this many count as none (chance passes of the check).
    static constexpr uint32_t kChancePassRatio = 50;
    // The stream's state (does it decrypt?) is judged over stretches this long, of at least this many
    // datagrams: a stream sends about a hundred a second, and the operator reads the verdict within half a
    // second of a change either way.
    static constexpr int64_t kStreamVerdictNs = kNanosPerSecond / 4;
    static constexpr uint32_t kStreamVerdictPackets = 5;
    // With protection off, one datagram per this interval is tried with the stored key.
    static constexpr int64_t kProtectionProbeIntervalNs = kNanosPerSecond / 4;

protected:
    void applyKeys() override;

private:
    using Decryption = CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption;

    // Why packets cannot be read: none while they can.
    enum class Unreadable { none, keyMismatch, protectionOff };

    // Decrypts into the work buffer and checks the CRC; on a match writes the packet over data, unless
    // keep is false (a probe).
    bool attempt(Decryption& decryption, uint8_t* data, uint32_t length, bool keep = true);
    // With protection off: whether, now and then, a datagram passes the check under the stored key.
    void probeProtection(uint8_t* data, uint32_t length);
    // Counts a packet unreadable for the reason, or readable (none). Every few seconds judges the count:
    // a run of unreadable packets is explained once; a later stretch that can be read says so.
    void noteUnreadable(Unreadable reason);
    // Over the short stretch of a key-mismatch run that ends now: raises the stream's verdict that its
    // datagrams do not decrypt, or ends the run when they do (true then).
    bool judgeStreamVerdict(int64_t now);
    // Packets can be read: what said they could not goes.
    void endUnreadableRun();
    // Reloads the keys when a key text changed since the last load (or none was made); true if it did.
    bool refreshKeys();
    void reportMissingKey();

    Decryption currentDecryptor;
    Decryption nextDecryptor;
    // The datagram stays as received until a key passes the check, so the next key decrypts the original.
    alignas(16) uint8_t workBuffer[kDatagramCapacity] = {};
    MonotonicClock clock;
    bool missingKeyReported = false;
    int64_t missingKeyReportedAt = 0;
    Unreadable unreadable = Unreadable::none;
    int64_t unreadableSince = 0;
    uint32_t unreadableCount = 0;
    uint32_t readableCount = 0;
    int64_t verdictSince = 0;
    uint32_t verdictUnreadableCount = 0;
    uint32_t verdictReadableCount = 0;
    bool unreadableReported = false;
    int64_t lastProtectionProbe = 0;
    bool protectionProbed = false;
    int64_t lastRefusal = 0;
    bool refusedOnce = false;
    bool waitingKeyPassed = false;
};
