#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The sound-file library is not linked: it is loaded at run time, so that the decoder runs without it
// (the backup file player then reports "Libsndfile not available"). Only the few entry points the backup
// player needs are declared here, with the library's public C types.
namespace sndfile_abi {

using sf_count_t = int64_t;
struct SNDFILE;

struct SF_INFO {
    sf_count_t frames;
    int samplerate;
    int channels;
    int format;
    int sections;
    int seekable;
};

struct SF_VIRTUAL_IO {
    sf_count_t (*get_filelen)(void* user_data);
    sf_count_t (*seek)(sf_count_t offset, int whence, void* user_data);
    sf_count_t (*read)(void* ptr, sf_count_t count, void* user_data);
    sf_count_t (*write)(const void* ptr, sf_count_t count, void* user_data);
    sf_count_t (*tell)(void* user_data);
};

inline constexpr int SFM_READ = 0x10;

}  // namespace sndfile_abi

// The six entry points of the sound-file library that the backup player uses.
class LibsndFileLoader {
public:
    virtual ~LibsndFileLoader() = default;
    virtual sndfile_abi::SNDFILE* open(const char* path, int mode, sndfile_abi::SF_INFO* info) = 0;
    virtual sndfile_abi::SNDFILE* openVirtual(sndfile_abi::SF_VIRTUAL_IO* io, int mode, sndfile_abi::SF_INFO* info,
                                              void* userData) = 0;
    virtual int close(sndfile_abi::SNDFILE* handle) = 0;
    virtual const char* errorText(sndfile_abi::SNDFILE* handle) = 0;
    virtual sndfile_abi::sf_count_t seek(sndfile_abi::SNDFILE* handle, sndfile_abi::sf_count_t frames, int whence) = 0;
    virtual sndfile_abi::sf_count_t readFrames(sndfile_abi::SNDFILE* handle, float* buffer,
                                               sndfile_abi::sf_count_t frames) = 0;
    virtual bool isAvailable() = 0;
};

// Loads the library on first use (every call until a load succeeds tries again) and resolves the entry
// points by name; available when all but sf_open were found. Frees the library when destroyed.
class LibsndFileLoaderImplementation final : public LibsndFileLoader {
public:
    static constexpr const char* kDefaultLibrary = "libsndfile.so.1";

    explicit LibsndFileLoaderImplementation(std::string libraryName = kDefaultLibrary);
    ~LibsndFileLoaderImplementation() override;
    LibsndFileLoaderImplementation(const LibsndFileLoaderImplementation&) = delete;
    LibsndFileLoaderImplementation& operator=(const LibsndFileLoaderImplementation&) = delete;

    sndfile_abi::SNDFILE* open(const char* path, int mode, sndfile_abi::SF_INFO* info) override;
    sndfile_abi::SNDFILE* openVirtual(sndfile_abi::SF_VIRTUAL_IO* io, int mode, sndfile_abi::SF_INFO* info,
                                      void* userData) override;
    int close(sndfile_abi::SNDFILE* handle) override;
    const char* errorText(sndfile_abi::SNDFILE* handle) override;
    sndfile_abi::sf_count_t seek(sndfile_abi::SNDFILE* handle, sndfile_abi::sf_count_t frames, int whence) override;
    sndfile_abi::sf_count_t readFrames(sndfile_abi::SNDFILE* handle, float* buffer,
                                       sndfile_abi::sf_count_t frames) override;
    bool isAvailable() override { return available; }

    // How many times loading was tried (tests).
    int loadAttempts() const { return attempts; }

private:
    void ensureLoaded();

    std::string libraryName;
    bool available = false;
    void* module = nullptr;
    int attempts = 0;
    sndfile_abi::SNDFILE* (*sfOpen)(const char*, int, sndfile_abi::SF_INFO*) = nullptr;
    sndfile_abi::SNDFILE* (*sfOpenVirtual)(sndfile_abi::SF_VIRTUAL_IO*, int, sndfile_abi::SF_INFO*, void*) = nullptr;
    int (*sfClose)(sndfile_abi::SNDFILE*) = nullptr;
    const char* (*sfStrerror)(sndfile_abi::SNDFILE*) = nullptr;
    sndfile_abi::sf_count_t (*sfSeek)(sndfile_abi::SNDFILE*, sndfile_abi::sf_count_t, int) = nullptr;
    sndfile_abi::sf_count_t (*sfReadfFloat)(sndfile_abi::SNDFILE*, float*, sndfile_abi::sf_count_t) = nullptr;
};

// One sound file read through the library's virtual I/O over a C stream of our own (64-bit positions).
// Used by one thread at a time.
class SoundFile {
public:
    explicit SoundFile(std::string libraryName = LibsndFileLoaderImplementation::kDefaultLibrary);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    // Opens path for reading; false on failure (errorText() says why). An open file is closed first.
    bool open(const std::string& path);
    // Closes what is open; false when the library's close failed (the handle and stream are gone anyway).
    bool close();
    bool isOpen() const { return handle != nullptr; }

    // Frames read (0 at the end), or negative on failure.
    int64_t readFrames(float* buffer, int64_t frames);
    // Moves to frame from the start; false on failure.
    bool seekFrame(int64_t frame);

    // The system's message for a failed stream open, "Libsndfile not available", or the library's text.
    std::string errorText();

    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t systemError = 0;

private:
    std::FILE* stream = nullptr;
    sndfile_abi::SNDFILE* handle = nullptr;
    LibsndFileLoaderImplementation loader;
    sndfile_abi::SF_VIRTUAL_IO virtualIo{};
};
