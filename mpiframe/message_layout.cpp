/*
 * Copies text to and from fixed-size message fields, keeping it terminated, and raises the error
 * for accesses out of bounds.
 */
#include "message_layout.h"

#include <stdexcept>
#include <string>

void throwMessageFieldError(size_t offset, size_t bytes, size_t length) {
    throw std::out_of_range("message field of " + std::to_string(bytes) + " bytes at offset " +
                            std::to_string(offset) + " runs past the message's " + std::to_string(length) +
                            " bytes");
}

void MessageWriter::putText(size_t offset, size_t field, const char *text) {
    // Checks the whole field first and supplies the terminator: "abcdef" in a field of 4 becomes
    // "abc" and a zero.
    zero(offset, field);
    if (field == 0) return;
    size_t n = 0;
    while (n < field - 1 && text[n] != '\0') ++n;
    std::memcpy(start + offset, text, n);
}

void MessageReader::getText(size_t offset, size_t field, char *dst) const {
    // No room for a terminator: dst stays untouched, but the offset is still checked.
    if (field == 0) {
        checkMessageField(offset, 0, size);
        return;
    }
    getBytes(offset, dst, field - 1);
    dst[field - 1] = '\0';
}
