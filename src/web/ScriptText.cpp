#include "web/ScriptText.h"

#include <cstring>

namespace web {

namespace {

// The second character of the pair that stands for c, or 0 when c is copied as it is.
char escapePartner(char c) {
    switch (c) {
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '"':
        case '\'':
        case '\\':
            return c;
        default:
            return 0;
    }
}

// The characters written for source within size.
int32_t escapeInto(const char* source, char* destination, int32_t size) {
    int32_t written = 0;
    for (const char* s = source; *s != '\0'; ++s) {
        const char partner = escapePartner(*s);
        if (partner != 0) {
            if (size - written < 2) {
                break;
            }
            destination[written] = '\\';
            destination[written + 1] = partner;
            written += 2;
        } else {
            if (size - written < 1) {
                break;
            }
            destination[written] = *s;
            ++written;
        }
    }
    return written;
}

}  // namespace

char* escapeJsString(const char* source, char* destination, int32_t size) {
    if (size <= 0 || source == nullptr) {
        destination[0] = '\0';
        return destination;
    }
    destination[escapeInto(source, destination, size)] = '\0';
    return destination;
}

void appendBounded(char* destination, const char* source, uint32_t size) {
    if (size == 0) {
        return;
    }
    size_t length = strnlen(destination, size);
    if (length >= size) {
        // No NUL where the caller promised one: keep the buffer terminated.
        destination[size - 1] = '\0';
        return;
    }
    for (const char* s = source; *s != '\0' && length + 1 < size; ++s) {
        destination[length++] = *s;
    }
    destination[length] = '\0';
}

}  // namespace web
