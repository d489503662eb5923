/*
 * Reads audio files through libsndfile, which is loaded at run time. SoundFile opens the file with
 * stdio and hands the stream to the library through the callbacks below; its calls pass through
 * the loader, which loads the library on first use and answers with a fallback value when it is
 * unavailable. SoundFile owns both the stream and the library handle, and the handle must go first
 * because it works on the stream.
 */
#include "playout/SoundFile.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

#include "platform/SystemHelpers.h"

using namespace sndfile_abi;

namespace {

// The function type is deduced from the target pointer. A symbol the library lacks leaves the
// target null, which ensureLoaded checks afterwards.
template <typename F>
void resolve(void* module, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(module, name));
}

sf_count_t streamLength(void* user) {
    auto* f = static_cast<std::FILE*>(user);
    if (f == nullptr) {
        return 0;
    }
    // The position is saved and restored, so asking for the length does not disturb the library's
    // next read.
    const off_t here = ftello(f);
    if (fseeko(f, 0, SEEK_END) != 0) {
        return 0;
    }
    const off_t length = ftello(f);
    fseeko(f, here, SEEK_SET);
    return length;
}

sf_count_t streamSeek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<std::FILE*>(user);
    if (f == nullptr || fseeko(f, static_cast<off_t>(offset), whence) != 0) {
        return -1;
    }
    // The library expects the new absolute position, whereas fseeko only reports success.
    return ftello(f);
}

sf_count_t streamRead(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<std::FILE*>(user);
    // With an element size of 1 the result is a byte count, which falls short at the end of the
    // file.
    return f == nullptr ? 0 : static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<size_t>(count), f));
}

sf_count_t streamWrite(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<std::FILE*>(user);
    return f == nullptr ? 0 : static_cast<sf_count_t>(std::fwrite(ptr, 1, static_cast<size_t>(count), f));
}

sf_count_t streamTell(void* user) {
    auto* f = static_cast<std::FILE*>(user);
    return f == nullptr ? 0 : ftello(f);
}

}  // namespace

// --- LibsndFileLoaderImplementation ------------------------------------------------------------------

LibsndFileLoaderImplementation::LibsndFileLoaderImplementation(std::string libraryName)
    : libraryName(std::move(libraryName)) {}

// Unloading invalidates every resolved function pointer. SoundFile closes its handle in its
// destructor body, before this member is destroyed.
LibsndFileLoaderImplementation::~LibsndFileLoaderImplementation() {
    if (module != nullptr) {
        dlclose(module);
    }
}

// A failed load leaves module null, so each later call tries again and counts another attempt.
// Once the library is loaded nothing is repeated, even if a required symbol was missing.
void LibsndFileLoaderImplementation::ensureLoaded() {
    if (module != nullptr) {
        return;
    }
    ++attempts;
    module = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        available = false;
        return;
    }
    resolve(module, "sf_open", sfOpen);
    resolve(module, "sf_open_virtual", sfOpenVirtual);
    resolve(module, "sf_close", sfClose);
    resolve(module, "sf_strerror", sfStrerror);
    resolve(module, "sf_seek", sfSeek);
    resolve(module, "sf_readf_float", sfReadfFloat);
    // sf_open is not required here: only open uses it and checks the pointer itself.
    available = sfOpenVirtual != nullptr && sfClose != nullptr && sfStrerror != nullptr && sfSeek != nullptr &&
                sfReadfFloat != nullptr;
}

SNDFILE* LibsndFileLoaderImplementation::open(const char* path, int mode, SF_INFO* info) {
    ensureLoaded();
    return available && sfOpen != nullptr ? sfOpen(path, mode, info) : nullptr;
}

SNDFILE* LibsndFileLoaderImplementation::openVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) {
    ensureLoaded();
    return available ? sfOpenVirtual(io, mode, info, userData) : nullptr;
}

int LibsndFileLoaderImplementation::close(SNDFILE* handle) {
    ensureLoaded();
    // Without the library there is nothing to close, and 0 is what SoundFile::close takes as
    // success.
    return available ? sfClose(handle) : 0;
}

const char* LibsndFileLoaderImplementation::errorText(SNDFILE* handle) {
    ensureLoaded();
    return available ? sfStrerror(handle) : "Libsndfile not available";
}

sf_count_t LibsndFileLoaderImplementation::seek(SNDFILE* handle, sf_count_t frames, int whence) {
    ensureLoaded();
    return available ? sfSeek(handle, frames, whence) : -1;
}

sf_count_t LibsndFileLoaderImplementation::readFrames(SNDFILE* handle, float* buffer, sf_count_t frames) {
    ensureLoaded();
    return available ? sfReadfFloat(handle, buffer, frames) : 0;
}

// --- SoundFile -----------------------------------------------------------------------------------------

SoundFile::SoundFile(std::string libraryName) : loader(std::move(libraryName)) {
    virtualIo.get_filelen = &streamLength;
    virtualIo.seek = &streamSeek;
    virtualIo.read = &streamRead;
    virtualIo.write = &streamWrite;
    virtualIo.tell = &streamTell;
}

SoundFile::~SoundFile() { close(); }

// May be called repeatedly, since each part is closed only if present. The result reflects the
// library's close alone; systemError is kept for errorText.
bool SoundFile::close() {
    bool ok = true;
    if (handle != nullptr) {
        ok = loader.close(handle) == 0;
        handle = nullptr;
    }
    if (stream != nullptr) {
        std::fclose(stream);
        stream = nullptr;
    }
    channels = 0;
    sampleRate = 0;
    return ok;
}

bool SoundFile::open(const std::string& path) {
    if (stream != nullptr || handle != nullptr) {
        close();
    }
    stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        // Saved at once, because later calls may overwrite errno.
        systemError = errno;
        return false;
    }
    // Cleared so that errorText does not report an old system error for a failure in the library.
    systemError = 0;
    SF_INFO info{};
    handle = loader.openVirtual(&virtualIo, SFM_READ, &info, stream);
    // The stream stays open after this failure; the next open, close or the destructor releases
    // it.
    if (handle == nullptr) {
        return false;
    }
    channels = info.channels;
    sampleRate = info.samplerate;
    return true;
}

// Returns -1 when no file is open, as distinct from 0 at the end. The buffer must hold frames
// times channels values: 1024 stereo frames need 2048 floats.
int64_t SoundFile::readFrames(float* buffer, int64_t frames) {
    return handle == nullptr ? -1 : loader.readFrames(handle, buffer, frames);
}

bool SoundFile::seekFrame(int64_t frame) { return handle != nullptr && loader.seek(handle, frame, SEEK_SET) >= 0; }

// The causes are asked in the order in which open can fail: the system, the missing library, then
// the file format. After a failed open the handle is null, for which sf_strerror describes the
// last failed open.
std::string SoundFile::errorText() {
    if (systemError != 0) {
        return platform::systemErrorText(systemError);
    }
    if (!loader.isAvailable()) {
        return "Libsndfile not available";
    }
    const char* text = loader.errorText(handle);
    return text != nullptr ? text : "";
}
