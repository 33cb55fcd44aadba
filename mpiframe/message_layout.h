// message_layout.h - the fields of a message at fixed byte offsets, written
// and read in the machine's byte order, every access checked against the
// message's length. Plain bytes: no MPI is needed to pack or unpack.
//
// A message's layout (which field at which offset) is documented beside the
// pack and unpack functions of its tool; these classes only place the bytes.
// An access that runs past the end of the message is a fault of the layout,
// not of the data, and throws std::out_of_range naming the offset.
#ifndef MPIFRAME_MESSAGE_LAYOUT_H
#define MPIFRAME_MESSAGE_LAYOUT_H

#include <cstddef>
#include <cstring>
#include <type_traits>

// Throws std::out_of_range naming the field and the message's length.
[[noreturn]] void throwMessageFieldError(size_t offset, size_t bytes, size_t length);

// Throws std::out_of_range unless [offset, offset + bytes) lies within
// length bytes.
inline void checkMessageField(size_t offset, size_t bytes, size_t length) {
    if (offset > length || bytes > length - offset) throwMessageFieldError(offset, bytes, length);
}

// Writes fields into a message of `length` bytes at `bytes` (not owned).
class MessageWriter {
public:
    MessageWriter(unsigned char *bytes, size_t length) : start(bytes), size(length) {}

    // Writes the bytes of value at offset.
    template <typename T>
    void put(size_t offset, T value) {
        static_assert(std::is_trivially_copyable<T>::value, "a message field is plain bytes");
        putBytes(offset, &value, sizeof value);
    }
    // Copies n bytes from src to offset.
    void putBytes(size_t offset, const void *src, size_t n) {
        checkMessageField(offset, n, size);
        if (n > 0) std::memcpy(start + offset, src, n);
    }
    // Writes text into a field of `field` bytes at offset: cut to field - 1
    // characters, the rest of the field zero, so that it always ends within.
    void putText(size_t offset, size_t field, const char *text);
    // Sets n bytes at offset to zero.
    void zero(size_t offset, size_t n) {
        checkMessageField(offset, n, size);
        if (n > 0) std::memset(start + offset, 0, n);
    }

    unsigned char *data() const { return start; }
    size_t length() const { return size; }

private:
    unsigned char *start;
    size_t size;
};

// Reads fields from a message of `length` bytes at `bytes` (not owned).
class MessageReader {
public:
    MessageReader(const unsigned char *bytes, size_t length) : start(bytes), size(length) {}

    // The value whose bytes start at offset.
    template <typename T>
    T get(size_t offset) const {
        static_assert(std::is_trivially_copyable<T>::value, "a message field is plain bytes");
        T value;
        getBytes(offset, &value, sizeof value);
        return value;
    }
    // Copies n bytes at offset to dst.
    void getBytes(size_t offset, void *dst, size_t n) const {
        checkMessageField(offset, n, size);
        if (n > 0) std::memcpy(dst, start + offset, n);
    }
    // Copies a text field of `field` bytes at offset into dst (field bytes),
    // ending it within the field whatever the message holds.
    void getText(size_t offset, size_t field, char *dst) const;
    // True when n bytes at offset lie within the message.
    bool holds(size_t offset, size_t n) const { return offset <= size && n <= size - offset; }

    const unsigned char *data() const { return start; }
    size_t length() const { return size; }

private:
    const unsigned char *start;
    size_t size;
};

#endif
