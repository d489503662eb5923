#include "log/SettingsPaths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/Format.h"
#include "log/LogSetup.h"
#include "platform/SystemHelpers.h"

namespace {

// Executable file names (with extension) of the maker's own programs: these use the common base name
// instead of their own.
constexpr const char* kMakerFileNames[] = {
    "sonmarix-decoder",
    "sonmarix-decoder.exe",
    "Sonmarix_Decoder",
    "Sonmarix_Decoder.exe",
};

constexpr size_t kModuleLimit = SettingsPaths::kModuleSize - 1;
constexpr char kRedirectKey[] = "UserPath=";
constexpr size_t kRedirectKeyLength = sizeof(kRedirectKey) - 1;
// The key and a path as long as the system allows, and a line end.
constexpr size_t kRedirectReadLimit = kRedirectKeyLength + SettingsPaths::kPathSize + 2;
constexpr size_t kRedirectMinimumLength = 11;
// The longest suffix a save gives the settings file (".NEW", ".bak").
constexpr size_t kSaveSuffixLength = 4;

void copyInto(char* destination, const std::string& source) {
    std::memcpy(destination, source.data(), source.size());
    destination[source.size()] = '\0';
}

// The longest file name the logger puts into its folder, with the slash before it: its prefix and a
// date and time ("sonmarix_2024-05-01_03-00-00.log").
constexpr size_t kLogFileRoom =
    1 + std::char_traits<char>::length(SonmarixLogger::kLogFilePrefix) + std::char_traits<char>::length("_YYYY-MM-DD_hh-mm-ss.log");

// Why the system would not take path with extra more characters in it, nameSuffix of them at the end of its
// last part; empty when it would.
std::string unusable(const std::string& path, size_t extra, size_t nameSuffix) {
    if (path.size() + extra >= SettingsPaths::kPathSize) {
        return fmt::format("{} characters long with the {} characters the decoder adds, more than the system's {}",
                           path.size(), extra, SettingsPaths::kPathSize - 1);
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        const bool last = end == std::string::npos;
        if (last) {
            end = path.size();
        }
        const size_t length = end - start + (last ? nameSuffix : 0);
        if (length > NAME_MAX) {
            return fmt::format("its part \"{}\" is {} characters long{}, more than the system's {}",
                               path.substr(start, end - start), length,
                               last && nameSuffix > 0 ? " with the save's \".NEW\"" : "", NAME_MAX);
        }
        start = end + 1;
    }
    return {};
}

bool isListedMakerFile(const char* fileName) {
    for (const char* entry : kMakerFileNames) {
        if (std::strcmp(fileName, entry) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

SettingsPaths::SettingsPaths(const SettingsPaths& other) { *this = other; }

SettingsPaths& SettingsPaths::operator=(const SettingsPaths& other) {
    if (this == &other) {
        return *this;
    }
    refusal = other.refusal;
    std::memcpy(settingsFile, other.settingsFile, sizeof settingsFile);
    std::memcpy(machineWideFile, other.machineWideFile, sizeof machineWideFile);
    std::memcpy(logFolder, other.logFolder, sizeof logFolder);
    std::memcpy(settingsFolder, other.settingsFolder, sizeof settingsFolder);
    std::memcpy(commonDataFolder, other.commonDataFolder, sizeof commonDataFolder);
    std::memcpy(modulePath, other.modulePath, sizeof modulePath);
    std::memcpy(moduleName, other.moduleName, sizeof moduleName);
    if (other.baseName >= other.moduleName && other.baseName < other.moduleName + kModuleSize) {
        baseName = moduleName + (other.baseName - other.moduleName);
    } else {
        baseName = other.baseName;
    }
    return *this;
}

void SettingsPaths::init() {
    const std::string executable = platform::modulePath();
    initFrom(std::getenv("HOME"), "/etc", executable.empty() ? nullptr : executable.c_str());
}

void SettingsPaths::initFrom(const char* home, const char* commonFolder, const char* executablePath) {
    *this = SettingsPaths();
    if (commonFolder == nullptr) {
        commonFolder = "";
    }

    // An empty HOME counts as unset: the paths stay relative instead of landing at the root.
    const bool haveHome = home != nullptr && home[0] != '\0';
    std::string file;
    std::string folder;
    std::string machineWide;
    const char* fileFrom = "HOME";
    if (haveHome) {
        file = std::string(home) + "/";
        folder = home;
        machineWide = std::string(commonFolder) + "/";
        if (std::strlen(commonFolder) < kFolderSize) {
            copyInto(commonDataFolder, commonFolder);
        }
    }

    // A module path the system gives is within its bound; one that is not counts as unreadable.
    const bool moduleRead = executablePath != nullptr && std::strlen(executablePath) < kModuleLimit;
    if (moduleRead) {
        copyInto(modulePath, executablePath);
        copyInto(moduleName, executablePath);
    }

    baseName = kDefaultBaseName;
    if (moduleRead) {
        size_t nameStart = 0;
        size_t lastDot = 0;
        bool haveDot = false;
        for (size_t i = 0; moduleName[i] != '\0'; ++i) {
            const char c = moduleName[i];
            if (c == '/' || c == ':' || c == '\\') {
                nameStart = i + 1;
            } else if (c == '.') {
                lastDot = i;
                haveDot = true;
            }
        }
        // Only a "." inside the file name starts an extension; one in a folder name does not.
        if (haveDot && lastDot > 0 && lastDot >= nameStart) {
            const bool listed = isListedMakerFile(moduleName + nameStart);
            moduleName[lastDot] = '\0';
            if (!listed && moduleName[nameStart] != '\0') {
                baseName = moduleName + nameStart;
            }
        }
    }

    file += std::string(baseName) + ".ini";
    machineWide += std::string(baseName) + ".ini";
    if (machineWide.size() < kPathSize) {
        copyInto(machineWideFile, machineWide);
    }

    if (FILE* redirect = machineWideFile[0] != '\0' ? std::fopen(machineWideFile, "rb") : nullptr) {
        std::string text(kRedirectReadLimit + 1, '\0');
        size_t n = std::fread(text.data(), 1, text.size(), redirect);
        std::fclose(redirect);
        if (n > kRedirectReadLimit) {
            refusal = fmt::format("the settings file named in {} is longer than the system allows ({} characters)",
                                  machineWide, kPathSize - 1);
            return;
        }
        while (n > 0) {
            const unsigned char last = static_cast<unsigned char>(text[n - 1]);
            if (last >= 32 && last <= 127) {
                break;
            }
            --n;
        }
        text.resize(std::strlen(text.c_str()) < n ? std::strlen(text.c_str()) : n);
        if (text.compare(0, kRedirectKeyLength, kRedirectKey) == 0 && text.size() >= kRedirectMinimumLength) {
            const std::string value = text.substr(kRedirectKeyLength);
            if (value != file) {
                file = value;
                fileFrom = "the machine-wide settings file";
                size_t folderLength = value.size();
                for (size_t i = folderLength; i > 0; --i) {
                    if (value[i - 1] == '/' || value[i - 1] == '\\') {
                        folderLength = i - 1;
                        break;
                    }
                }
                folder = value.substr(0, folderLength);
            }
        }
    }

    std::string log = file;
    if (log.size() >= 3) {
        log.replace(log.size() - 3, 3, "log");
    }
    // The save writes the file's ".NEW" and ".bak" beside it; the log folder holds files of its own.
    if (const std::string why = unusable(file, kSaveSuffixLength, kSaveSuffixLength); !why.empty()) {
        refusal = fmt::format("the settings file's path from {} cannot be used: {}: {}", fileFrom, why, file);
        return;
    }
    // A settings file that is a link is replaced where it leads: the file it names gets the ".NEW" and
    // ".bak" beside it.
    if (const std::string linked = platform::linkedFile(file); linked != file) {
        if (const std::string why = unusable(linked, kSaveSuffixLength, kSaveSuffixLength); !why.empty()) {
            refusal = fmt::format("the settings file {} from {} is a link to a file that cannot be used: {}: {}", file,
                                  fileFrom, why, linked);
            return;
        }
    }
    if (const std::string why = unusable(log, kLogFileRoom, 0); !why.empty()) {
        refusal = fmt::format("the log folder's path from {} cannot be used: {}: {}", fileFrom, why, log);
        return;
    }
    copyInto(settingsFile, file);
    copyInto(logFolder, log);
    // A folder that does not fit its field is left empty rather than cut: the marker files then go nowhere.
    if (folder.size() < kFolderSize) {
        copyInto(settingsFolder, folder);
    }
}
