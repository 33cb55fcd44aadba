/*
 * v_data.cpp - the voxel data: positioning within them, reading and
 * writing items in file byte order, and completing the length fields.
 */
#include <unistd.h>

#include <cerrno>

#include "v_internal.h"

int VLocateData(FILE *fp, int offset) {
    if (!fp) v_print_fatal_error("VLocateData", "The specified file pointer should not be NULL.", 0);
    int hdrlen = 0;
    int rc = VGetHeaderLength(fp, &hdrlen);
    if (rc) return rc;
    if (std::fseek(fp, hdrlen, SEEK_SET) != 0) return V_ERR_SEEK;
    if (std::fseek(fp, offset, SEEK_CUR) != 0) return V_ERR_SEEK;
    return 0;
}

static void check_data_arguments(const char *function, const void *data, int size, int items, FILE *fp,
                                 const int *count, const char *count_message) {
    if (!fp) v_print_fatal_error(function, "The specified file pointer should not be NULL.", 0);
    if (!data) v_print_fatal_error(function, "The data pointer should not be NULL.", 0);
    if (!count) v_print_fatal_error(function, count_message, 0);
    if (items <= 0) v_print_fatal_error(function, "The value of items is greater than 0.", 0);
    if (size != 1 && size != 2 && size != 4) v_print_fatal_error(function, "The value of size should be 1, 2 or 4.", 0);
}

int VReadData(void *data, int size, int items, FILE *fp, int *items_read) {
    check_data_arguments("VReadData", data, size, items, fp, items_read, "The items_read pointer should not be NULL.");
    *items_read = v_read_items(data, size, items, fp);
    return *items_read == items ? 0 : V_ERR_READ;
}

int VWriteData(const void *data, int size, int items, FILE *fp, int *items_written) {
    check_data_arguments("VWriteData", data, size, items, fp, items_written,
                         "The items_written pointer should not be NULL.");
    *items_written = v_write_items(data, size, items, fp);
    return *items_written == items ? 0 : V_ERR_WRITE;
}

int VWriteDataAt(void *data, int size, int items, FILE *fp, long long position, int *items_written) {
    check_data_arguments("VWriteDataAt", data, size, items, fp, items_written,
                         "The items_written pointer should not be NULL.");
    *items_written = 0;
    if (position < 0) {
        errno = EINVAL;
        return V_ERR_SEEK;
    }
    if (std::fflush(fp) != 0) return V_ERR_WRITE;
    /* Blocks of 1 MiB, each converted while it is in the cache: single writes
       of many megabytes were seen to crawl at times (a twentieth of the
       speed) where blocks of this size keep it. */
    const int per_block = (1 << 20) / size;
    unsigned char *p = static_cast<unsigned char *>(data);
    const int fd = fileno(fp);
    int done = 0;
    while (done < items) {
        const int n = items - done < per_block ? items - done : per_block;
        unsigned char *block = p + static_cast<size_t>(done) * size;
        if (!v_convert_to_file_order(block, size, n)) return V_ERR_WRITE;
        const size_t bytes = static_cast<size_t>(n) * size;
        const off_t at = static_cast<off_t>(position + static_cast<long long>(done) * size);
        size_t put = 0;
        while (put < bytes) {
            ssize_t r = pwrite(fd, block + put, bytes - put, at + static_cast<off_t>(put));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                *items_written = done + static_cast<int>(put / size);
                if (r < 0 && errno == ESPIPE) return V_ERR_SEEK;
                if (r == 0) errno = EIO;
                return V_ERR_WRITE;
            }
            put += static_cast<size_t>(r);
        }
        done += n;
    }
    *items_written = items;
    return 0;
}

static int put_u32(FILE *fp, uint32_t v) { return v_write_items(&v, 4, 1, fp) == 1 ? 0 : V_ERR_WRITE; }

int v_complete_lengths(FILE *fp) {
    if (std::fseek(fp, 0, SEEK_END) != 0) return V_ERR_SEEK;
    long file_size = std::ftell(fp);
    if (file_size < 0) return V_ERR_SEEK;
    int rc = VLocateData(fp, 0);
    if (rc) return rc;
    long data_start = std::ftell(fp);
    if (data_start < 0) return V_ERR_SEEK;

    /* The data group's length: the data item's 8 bytes of framing plus the data. */
    if (std::fseek(fp, data_start - 12, SEEK_SET) != 0) return V_ERR_SEEK;
    if (put_u32(fp, static_cast<uint32_t>(file_size - data_start + 8))) return V_ERR_WRITE;

    /* Length-to-end of (0000,0001). */
    if (std::fseek(fp, 20, SEEK_SET) != 0) return V_ERR_SEEK;
    if (put_u32(fp, static_cast<uint32_t>(file_size - 24))) return V_ERR_WRITE;

    /* Length-to-end of (0008,0001), after group 0x0000 of length G. */
    if (std::fseek(fp, 8, SEEK_SET) != 0) return V_ERR_SEEK;
    uint32_t g = 0;
    if (v_read_items(&g, 4, 1, fp) != 1) return V_ERR_READ;
    if (static_cast<long long>(g) + 36 > file_size) return V_ERR_FRAMING;
    if (std::fseek(fp, static_cast<long>(g) + 32, SEEK_SET) != 0) return V_ERR_SEEK;
    if (put_u32(fp, static_cast<uint32_t>(file_size - static_cast<long>(g) - 36))) return V_ERR_WRITE;

    return 0;
}

int VCloseData(FILE *fp) {
    if (!fp) v_print_fatal_error("VCloseData", "The specified file pointer should not be NULL", 0);
    int rc = v_complete_lengths(fp);
    /* A write error that only shows when the buffer goes to disk is a write
       failure too. The stream is released on every path. */
    if (rc == 0 && std::fflush(fp) != 0) rc = V_ERR_WRITE;
    if (std::fclose(fp) != 0 && rc == 0) rc = V_ERR_WRITE;
    return rc;
}
