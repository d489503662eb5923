#include "log/SettingsPaths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
constexpr size_t kRedirectReadLimit = 520;
constexpr char kRedirectKey[] = "UserPath=";
constexpr size_t kRedirectKeyLength = sizeof(kRedirectKey) - 1;
constexpr size_t kRedirectMinimumLength = 11;

void copyCut(char* destination, size_t size, const char* source) {
    size_t n = 0;
    while (n + 1 < size && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
}

void appendCut(char* destination, size_t size, const char* source) {
    const size_t start = std::strlen(destination);
    if (start + 1 < size) {
        copyCut(destination + start, size - start, source);
    }
}

// A folder that does not fit its field is left empty rather than cut: a cut folder names some other
// folder, and the marker files must not land there.
void copyFolder(char* destination, size_t size, const char* source, size_t length) {
    if (length + 1 > size) {
        destination[0] = '\0';
        return;
    }
    std::memcpy(destination, source, length);
    destination[length] = '\0';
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

void SettingsPaths::appendInstanceSuffix(char (&path)[kPathSize]) { appendCut(path, kPathSize, ".ini"); }

void SettingsPaths::initFrom(const char* home, const char* commonFolder, const char* executablePath) {
    *this = SettingsPaths();
    if (commonFolder == nullptr) {
        commonFolder = "";
    }

    // An empty HOME counts as unset: the paths stay relative instead of landing at the root.
    if (home != nullptr && home[0] != '\0') {
        copyCut(settingsFile, kPathSize, home);
        copyCut(logFolder, kPathSize, home);
        copyFolder(settingsFolder, kFolderSize, home, std::strlen(home));
        appendCut(settingsFile, kPathSize, "/");
        copyCut(machineWideFile, kPathSize, commonFolder);
        copyCut(commonDataFolder, kFolderSize, commonFolder);
        appendCut(machineWideFile, kPathSize, "/");
    }

    const bool moduleRead = executablePath != nullptr;
    if (moduleRead) {
        copyCut(modulePath, kModuleSize, executablePath);
        copyCut(moduleName, kModuleSize, executablePath);
    }

    baseName = kDefaultBaseName;
    if (moduleRead && std::strlen(executablePath) < kModuleLimit) {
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

    appendCut(settingsFile, kPathSize, baseName);
    appendInstanceSuffix(settingsFile);
    appendCut(machineWideFile, kPathSize, baseName);
    appendInstanceSuffix(machineWideFile);

    if (FILE* file = std::fopen(machineWideFile, "rb")) {
        char text[kRedirectReadLimit + 1] = {};
        size_t n = std::fread(text, 1, kRedirectReadLimit, file);
        std::fclose(file);
        while (n > 0) {
            const unsigned char last = static_cast<unsigned char>(text[n - 1]);
            if (last >= 32 && last <= 127) {
                break;
            }
            --n;
        }
        text[n] = '\0';
        if (n > 0 && std::strncmp(text, kRedirectKey, kRedirectKeyLength) == 0 &&
            std::strlen(text) >= kRedirectMinimumLength) {
            const char* value = text + kRedirectKeyLength;
            if (std::strncmp(value, settingsFile, kPathSize - 1) != 0) {
                copyCut(settingsFile, kPathSize, value);
                size_t folderLength = std::strlen(value);
                for (size_t i = folderLength; i > 0; --i) {
                    if (value[i - 1] == '/' || value[i - 1] == '\\') {
                        folderLength = i - 1;
                        break;
                    }
                }
                copyFolder(settingsFolder, kFolderSize, value, folderLength);
            }
        }
    }

    copyCut(logFolder, kPathSize, settingsFile);
    const size_t length = std::strlen(logFolder);
    if (length >= 3) {
        std::memcpy(logFolder + length - 3, "log", 3);
    }
}
