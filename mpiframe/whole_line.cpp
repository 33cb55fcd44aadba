/*
 * Adds the newline before writing, then loops over partial writes; the caller is not told when an
 * error cuts the line.
 */
#include "whole_line.h"

#include <unistd.h>

#include <cerrno>

void writeWholeLine(int fd, const std::string &line) {
    std::string whole = line + "\n";
    const char *p = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
