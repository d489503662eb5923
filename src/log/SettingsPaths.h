#pragma once

#include <climits>
#include <cstddef>
#include <string>

// Where the program keeps its files: the settings file in the user's home folder (or wherever the
// machine-wide file redirects it with a "UserPath=" line), the folder of the settings file, where the
// marker files go, and the log folder beside the settings file. Filled once. A path is never cut: each
// field holds what the system allows of a path, and a settings file (with its ".NEW" and ".bak") or log
// folder that the system would not take is refused (refusal says why; the paths are then empty).
struct SettingsPaths {
    static constexpr size_t kPathSize = PATH_MAX;
    static constexpr size_t kFolderSize = PATH_MAX;
    static constexpr size_t kModuleSize = PATH_MAX;
    static constexpr const char* kDefaultBaseName = "Sonmarix_Decoder";

    SettingsPaths() = default;
    // baseName may point into moduleName, so a copy points into its own moduleName.
    SettingsPaths(const SettingsPaths& other);
    SettingsPaths& operator=(const SettingsPaths& other);

    // Fills every field from $HOME, the machine-wide file under /etc and the executable's path.
    void init();

    // The same from given inputs; a null home or module path stands for one that cannot be read.
    void initFrom(const char* home, const char* commonFolder, const char* executablePath);

    char settingsFile[kPathSize] = {};
    char machineWideFile[kPathSize] = {};
    char logFolder[kPathSize] = {};
    char settingsFolder[kFolderSize] = {};
    char commonDataFolder[kFolderSize] = {};
    char modulePath[kModuleSize] = {};
    char moduleName[kModuleSize] = {};
    const char* baseName = kDefaultBaseName;
    // Why the paths cannot be used, for the start to end with; empty when they can.
    std::string refusal;
};
