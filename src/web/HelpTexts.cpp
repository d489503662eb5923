/*
 * Keeps the help texts in a table indexed directly by parameter id, so that a lookup is one bounds
 * check and one array access. initHelpTexts first gives every id the empty text and a cleared
 * flag, then copies the rows of kRows over them. decoderHelpTexts does this once for the process
 * and hands out the result read-only. helpTextFor and offersHelp accept any id and do the range
 * check themselves, so callers need none.
 */
#include "web/HelpTexts.h"

#include <mutex>

#include "params/IdName.h"

namespace web {

namespace {

// Stands in wherever there is no text, so that a filled table holds no null pointer and callers
// can read the first character without a test.
constexpr const char* kEmpty = "";

// One row for each parameter that has a text or is named as withheld. The table takes over the
// pointer, not the characters, so a text must live as long as the program, as string literals do.
struct HelpRow {
    // Used as an array index without a check, so it must lie in 0 to 11,999.
    int id;
    // 1 offers the text to the browser, 0 withholds it.
    uint8_t flag;
    const char* text;
};

// In the order the parameter tree registers the parameters. The rows with flag 0 are withheld from the
// browser; their texts only say what the item is.
constexpr HelpRow kRows[] = {
    {ID_SUBLEVEL_GLOBAL, 0, "The settings of the decoder as a whole."},
    {ID_SUBLEVEL_GLOBAL_WEB, 0, "The settings of the web interface."},
    {ID_OPEN_WEB, 0, "How the web interface can be reached."},
    {PARAM_WebserverEnable, 0, "Switches the web interface on or off."},
    {PARAM_WebserverPort, 1,
     "Web interface port number.\n\nThe port number at which the web interface can be reached. To access it, go "
     "to http://ip_address_of_pc:port/\n\nSo for example, on a local pc with the web host configured at port 8080 "
     "you can use http://127.0.0.1:8080/ ."},
    {PARAM_WebServer_Whitelist, 1,
     "Whitelist of IP addresses for web interface access.\n\nThe IP addresses in this list can access the web "
     "interface. There are several ways to specify IP address ranges, here are some examples:\n\n"
     "127.0.0.1: just 127.0.0.1.\n"
     "192.*.*.*: any address that starts with 192.\n"
     "192.0.0.0/8: only the first 8 bits are checked, so any address that starts with 192.\n"
     "192/8: only the first 8 bits are checked, so any address that starts with 192.\n"
     "127.0.0.1, 192.168.100.101: those two addresses."},
    {ID_SUBLEVEL_SOUNDCARDS_FM, 0, "The sound card that plays the multiplex signal."},
    {ID_OPEN_FMSOUNDCARDTILT2, 0, "The output device and its level."},
    {NOSAVEPARAM_DSO_Device, 1,
     "Selects the sound card that plays the MPX output, from the output devices that PortAudio finds through "
     "ALSA or JACK."},
    {PARAM_DSO_Volume, 1,
     "Controls the overall level of the MPX output. Normally this would be set such that peaks are well "
     "controlled and the pilot level is close to the one set at the encoder, which sends it with the stream."},
    {PARAM_fmoutputtilt_tone_on, 1,
     "Enables or disables the internal test signal generator and replaces the decoded signal at the FM output "
     "with the selected test signal. Available test signals include:<ul class=\"c13 lst-kix_list_25-0 "
     "start\"><li class=\"c7 c18\">Sine</li><li class=\"c7 c18\">Square</li><li class=\"c7 c18\">400 Hz Sine</li>"
     "<li class=\"c7 c18\">Sweep 30 - 60 000 Hz</li><li class=\"c7 c18\">Sweep 10-80000 Hz</li>"
     "<li class=\"c7 c18\">5023.1 Hz Bessel null</li><li class=\"c7 c18\">6360.8 Hz Bessel null</li>"
     "<li class=\"c7 c18\">8665.6 Hz Bessel null</li><li class=\"c7 c18\">13587.0 Hz Bessel null</li>"
     "<li class=\"c7 c18\">31189.4 Hz Bessel null</li><li class=\"c7 c18\">Sawtooth w. pause (AM)</li>"
     "<li class=\"c7 c18\">Sawtooth flat bottom (AM)</li></ul>"},
    {PARAM_fmoutputtilt_tone_freq, 1,
     "Adjusts the output frequency of the selected tone. This control is applicable for &ldquo;Sine&rdquo;, "
     "&ldquo;Square&rdquo;, &ldquo;Sawtooth w. pause (AM)&rdquo; or &ldquo;Sawtooth flat bottom (AM)&rdquo; and "
     "is ignored for other tone selections, which have fixed frequencies or sweep over their own range."},
    {ID_OPEN_SCFMTILT, 0, "Corrects the tilt that the sound card's own filters put on the signal."},
    {PARAM_fmoutputtilt_on, 1, "Enables or disables tilt correction on the FM output."},
    {PARAM_fmoutputtilt_rc, 1,
     "RC value of the first highpass filter. Tilt is often caused by a Resistor and Capacitor (RC) circuit, which "
     "acts as a highpass filter. For example, a sound card might use an RC circuit to remove DC offset from a "
     "signal. Unfortunately, this also reduces the audio quality and makes processing more difficult. The tilt "
     "correction filter of this decoder inverts the effect of an RC circuit, thus restoring the original signal "
     "(except for the DC offset). This slider sets the RC value of the RC circuit to be inverted."},
    {PARAM_fm_calibrate_hightilt_on, 1,
     "Enables Highs correction.\n\nSome sound cards have a lowpass filter that affects the highest frequencies "
     "that are needed for FM (the stereo/RDS area). This switch enables compensation for that."},
    {PARAM_fm_calibrate_hightilt_rc, 1,
     "Highs correction value.\n\nSee &ldquo;High frequency dropoff&rdquo;. To properly set up this value, a good "
     "quality analyser is needed - many analyzers aren't completely flat themselves and are not suitable, in those cases "
     "it's probably safer to just stick with what the sound card does."},
    {ID_SUBLEVEL_Qelv, 0, "The settings of the stream decoder."},
    {NOSAVEPARAM_SWVERSION, 1, kEmpty},
    {PARAM_Qelv_gps_stamping_enabled, 0, "Synchronises the output to GPS time stamps in the stream."},
    {PARAM_Qelv_GpsNmeaDeviceSelection, 0, "The serial port the GPS receiver is connected to."},
    {PARAM_Qelv_GpsNmeaDeviceName, 0, "The name of the GPS receiver's serial device."},
    {ID_OPEN_Qelv_SECURITY, 0, "Protects the stream against being taken over."},
    {PARAM_Qelv_PasswordProtectStream, 1,
     "Accepts only a stream that the encoder has encoded with the &ldquo;Active hash&rdquo;, to make it hard for "
     "external parties to take over the stream.\n\n(We say \"make it hard\" because in the end, anything can be "
     "hacked)."},
    {PARAM_Qelv_Key, 1,
     "Hash code used for encoding the stream.\n\nThis code must be the same on the encoder and all "
     "decoders.\n\nIn general it's a bad idea to show this code, so this interface shows only its last four "
     "characters. But: You need it if you ever want to add an extra decoder to your stream, so keep it (or the "
     "password it was made from) at hand. And if someone has access to this interface, they can interfere with "
     "everything already."},
    {NOSAVEPARAM_Qelv_Password, 1,
     "Enables entering a password, which is transcoded to a hash.\n\nYou can enter a password here, which is "
     "hashed and put in &ldquo;Active hash&rdquo;."},
    {NOSAVEPARAM_Qelv_Password_Apply, 1, "Hashes the password."},
    {NOSAVEPARAM_Qelv_Hash, 1, "You can enter a hash code here, to be put in &ldquo;Active hash&rdquo;."},
    {NOSAVEPARAM_Qelv_Hash_Apply, 1, "Activate the hash code."},
};

}  // namespace

// A table must go through here before the lookups use it, since its pointers have no initial value
// of their own. Calling it again gives the same contents, but must not happen while another thread
// reads the table.
void initHelpTexts(HelpTextTable& table) {
    for (int i = 0; i < HelpTextTable::kIds; ++i) {
        table.texts[i] = kEmpty;
        table.flags[i] = 0;
    }
    // Runs after the clearing loop, which would wipe the rows otherwise. The order of the rows
    // matters only if an id stands in two of them: the later row then wins, with both its text and
    // its flag.
    for (const HelpRow& row : kRows) {
        table.texts[row.id] = row.text;
        table.flags[row.id] = row.flag;
    }
}

const char* helpTextFor(const HelpTextTable& table, int32_t id) {
    // The cast folds two range checks into one: -1 becomes 4,294,967,295 and fails the same
    // comparison as an id of 12,000.
    const auto index = static_cast<uint32_t>(id);
    return index < HelpTextTable::kIds ? table.texts[index] : kEmpty;
}

// Callers that send help should ask here and not judge by the text alone: PARAM_WebserverEnable
// has a text, which helpTextFor returns, but its flag is 0 and the answer here is false.
bool offersHelp(const HelpTextTable& table, int32_t id) {
    const auto index = static_cast<uint32_t>(id);
    // The range test has to come first, because it keeps flags[index] inside the array for a
    // negative or too large id. The text is looked up only for ids that passed it and have their
    // flag set.
    return index < HelpTextTable::kIds && table.flags[index] != 0 && helpTextFor(table, id)[0] != '\0';
}

const HelpTextTable& decoderHelpTexts() {
    // Static because of its size: 12,000 pointers and 12,000 flags come to 108,000 bytes with
    // 8-byte pointers, a lot for a thread's stack.
    static HelpTextTable table;
    static std::once_flag filled;
    // Threads that arrive during the first call wait until the table is full, so none sees it half
    // filled. Nothing writes to it afterwards, which is why readers take no lock. The lambda needs
    // no capture, as table is static.
    std::call_once(filled, [] { initHelpTexts(table); });
    return table;
}

}  // namespace web
