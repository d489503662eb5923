#include "net/StreamKeys.h"

#include <algorithm>
#include <cstdlib>

#include <sodium.h>

#include "log/Format.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/StreamProtection.h"

void initSodiumOrExit(SonmarixInstanceConfig& config) {
    if (sodium_init() >= 0) {
        return;
    }
    config.logger().log(1, SonmarixLogger::kCritical, "Failed to initialize sodium - cannot proceed!");
    // Give the logger its chance to write the line before the process goes.
    config.logger().stop();
    std::exit(1);
}

bool decodeStreamKeyText(std::string_view text, StreamKeyBytes& out) {
    unsigned char scratch[kStreamKeyBytes];
    size_t decoded = 0;
    const char* end = nullptr;
    // With an end pointer the decoder stops at the first character that is not a digit; a 33rd digit
    // overflows the 16 bytes and is an error.
    const int result = sodium_hex2bin(scratch, sizeof(scratch), text.data(), text.size(), nullptr, &decoded, &end);
    const bool accepted = result == 0 && decoded == kStreamKeyBytes;
    if (accepted) {
        std::copy(std::begin(scratch), std::end(scratch), out.begin());
    }
    sodium_memzero(scratch, sizeof(scratch));
    return accepted;
}

std::string streamKeyTextFault(std::string_view text) {
    const size_t digits = std::min(text.find_first_not_of("0123456789abcdefABCDEF"), text.size());
    if (digits > kStreamKeyTextLength) {
        return fmt::format("it has {} hexadecimal digits, a key has {}", digits, kStreamKeyTextLength);
    }
    if (digits == kStreamKeyTextLength) {
        return {};
    }
    if (digits < text.size()) {
        // Its place is enough to find the typing error; the character itself is part of the secret.
        return fmt::format("character {} is not a hexadecimal digit (0-9, a-f)", digits + 1);
    }
    if (digits == 0) {
        return "it is empty";
    }
    return fmt::format("it has {} hexadecimal digits, a key has {}", digits, kStreamKeyTextLength);
}

std::string encodeStreamKeyText(const StreamKeyBytes& key) {
    char text[kStreamKeyTextLength + 1] = {};
    if (sodium_bin2hex(text, sizeof(text), key.data(), key.size()) == nullptr) {
        return {};
    }
    std::string result(text, kStreamKeyTextLength);
    sodium_memzero(text, sizeof(text));
    return result;
}

bool deriveStreamKeyBytes(std::string_view password, StreamKeyBytes& out) {
    if (sodium_init() < 0) {
        return false;
    }
    static_assert(sizeof(kKeyDerivationSalt) - 1 == crypto_pwhash_SALTBYTES);
    return crypto_pwhash(out.data(), out.size(), password.data(), password.size(),
                         reinterpret_cast<const unsigned char*>(kKeyDerivationSalt), kKeyDerivationOpsLimit,
                         kKeyDerivationMemLimit, crypto_pwhash_ALG_ARGON2I13) == 0;
}

std::string deriveStreamKey(SonmarixInstanceConfig& config, std::string_view password) {
    initSodiumOrExit(config);
    StreamKeyBytes key{};
    if (!deriveStreamKeyBytes(password, key)) {
        static constexpr const char* kText = "Failed to derive key from password";
        postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone, kText);
        config.logger().log(1, SonmarixLogger::kError, "{}", kText);
        return {};
    }
    std::string text = encodeStreamKeyText(key);
    sodium_memzero(key.data(), key.size());
    if (text.size() != kStreamKeyTextLength) {
        static constexpr const char* kText = "Failed to convert new key to hexadecimal format";
        postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone, kText);
        config.logger().log(1, SonmarixLogger::kError, "{}", kText);
        return {};
    }
    // Every browser that reads the notifications sees this one, so the key is shown as the key field shows
    // it: its last four characters, enough to tell which key it is. It never goes to the log. The text says
    // how the other ends get the whole key, which the notification does not carry, and that the settings
    // file has it at once (a key change does not wait for the quiet period of other changes). With the
    // time in front it keeps within the list's 256 characters.
    const std::string shown = std::string(text.size() - 4, '*') + text.substr(text.size() - 4);
    postNotification(config.notifications, kNotificationKindInfo, kNotifyIdNone,
                     "New authentication key: {}\nThe same password in \"Password to hash\" gives the encoder and "
                     "the other decoders the same key. It goes into the settings file as \"Stream hash key\" at "
                     "once.",
                     shown);
    config.settings.nextStreamKey.set(text);
    config.settings.streamKeysChanged.raise();
    return text;
}

bool setNextStreamKey(SonmarixInstanceConfig& config, const std::string& text, std::string* fault) {
    // Building a protector initialises the library and reports key texts of the configuration that do
    // not decode, as every load of the keys does.
    StreamProtector protector(config);
    if (!protector.isWholeKey(text, fault)) {
        return false;
    }
    config.settings.nextStreamKey.set(text);
    config.settings.streamKeysChanged.raise();
    return true;
}
