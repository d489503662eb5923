#pragma once

#include <string>
#include <string_view>

namespace http {

// The files of the process's working folder that the "/html/" route serves (the classic frames' own
// pages). The folder is the service's own; what lies beside or above it is never reached.

// Whether a name below the folder may be asked for at all: relative, without a backslash, NUL or ":",
// and without a component that begins with "." (hidden files and folders of every tool, "." and "..").
bool isServableFolderName(std::string_view name);

// The outcome of opening a file of the folder: an open descriptor, or why there is none.
struct FolderFile {
    enum Status { kOpen, kMissing, kOutside };
    Status status = kMissing;
    // Owned by the caller when the status is kOpen; -1 otherwise.
    int fd = -1;
};

// Opens name (relative to the working folder) for reading when it is a regular file that lies inside the
// folder once every symbolic link on its way is resolved. The check looks at the file actually opened, so
// a link changed between the check and the read cannot lead elsewhere. kMissing: no such regular file;
// kOutside: it exists but lies outside the folder (or the folder cannot be told).
FolderFile openInsideWorkingFolder(const std::string& name);

// Opens path for reading when it is a regular file; -1 otherwise. A FIFO or device never blocks the open.
int openRegularFile(const std::string& path);

}  // namespace http
