#pragma once

#include <cstddef>

// Where the program keeps its files: the settings file in the user's home folder (or wherever the
// machine-wide file redirects it with a "UserPath=" line), the folder of the settings file, where the
// marker files go, and the log folder beside the settings file. Filled once; every text is cut to its
// field.
struct SettingsPaths {
    static constexpr size_t kPathSize = 512;
    static constexpr size_t kFolderSize = 256;
    static constexpr size_t kModuleSize = 261;
    static constexpr const char* kDefaultBaseName = "Sonmarix_Decoder";

    SettingsPaths() = default;
    // baseName may point into moduleName, so a copy points into its own moduleName.
    SettingsPaths(const SettingsPaths& other);
    SettingsPaths& operator=(const SettingsPaths& other);

    // Fills every field from $HOME, the machine-wide file under /etc and the executable's path.
    void init();

    // The same from given inputs; a null home or module path stands for one that cannot be read.
    void initFrom(const char* home, const char* commonFolder, const char* executablePath);

    // Appends ".ini", cut so that the path keeps within 511 characters.
    static void appendInstanceSuffix(char (&path)[kPathSize]);

    char settingsFile[kPathSize] = {};
    char machineWideFile[kPathSize] = {};
    char logFolder[kPathSize] = {};
    char settingsFolder[kFolderSize] = {};
    char commonDataFolder[kFolderSize] = {};
    char modulePath[kModuleSize] = {};
    char moduleName[kModuleSize] = {};
    const char* baseName = kDefaultBaseName;
};
