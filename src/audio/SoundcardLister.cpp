/*
 * Asks PortAudio, through PortaudioWrapper, which devices can play or record, and orders option
 * labels for display. A listing first learns whether a host API other than DirectSound and MME has
 * a device, then puts each device through a trial format check and builds entries from those that
 * pass. The wrapper's per-thread counters, read before the first request and compared later, tell
 * a device that does not exist from a request that got no answer. A listing also records how far
 * it can be trusted, so the state getters describe the latest listing only. Sorting stands apart:
 * it needs no library call and works on the label text alone.
 */
#include "audio/SoundcardLister.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "audio/PortaudioWrapper.h"
#include "log/Format.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

// These are PortAudio's own host API type numbers (PaHostApiTypeId), compared with
// PaHostApiInfo::type.
constexpr int kTypeDirectSound = 1;
constexpr int kTypeMme = 2;
constexpr int kTypeWasapi = 13;

bool isLegacy(int type) { return type == kTypeDirectSound || type == kTypeMme; }

// The 128-byte sort key of a label.
struct SortKey {
    // Zero-filled, and at most 127 bytes are copied in, so the last byte stays 0 and strstr and
    // strncmp find an end even for a longer label.
    unsigned char bytes[128] = {};

    explicit SortKey(const std::string& label) {
        std::memcpy(bytes, label.data(), std::min<size_t>(label.size(), 127));
        // 0x01 sorts before any printable character and 0xFF after all of them, because strncmp
        // compares bytes as unsigned. The digits order labels that agree up to the bracket: "Line
        // (WASAPI)" becomes "Line (0ASAPI)" and "Line (MME)" becomes "Line (2ME)", so WASAPI comes
        // first.
        mark("Microsoft", 0, 0x01, 0);
        mark("()", 1, 0xFF, 0);
        mark("(WASAPI", 1, '0', 1);
        mark("(Kernel Streaming", 1, '1', 2);
        mark("(MME", 1, '2', 3);
        mark("(DirectSound", 1, '3', 4);
        mark("Stream (via VLC)", 0, 0xFF, 0);
    }

    // Changes byte `at` of the first occurrence of the marker; a non-zero rank goes to byte 31.
    void mark(const char* marker, size_t at, unsigned char value, unsigned char rank) {
        const char* found = std::strstr(reinterpret_cast<const char*>(bytes), marker);
        if (found == nullptr) {
            return;
        }
        bytes[static_cast<size_t>(found - reinterpret_cast<const char*>(bytes)) + at] = value;
        if (rank != 0) {
            // In a label shorter than 31 bytes this lies behind the terminator and the comparison
            // never reaches it; in a longer one it replaces the label's own character there.
            bytes[31] = rank;
        }
    }

    bool greaterThan(const SortKey& other) const {
        return std::strncmp(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(other.bytes), 127) > 0;
    }
};

}  // namespace

// A negative count, PortAudio's way of reporting an error, skips the loop and gives false, as does
// a list whose records cannot be read. Callers then leave DirectSound and MME devices in.
bool SoundcardLister::hasNonLegacyHostApiDevice() {
    const PortaudioWrapper::DeviceListUse listUse;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const int count = pa.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = pa.getDeviceInfo(i);
        if (device == nullptr) {
            continue;
        }
        const PaHostApiInfo* hostApi = pa.getHostApiInfo(device->hostApi);
        if (hostApi != nullptr && !isLegacy(hostApi->type)) {
            return true;
        }
    }
    return false;
}

// Either record may be null and is then looked up here. The exclusive flags are only ever cleared,
// never set, so the caller presets them to true.
bool SoundcardLister::isSoundcardUsable(int direction, int deviceIndex, bool* exclusiveInputOk,
                                        bool* exclusiveOutputOk, const PaDeviceInfo* deviceInfo,
                                        const PaHostApiInfo* hostApiInfo, bool skipLegacyHostApis) {
    const PortaudioWrapper::DeviceListUse listUse;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    // Information the library did not answer for says nothing of the device.
    const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
    // The counter is this thread's own, so requests of other threads that go unanswered do not
    // affect the result.
    const auto answered = [&] { return PortaudioWrapper::unansweredOnThisThread() == unansweredBefore; };
    if (deviceInfo == nullptr) {
        deviceInfo = pa.getDeviceInfo(deviceIndex);
        if (deviceInfo == nullptr) {
            if (config != nullptr && answered()) {
                config->logger().log(1, SonmarixLogger::kWarning, "Unknown audio device {:d}", deviceIndex);
            }
            return false;
        }
    }
    if (hostApiInfo == nullptr) {
        hostApiInfo = pa.getHostApiInfo(deviceInfo->hostApi);
        if (hostApiInfo == nullptr) {
            if (config != nullptr && answered()) {
                config->logger().log(1, SonmarixLogger::kWarning, "Unknown host api {} for device {}",
                                     deviceInfo->hostApi, deviceIndex);
            }
            return false;
        }
    }
    if (skipLegacyHostApis && isLegacy(hostApiInfo->type)) {
        return false;
    }
    PaStreamParameters parameters{};
    parameters.device = deviceIndex;
    parameters.channelCount = 1;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = 0.0;
    parameters.hostApiSpecificStreamInfo = nullptr;
    const bool output = direction == kOutput;
    auto check = [&] {
        // PortAudio takes null for the side that is not used; a direction other than kOutput is
        // checked as input.
        return pa.isFormatSupported(output ? nullptr : &parameters, output ? &parameters : nullptr, kCheckRate) ==
               paFormatIsSupported;
    };
    bool passed = check();
    if (!passed && hostApiInfo->type == kTypeWasapi) {
        // Exclusive mode was refused; shared mode is tried once. (No WASAPI here, kept for the flags.)
        *(output ? exclusiveOutputOk : exclusiveInputOk) = false;
        passed = check();
    }
    // A device without channels in the wanted direction is turned down even when the format check
    // passed.
    const int channels = output ? deviceInfo->maxOutputChannels : deviceInfo->maxInputChannels;
    return passed && channels != 0;
}

