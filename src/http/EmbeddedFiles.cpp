/*
 * Finds built-in files by a linear scan for the exact name and hands the classic ones to the
 * response writer.
 */
#include "http/EmbeddedFiles.h"

#include "http/ResponseWriter.h"

namespace http {

const EmbeddedFile* EmbeddedFileTable::find(std::string_view name) const {
    for (const EmbeddedFile& file : files) {
        if (name == file.name) {
            // Points into the table's own entries, so the caller must not free it.
            return &file;
        }
    }
    return nullptr;
}

void serveClassicFile(ResponseWriter& out, std::string_view name) {
    const EmbeddedFileTable& table = classicFileTable();
    if (const EmbeddedFile* file = table.find(name)) {
        const std::string_view bytes = table.bytes(*file);
        out.sendBytes(bytes.data(), bytes.size());
    }
}

}  // namespace http
