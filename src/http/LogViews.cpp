/*
 * Renders the log folder as HTML: one function lists the matching files as links, another streams
 * one file line by line in the colours that logLineStyle picks. Both send their pieces through the
 * ResponseWriter as they go, so a file that cannot be opened is reported in the page text, and a
 * folder that cannot be opened gives an empty list.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"

namespace http {

namespace {

constexpr size_t kPathLimit = 260;
constexpr size_t kLineLimit = 256;

// The result is at most 260 characters, slash included, and a longer name is cut without notice: a
// folder of 255 leaves room for 4 characters of the name. A folder that fills the limit gets
// neither slash nor name.
std::string joinPath(const std::string& folder, std::string_view name) {
    std::string path = folder.substr(0, kPathLimit);
    if (path.size() < kPathLimit) {
        path += '/';
    }
    path.append(name.substr(0, kPathLimit - std::min(path.size(), kPathLimit)));
    return path;
}

}  // namespace

LogLineStyle logLineStyle(std::string_view line) {
    // Reading past the end gives NUL, which matches none of the letters, so short lines need no
    // length checks.
    const auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
    if (at(0) == '-' && at(1) == '-') {
        return {"#000000", true};
    }
    const char* colour = "#0000FF";
    switch (at(23)) {
        case 'c': colour = "#FF0000"; break;
        case 'd': colour = "#A0A0A0"; break;
        case 'i': colour = "#009F00"; break;
        case 't': colour = "#808080"; break;
        case 'w': colour = "#DF6F00"; break;
        default: break;
    }
    // A match here overrides the colour chosen at index 23, and the first match wins: 'c' at 24
    // beats 'w' at 25.
    if (at(24) == 'c') {
        colour = "#FF0000";
    } else if (at(25) == 'w') {
        colour = "#DF6F00";
    } else if (at(27) == 'd') {
        colour = "#A0A0A0";
    } else if (at(27) == 't') {
        colour = "#808080";
    } else if (at(28) == 'i') {
        colour = "#009F00";
    }
    return {colour, false};
}

void writeLogFileList(ResponseWriter& out, const std::string& folder) {
    out.sendText("Sonmarix log files:<BR/>\n<BR/>\n");
    std::vector<std::string> names;
    // The folder is listed whole, however long its path; each entry is looked at inside the open folder.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            struct stat st {};
            // Flag 0 follows symbolic links: a link to a directory is left out, and so is one
            // whose target is missing.
            if (name.rfind("sonmarix", 0) == 0 && ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 &&
                !S_ISDIR(st.st_mode)) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::string n = htmlEscape(*it);
        out.sendText("<a href=\"" + n + "\">" + n + "</a><BR/>\n");
    }
    out.sendText("<BR/>\nEnd of list.<BR/>");
}

void writeLogFileView(ResponseWriter& out, const std::string& folder, std::string_view name,
                      const std::atomic<bool>& stop) {
    out.sendText("Log file <b>" + htmlEscape(name) + "</b><BR/>\n<BR/><tt>\n");
    const std::string path = joinPath(folder, name);
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        // The name only: where the log folder lies is none of the browser's business.
        out.sendText("<font color=#FF0000><b>File not found</b></font> - " + htmlEscape(name) + "<BR/>\n");
        return;
    }
    std::string line;
    long sent = 0;
    const auto show = [&] {
        const LogLineStyle style = logLineStyle(line);
        out.sendText(std::string("<font color=\"") + style.colour + "\">" + (style.bold ? "<b>" : "") + htmlEscape(line) +
                     (style.bold ? "</b>" : "") + "</font><BR/>\n");
        line.clear();
        if (++sent % 32 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    int c;
    while ((c = std::fgetc(file)) != EOF && !stop.load() && !out.broken()) {
        if (c == '\r' || c == '\n') {
            // An empty line is not shown, so the pair "\r\n" ends one line instead of two.
            if (!line.empty()) {
                show();
            }
            continue;
        }
        // Checked before the character is added, so 600 characters without a break become pieces
        // of 256, 256 and 88, each coloured by its own characters.
        if (line.size() == kLineLimit) {
            show();
        }
        line += static_cast<char>(c);
    }
    std::fclose(file);
    out.sendText("<BR/>\nEnd of file.<BR/>");
}

}  // namespace http
