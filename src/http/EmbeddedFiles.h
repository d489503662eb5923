#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace http {

class ResponseWriter;

// One file compiled into the program: its name as the browser asks for it after the route prefix
// ("/" between folders, no leading "/"), and where its bytes lie in the table's data block.
struct EmbeddedFile {
    const char* name;
    uint32_t offset;
    uint32_t length;
};

// A fixed table of built-in files and its read-only data block, which holds the files back to back in
// table order. Tables never change, so any thread may read them at any time.
struct EmbeddedFileTable {
    std::span<const EmbeddedFile> files;
    const uint8_t* data;

    // The first entry whose whole name equals `name` (case-sensitive), or null.
    const EmbeddedFile* find(std::string_view name) const;
    std::string_view bytes(const EmbeddedFile& file) const {
        return {reinterpret_cast<const char*>(data) + file.offset, file.length};
    }
};

// The single-page GUI (routes "/" and "/modern/") and the classic frames GUI ("/image/", "/files/"). Both
// are generated at build time from src/web/files and the npm packages of src/web.
const EmbeddedFileTable& modernFileTable();
const EmbeddedFileTable& classicFileTable();

// Sends the bytes of the classic file of that name and nothing else: the caller has sent the head. A
// name the table does not hold sends nothing.
void serveClassicFile(ResponseWriter& out, std::string_view name);

}  // namespace http
