#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class SonmarixInstanceConfig;

// Stream keys: the 16-byte AES-128 key of a protected stream, its text form of 32 hexadecimal digits,
// and its derivation from a password. Key texts are secrets: nothing here writes them to the log.

inline constexpr size_t kStreamKeyBytes = 16;
inline constexpr size_t kStreamKeyTextLength = 32;
using StreamKeyBytes = std::array<uint8_t, kStreamKeyBytes>;

// Argon2i (version 1.3) parameters of the password derivation. Every receiver and the sender must derive
// the same key from the same password, so the salt is a fixed part of the program.
inline constexpr unsigned long long kKeyDerivationOpsLimit = 4;
inline constexpr size_t kKeyDerivationMemLimit = 32u * 1024u * 1024u;
inline constexpr char kKeyDerivationSalt[] = "Sonmarix-Qelv-01";
static_assert(sizeof(kKeyDerivationSalt) - 1 == 16);

// Initialises libsodium (again is harmless). When that fails nothing can be protected or derived: the
// failure is logged at critical, the log is drained and the process exits with code 1.
void initSodiumOrExit(SonmarixInstanceConfig& config);

// Text form to key bytes, without any report: the text must start with exactly 32 hexadecimal digits
// (either case); whatever follows a non-hexadecimal character after them is ignored. out is written only
// on success.
bool decodeStreamKeyText(std::string_view text, StreamKeyBytes& out);

// Why text is not a key, in the operator's words ("" for a key): what decodeStreamKeyText refuses. The
// words never quote the text, which is a secret even when it is malformed.
std::string streamKeyTextFault(std::string_view text);

// Key bytes to 32 lower-case hexadecimal digits.
std::string encodeStreamKeyText(const StreamKeyBytes& key);

// Argon2i of the password (its bytes as given, any length) with the constants above.
bool deriveStreamKeyBytes(std::string_view password, StreamKeyBytes& out);

// The "Password to hash" action without its settings part: derives the key, shows its text to the
// operator once in a notification, stores it as the next stream key of the configuration and returns
// it, raising streamKeysChanged. Failures are posted and logged; the result is then empty and the next key
// is unchanged.
std::string deriveStreamKey(SonmarixInstanceConfig& config, std::string_view password);

// The check of a typed key ("Activate hash"): a text that is a key becomes the configuration's next
// stream key (true), raising streamKeysChanged; the key in use taken again cancels a waiting one. An
// empty text is refused silently; any other text that is not a key is reported and refused, and fault
// (when given) gets what is wrong with it in the report's words. The caller re-applies the network
// settings after a true result.
bool setNextStreamKey(SonmarixInstanceConfig& config, const std::string& text, std::string* fault = nullptr);