std::vector<SoundcardEntry> SoundcardLister::listSoundcards(int direction) {
    const PortaudioWrapper::DeviceListUse listUse;
    std::vector<SoundcardEntry> list;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    // Both counters are read before the first request, so that a failure in the device count or in
    // the legacy check is noticed too. In that case the loop below does not run and the list comes
    // back empty and marked as cut short.
    const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
    const uint64_t workerlessBefore = PortaudioWrapper::workerlessOnThisThread();
    const int count = pa.getDeviceCount();
    const bool skip = hasNonLegacyHostApiDevice();
    // A request the library did not answer ends the listing: the devices after it are not known, and a
    // device whose information was refused is not an unknown one.
    const auto answered = [&] { return PortaudioWrapper::unansweredOnThisThread() == unansweredBefore; };
    for (int i = 0; i < count && answered(); ++i) {
        const PaDeviceInfo* device = pa.getDeviceInfo(i);
        if (device == nullptr) {
            if (config != nullptr && answered()) {
                config->logger().log(1, SonmarixLogger::kWarning, "Unknown audio device {:d}", i);
            }
            continue;
        }
        const PaHostApiInfo* hostApi = pa.getHostApiInfo(device->hostApi);
        if (hostApi == nullptr) {
            if (config != nullptr && answered()) {
                config->logger().log(1, SonmarixLogger::kWarning, "Unknown host api {} for device {}", device->hostApi, i);
            }
            continue;
        }
        if (skip && isLegacy(hostApi->type)) {
            continue;
        }
        // Preset to true because the check below only clears them: a WASAPI device accepted at the
        // first try is labelled "exclusive: yes".
        bool exclusiveInput = true;
        bool exclusiveOutput = true;
        if (!isSoundcardUsable(direction, i, &exclusiveInput, &exclusiveOutput, device, hostApi, skip)) {
            continue;
        }
        SoundcardEntry entry;
        entry.id = i;
        // The name leaves out the exclusive state, which only the label carries, so a saved name
        // still matches when that state changes.
        entry.name = soundcardName(device->name, hostApi->name);
        if (hostApi->type == kTypeWasapi) {
            const bool exclusive = direction == kOutput ? exclusiveOutput : exclusiveInput;
            entry.label = fmt::format("{} ({}, exclusive: {})", device->name, hostApi->name, exclusive ? "yes" : "no");
        } else {
            entry.label = entry.name;
        }
        list.push_back(std::move(entry));
    }
    // The initialisation's own failures count even if every request of this listing was answered,
    // since the devices it missed are absent from the list. Lacking threads takes precedence: with
    // both causes present, only threadsLacking is set, so at most one of the two reasons is
    // reported.
    threadsLacking = PortaudioWrapper::workerlessOnThisThread() != workerlessBefore || pa.initialisationLackedThreads();
    clientFailed = !threadsLacking && pa.initialisationClientRefused();
    cutShort = PortaudioWrapper::unansweredOnThisThread() != unansweredBefore || threadsLacking || clientFailed;
    return list;
}

// The system's default wins if it passes the check; otherwise the lowest usable index is taken,
// and -1 means none. A default on DirectSound or MME is passed over while another host API has a
// device.
int SoundcardLister::findDefaultOutputDevice() {
    const PortaudioWrapper::DeviceListUse listUse;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const bool skip = hasNonLegacyHostApiDevice();
    // One variable serves both flags, as the exclusive state plays no part in this choice.
    bool ignored = true;
    const int device = pa.getDefaultOutputDevice();
    if (isSoundcardUsable(kOutput, device, &ignored, &ignored, nullptr, nullptr, skip)) {
        return pa.getDefaultOutputDevice();
    }
    const int count = pa.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        if (isSoundcardUsable(kOutput, i, &ignored, &ignored, nullptr, nullptr, skip)) {
            return i;
        }
    }
    return -1;
}

// PortAudioSoundcardStream compares names built here to find its device after a renumbering, so a
// change of format also stops names saved earlier from matching. A null part becomes empty: "Card"
// with no host API gives "Card ()".
std::string soundcardName(const char* device, const char* hostApi) {
    return fmt::format("{} ({})", device != nullptr ? device : "", hostApi != nullptr ? hostApi : "");
}

void sortSoundcardList(OptionEntry* entries, int count) {
    if (count <= 1) {
        return;
    }
    // Passes over neighbouring pairs repeat until one makes no exchange. Only a strictly greater
    // key is exchanged, which keeps equal entries in order and also lets the loop end. Keys are
    // rebuilt for each comparison, which suits short option lists.
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int k = 0; k + 1 < count; ++k) {
            if (SortKey(entries[k].label).greaterThan(SortKey(entries[k + 1].label))) {
                std::swap(entries[k], entries[k + 1]);
                exchanged = true;
            }
        }
    }
}
