#pragma once

#include <cstdint>
#include <span>

#include "params/IdName.h"
#include "params/PString.h"

// The decoder's parameter tree as data: one row per parameter, heading, level and display, in the order
// the tree is built. The order is binding: the builder, the GUI state pass, the settings copy and the
// derived-state walks all replay this table position by position, and it is also the schema of the
// settings file (a saved parameter goes to the section of its page, under its display name).
namespace decodertree {

// The parameter class a row builds.
enum class NodeClass : uint8_t {
    Heading,    // PHr
    SubLevel,   // PSubLevel
    Break,      // PBr
    Bool,       // PBool
    String,     // PString
    Dec,        // PDec
    Enum,       // PEnum
    Float,      // PFloat
    FloatDb,    // PFloatDb
    Tilt,       // PTilt
    Wave,       // PWave
    Mpx,        // PMpx
    Int,        // PInt
    Button,     // PButton
    Receiver,   // PQelvReceiver
    ErrorList,  // PArduneKoekError
};

// Where a bound parameter's value lives: the builder takes the initial value from it, the settings copy
// writes the value back (the read-only sources at the end are never written).
enum class Field : uint8_t {
    None,
    // the settings object
    WebEnabled,
    WebPort,
    Whitelist,
    // DecoderSettings
    FmDevice,
    FmVolume,
    TestToneOn,
    TestToneType,
    TestToneFrequency,
    TiltOn,
    TiltRc,
    HighTiltOn,
    HighTiltRc,
    DemodOn,
    Deemphasis,
    DemodDevice,
    DemodVolume,
    DecoderEnabled,
    StreamPort,
    MulticastAddress,
    MulticastNic,
    DelaySeconds,
    BackupOn,
    BackupFile,
    BackupTimeout,
    BackupRewindHours,
    BackupForce,
    BackupShortDrops,
    DropWindowSeconds,
    DropAddSeconds,
    BackupOnAbove,
    BackupOffBelow,
    MinDropouts,
    GpsSync,
    GpsDevice,
    GpsDeviceName,
    GpsBaud,
    GpsDelay,
    MeasureLoopbackDelay,
    ProtectStream,
    StreamKeyText,
    PasswordText,
    NewKeyText,
    FileOnStreamDrop,
    FileOnStreamOk,
    // the model's GPS status block
    GpsLock,
    GpsLockText,
    StreamTimeLock,
    StreamTimeText,
    NmeaLock,
    NmeaText,
    PpsLock,
    PpsText,
    LoopbackLock,
    LoopbackText,
    ResampleText,
    BufferFillText,
    // read-only sources: initial values only
    SoftwareVersion,
    MeasuredLoss,
    StreamStatus,
    AudioPlayingNow,
};

inline bool isReadOnlySource(Field field) { return field >= Field::SoftwareVersion; }

// The option list of a choice.
enum class Options : uint8_t { None, Devices, Interfaces, Deemphasis, GpsPort, GpsBaudRate, TestSignal };

// The sample history a display shows.
enum class History : uint8_t { None, Output, Detilted };

// When the GUI state pass enables a row. ref names the parameter a rule reads.
enum class Enable : uint8_t {
    NotVisited,     // levels, breaks and the error list: left alone
    Always,
    WebOn,          // the web interface switch is on
    On,             // ref is on
    EnabledLike,    // ref's enabled flag as it stands (a later row: from the previous pass)
    Decoder,        // the stream decoder is on
    DecoderBackup,  // the decoder is on and the backup player is on with a file
    ShortDrops,     // that, and the short-drops rule is on
    LossShown,      // the decoder is on and both dropout thresholds are above 0
    Gps,            // GPS synchronisation is on
    GpsCustomPort,  // GPS on and the NMEA port is the custom device name
    GpsAndOn,       // GPS on and ref is on
    GpsAndOff,      // GPS on and ref is off
    ProtectSwitch,  // the decoder is on, and a stream key is loaded or protection is on
    PasswordTyped,  // a password was typed
    KeyTyped,       // a key text was typed
};

// Steps of a row besides its value, flags and sizes.
enum class Step : uint8_t {
    None,
    OutputHeading,       // made active unless its active state is locked (every walk)
    TiltWidth,           // width 100 below layout mode 4, else 50 (builder and GUI pass)
    WaveSlotBase,        // the display reads the next view slot (builder)
    RewindTexts,         // "always" at 0 hours and "never" at 24 (builder)
    DropFraction,        // "off" at 0 (builder); display factor = measurement window (every walk)
    MeasuredLoss,        // display factor = measurement window, value = the measured loss (every walk)
    MulticastInterface,  // resolves the chosen interface's address (every walk)
    Microseconds,        // shown in microseconds (builder)
    StreamKey,           // hands a changed saved key to the receiver (settings copy)
    PasswordButton,      // runs "Password to hash"
    KeyButton,           // runs "Activate hash"
};

// Flags a row clears after construction.
namespace off {
inline constexpr uint8_t kRevertable = 1;
inline constexpr uint8_t kPersistent = 2;
inline constexpr uint8_t kEditable = 4;
inline constexpr uint8_t kPreset = 8;
}  // namespace off

struct Attributes {
    uint8_t cleared = 0;  // off:: flags
    int16_t width = 0;    // 0 leaves the widget box as it is
    int16_t height = 0;
};

struct FloatArgs {
    float minimum = 0.0f;
    float maximum = 0.0f;
    float scale = 0.0f;  // the normalised scale of the slider
    int decimals = 0;
    float curve = 1.0f;
};

struct TreeNode {
    NodeClass cls;
    int id;
    const char* page = nullptr;  // on the first row of each page: the page (the settings file's section)
    const char* key = nullptr;   // the 8-character settings key
    const char* name = nullptr;  // the display name (the settings file's key)
    // Label variants, longest first; a heading's title; a level's labels.
    const char* labels[4] = {};
    // Bool: style; String: capacity; SubLevel: level; Int: maximum; FloatDb: decimals.
    int arg = 0;
    FloatArgs real{};
    Options options = Options::None;
    bool keepUnlisted = false;
    int optionScale = 0;
    History history = History::None;
    int follows = ID_NONE;  // the display whose span a display follows
    Field field = Field::None;
    Enable enable = Enable::Always;
    int ref = ID_NONE;
    Attributes kept{};   // set by the builder and asserted again by every walk
    Attributes built{};  // set by the builder alone
    Step step = Step::None;
    StringDisplay display = StringDisplay::Plain;
};

inline constexpr int kDecoderTreeSize = 104;

inline constexpr const char* kPageWeb = "Web interface";
inline constexpr const char* kPageFmOutput = "FM output sound card";
inline constexpr const char* kPageDemodOutput = "Demodulated output sound card";
inline constexpr const char* kPageDecoder = "Ardune Sonmarix Decoder";

// The rows in build order.
std::span<const TreeNode> decoderTreeNodes();

}  // namespace decodertree
