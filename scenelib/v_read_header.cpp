/*
 * v_read_header.cpp - VGetHeaderLength and VReadHeader: the forward walk
 * through the header items in step with the data dictionary, the decoding
 * of each value type, and the default and discard rules of each section.
 *
 * A header is outside input: every length and count taken from it is
 * checked against the bytes left in the file or against
 * V_MAX_ARRAY_ENTRIES before it sizes a read or an allocation, and every
 * skip moves forward, so no header can make the reader overrun a buffer,
 * allocate without bound or loop for ever.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "v_internal.h"

/* ---- small input helpers ---- */

static int read_u16(FILE *fp, unsigned short *v) { return v_read_items(v, 2, 1, fp) == 1 ? 0 : V_ERR_READ; }

// Both small readers return 0 on success, so several reads can be chained with || and stop at the
// first that fails; the caller then returns V_ERR_READ itself.
static int read_u32(FILE *fp, uint32_t *v) { return v_read_items(v, 4, 1, fp) == 1 ? 0 : V_ERR_READ; }

// fseek can move beyond the end of a regular file without failing, so a 0 here does not prove that
// the skipped bytes exist. The next read shows it, or the position check in find_general_item.
static int skip_bytes(FILE *fp, uint32_t n) {
    if (n == 0) return 0;
    return std::fseek(fp, static_cast<long>(n), SEEK_CUR) == 0 ? 0 : V_ERR_SEEK;
}

// Measures by seeking to the end and back, so a walk in progress can go on from the same place.
// *size is set only when the old position has been restored.
static int file_size_of(FILE *fp, long long *size) {
    long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return V_ERR_SEEK;
    long end = std::ftell(fp);
    if (end < 0 || std::fseek(fp, here, SEEK_SET) != 0) return V_ERR_SEEK;
    *size = end;
    return 0;
}

/* A stream on a FIFO, a device, a socket or a directory: a header is read
   from a regular file only, since the walk measures the file and seeks in
   it (on /dev/zero it would otherwise never end). A stream without a
   descriptor (in memory) counts as regular. */
static bool not_a_regular_file(FILE *fp) {
    const int fd = fileno(fp);
    struct stat st;
    // If fstat itself fails the answer is false, and the caller goes on to its own seeks and
    // reads, which report their own errors.
    return fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

/* ---- opening ---- */

FILE *VOpenRead(const char *path) {
    // A null path sets errno as a failed open would, so the caller can read errno after each null
    // result.
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC closes the descriptor across exec.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode is wanted for the open alone and is cleared before stdio reads from the
    // descriptor. A failure of either fcntl or of fdopen ends in the same null fp.
    FILE *fp = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!fp) {
        // close may overwrite errno, so the cause of the failure is saved around it. Once fdopen
        // has succeeded the stream owns the descriptor, which is why it is closed here only on
        // failure.
        const int error = errno;
        close(fd);
        errno = error;
    }
    return fp;
}

/* ---- VGetHeaderLength ---- */

int VGetHeaderLength(FILE *fp, int *hdrlen) {
    if (!fp) v_print_fatal_error("VGetHeaderLength", "The specified file pointer should not be NULL.", 0);
    if (!hdrlen) v_print_fatal_error("VGetHeaderLength", "The pointer of hdrlen should not be NULL.", 0);
    *hdrlen = 0;
    // The length is counted from the start of the file, wherever the stream stood. The old
    // position is not restored.
    if (std::fseek(fp, 0, SEEK_SET) != 0) return V_ERR_SEEK;
    long long size = 0;
    if (file_size_of(fp, &size) != 0) return V_ERR_SEEK;

    // Running offset of the next group, kept in 64 bits so that adding a full 32-bit group length
    // cannot wrap before it is compared with the file size and INT_MAX.
    long long length = 0;
    for (;;) {
        unsigned short group, element;
        uint32_t item_length, value;
        // Twelve bytes are read for each group: 2 for the group, 2 for the element, 4 for the item
        // length and 4 for the value.
        if (read_u16(fp, &group) || read_u16(fp, &element) || read_u32(fp, &item_length) || read_u32(fp, &value))
            return V_ERR_READ;
        // A group has to open with element 0 holding a 4-byte value, the number of bytes that
        // follow in the group. Without it there is no way to find the next group.
        if (element != 0 || item_length != 4) return V_ERR_FRAMING;
        if (group == 0x7FE0 || group == 0x8001 || group == 0x8021) {
            // The last group adds a fixed 20 bytes, including the 12 just read, and its value is
            // not used. One group of value 100 followed by group 0x7FE0 gives 12 + 100 + 20 = 132.
            length += 20;
            if (length > INT_MAX) return V_ERR_READ;
            *hdrlen = static_cast<int>(length);
            return 0;
        }
        /* Each group moves the walk forward by at least its 12 bytes; a
           group longer than the file is a read failure. */
        length += 12 + static_cast<long long>(value);
        // Tested before the seek, which would accept an offset beyond the end. As *hdrlen is
        // stored after each accepted group, a later error leaves in it the length walked so far.
        if (length > size || length > INT_MAX) return V_ERR_READ;
        *hdrlen = static_cast<int>(length);
        if (std::fseek(fp, static_cast<long>(length), SEEK_SET) != 0) return V_ERR_SEEK;
    }
}

/* ---- locating items ---- */

static int read_pair(VReadState *rs) {
    // The pair stays in rs rather than in locals, because a pair that turns out to lie beyond one
    // dictionary entry has to be compared again with the next.
    if (read_u16(rs->fp, &rs->group) || read_u16(rs->fp, &rs->element)) return V_ERR_READ;
    return 0;
}

// A merge of two ascending lists, the file's items and the dictionary's entries; it moves forward
// only, so entries must be asked for in dictionary order. With entries 0x10, 0x20, 0x30 and file
// items 0x10, 0x30, the second call reads 0x30 and reports 0x20 absent, and the third matches the
// same 0x30 without reading. When found, the file stands at the length field, and the caller must
// consume length and value before the next call.
int v_locate_item(VReadState *rs, const VDictEntry *entry, int *found) {
    *found = 0;
    // Set when the pair in rs has been used up; clear when the last call left a pair that is still
    // to be matched.
    if (rs->read_next) {
        int rc = read_pair(rs);
        if (rc) return rc;
    }
    for (;;) {
        uint32_t length, value;
        if (rs->group < entry->group) {
            /* The group-length item of a group the dictionary does not list:
               skip the whole group. */
            if (read_u32(rs->fp, &length) || read_u32(rs->fp, &value)) return V_ERR_READ;
            int rc = skip_bytes(rs->fp, value);
            if (rc) return rc;
            rc = read_pair(rs);
            if (rc) return rc;
            continue;
        }
        if (rs->group > entry->group) break;
        // An item the dictionary does not list, inside a group it does list: its value is skipped
        // without a note.
        if (rs->element < entry->element) {
            if (read_u32(rs->fp, &length)) return V_ERR_READ;
            int rc = skip_bytes(rs->fp, length);
            if (rc) return rc;
            rc = read_pair(rs);
            if (rc) return rc;
            continue;
        }
        if (rs->element == entry->element) {
            // The pair now belongs to this entry, so the next call has to read a new one.
            rs->read_next = 1;
            *found = 1;
            return 0;
        }
        // The file is already beyond the wanted element, and with ascending items it cannot turn
        // up later.
        break;
    }
    /* Absent: compare the next entry with the same file item. */
    rs->read_next = 0;
    // Absence is no error: the result is 0 with *found 0, and the note goes into rs->status, which
    // VReadHeader returns when nothing worse happens.
    v_note_missing_item(&rs->status, entry);
    return 0;
}

/* ---- reading values ---- */

/* Locates the entry's item and reads its length. On return *len > 0 when the
   item is present (rs->present set, the file at its value, *start the value's
   offset); an absent item or one of length 0 is noted as missing. */
static int begin_value(VReadState *rs, const VDictEntry *e, uint32_t *len, long *start) {
    int found = 0;
    *len = 0;
    rs->present = 0;
    int rc = v_locate_item(rs, e, &found);
    // Callers repeat this double test as rc || !rs->present: a nonzero rc is a failure, while rc 0
    // with present clear means that there is no value to read.
    if (rc || !found) return rc;
    if (read_u32(rs->fp, len)) return V_ERR_READ;
    // An empty item leaves present at 0 but read_next at 1, whereas an absent one leaves both at
    // 0. rd_shortn and rd_floatn tell the two cases apart by this.
    if (*len == 0) {
        v_note_missing_item(&rs->status, e);
        return 0;
    }
    *start = std::ftell(rs->fp);
    if (*start < 0) return V_ERR_SEEK;
    // Compared by subtraction in 64 bits, so a huge length cannot wrap. Each later allocation or
    // read sized by len relies on this test.
    if (static_cast<long long>(*len) > rs->file_size - *start) return V_ERR_READ;
    rs->present = 1;
    return 0;
}

/* Leaves the file after the item's value, whatever part of it was used. */
static int end_value(VReadState *rs, long start, uint32_t len) {
    // The seek is absolute, from the value's start, so it does not matter how many bytes the
    // caller has consumed. Without it the next pair would be read from the middle of a value.
    return std::fseek(rs->fp, start + static_cast<long>(len), SEEK_SET) == 0 ? 0 : V_ERR_SEEK;
}

static int read_bytes(FILE *fp, void *buf, size_t n) {
    if (n == 0) return 0;
    return std::fread(buf, 1, n, fp) == n ? 0 : V_ERR_READ;
}

/* The value as a new terminated text of len bytes. */
static int read_text_block(VReadState *rs, uint32_t len, char **text) {
    // len has passed the check in begin_value, so the block is at most one byte larger than what
    // is left of the file. It is widened before the 1 is added for the terminator.
    char *t = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (!t) return V_ERR_MEMORY;
    // *text is set only on success; the caller then owns the block and has to free it or store it
    // in the header.
    if (read_bytes(rs->fp, t, len)) {
        std::free(t);
        return V_ERR_READ;
    }
    t[len] = '\0';
    *text = t;
    return 0;
}

// Fills a fixed char array. When the item is missing or empty the field is not touched and keeps
// the zeros VReadHeader put there.
static int rd_textn(VReadState *rs, const VDictEntry *e, char *field, int n, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    // Keeps room for the terminator: with n = 15 a value of 14 bytes is kept whole, while one of
    // 20 is cut to 14 and end_value passes over the other 6.
    size_t keep = len < static_cast<uint32_t>(n) ? len : static_cast<size_t>(n - 1);
    if (read_bytes(rs->fp, field, keep)) return V_ERR_READ;
    field[keep] = '\0';
    *valid = 1;
    return end_value(rs, start, len);
}

// Gives the field a new block that the header owns. The whole value is read, which leaves the file
// right behind it, so no end_value is needed.
static int rd_textp(VReadState *rs, const VDictEntry *e, char **field, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    rc = read_text_block(rs, len, field);
    if (rc) return rc;
    *valid = 1;
    return 0;
}

/* Slots: the text split at backslashes into k slots of 300 bytes. */
static int rd_slots(VReadState *rs, const VDictEntry *e, VSlot **field, long long k, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    // k is a count taken from the header. When it cannot size the slots the value is still passed
    // over, so that the walk stays in step.
    if (k <= 0 || k > V_MAX_ARRAY_ENTRIES) {
        v_note_missing_item(&rs->status, e);
        return end_value(rs, start, len);
    }
    char *text = nullptr;
    rc = read_text_block(rs, len, &text);
    if (rc) return rc;
    // calloc makes each slot an empty string, so slots for which the text has no part need no
    // further work.
    VSlot *slots = static_cast<VSlot *>(std::calloc(static_cast<size_t>(k), sizeof(VSlot)));
    if (!slots) {
        std::free(text);
        return V_ERR_MEMORY;
    }
    const char *p = text;
    const char *end = text + len;
    // The test is p <= end, not p < end, so that an empty part after a trailing backslash still
    // takes a slot. After the last part p becomes end + 1 and the loop stops; "x\y" with k = 3
    // fills two slots and leaves the third empty.
    for (long long i = 0; i < k && p <= end; ++i) {
        const char *q = p;
        while (q < end && *q != '\\') ++q;
        size_t n = static_cast<size_t>(q - p);
        // An overlong part is cut to fit its slot, while q still marks its true end, so the next
        // part starts in the right place.
        if (n > sizeof(VSlot) - 1) n = sizeof(VSlot) - 1;
        std::memcpy(slots[i], p, n);
        slots[i][n] = '\0';
        p = q + 1;
    }
    // The number of parts is not compared with k: surplus parts are dropped, spare slots stay
    // empty, and the item counts as valid. The numeric arrays are stricter and want an exact
    // count.
    std::free(text);
    *field = slots;
    *valid = 1;
    return 0;
}

static int rd_short(VReadState *rs, const VDictEntry *e, short *field, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    if (len < 2) {
        /* No whole 16-bit value: taken as absent. */
        v_note_missing_item(&rs->status, e);
        // Cleared so that callers testing rs->present apply their default here too, just as for an
        // item that is not in the file.
        rs->present = 0;
        return end_value(rs, start, len);
    }
    if (v_read_items(field, 2, 1, rs->fp) != 1) return V_ERR_READ;
    *valid = 1;
    return end_value(rs, start, len);
}

/* Reads min(stored, n) 16- or 32-bit entries of the item into dst. */
static int read_entries(VReadState *rs, void *dst, int size, long long stored, long long n) {
    long long take = stored < n ? stored : n;
    // Nothing to read is a success; this covers an item without a whole entry and a list whose
    // first entry was its only one.
    if (take <= 0) return 0;
    return v_read_items(dst, size, static_cast<int>(take), rs->fp) == static_cast<int>(take) ? 0 : V_ERR_READ;
}

// Valid only if the item holds exactly n entries. With n = 3 and a length of 4, two entries are
// read, the third becomes -1 and the item is noted as a mismatch; surplus entries are skipped.
static int rd_shortn(VReadState *rs, const VDictEntry *e, short *field, int n, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc) return rc;
    if (!rs->present) {
        if (rs->read_next)  /* found with length 0: every entry -1 */
            for (int i = 0; i < n; ++i) field[i] = -1;
        return 0;
    }
    // The division drops an odd last byte. end_value works from len, so that byte is passed over
    // as well.
    long long stored = len / 2;
    rc = read_entries(rs, field, 2, stored, n);
    if (rc) return rc;
    for (long long i = stored; i < n; ++i) field[i] = -1;
    if (stored == n)
        *valid = 1;
    else
        v_note_missing_item(&rs->status, e);
    return end_value(rs, start, len);
}

/* A 16-bit (size 2) or 32-bit (size 4) array of count c; c < 0 means every
   stored entry is expected, the count then being the first stored value + 1. */
static int rd_array(VReadState *rs, const VDictEntry *e, int size, void **field, long long c, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    // Whole entries in the item, to be compared with c at the end; a rest smaller than one entry
    // is ignored.
    long long stored = len / size;
    long long first = 0;
    int have_first = 0;
    // The list gives its own count, so the first entry must be read before the array can be
    // allocated. For 16-bit entries 3, 7, 8, 9 the first gives c = 4, which equals stored, and the
    // list is valid.
    if (c < 0) {
        if (stored >= 1) {
            if (size == 2) {
                short v;
                if (v_read_items(&v, 2, 1, rs->fp) != 1) return V_ERR_READ;
                first = v;
            } else {
                int v;
                if (v_read_items(&v, 4, 1, rs->fp) != 1) return V_ERR_READ;
                first = v;
            }
            have_first = 1;
            // Added in 64 bits, so even the largest int does not overflow. A first entry of -1 or
            // less gives c <= 0 and is refused below.
            c = first + 1;
        } else {
            c = 0;
        }
    }
    if (c <= 0 || c > V_MAX_ARRAY_ENTRIES) {
        /* A count that cannot size an array: no array, taken as a mismatch. */
        v_note_missing_item(&rs->status, e);
        return end_value(rs, start, len);
    }
    // From here on c lies between 1 and V_MAX_ARRAY_ENTRIES, whatever the header said.
    unsigned char *a = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(c) * size));
    if (!a) return V_ERR_MEMORY;
    long long done = 0;
    // The stream has already passed the first entry, so it is put back as entry 0 and the
    // remaining read starts at entry 1.
    if (have_first) {
        if (size == 2) {
            short v = static_cast<short>(first);
            std::memcpy(a, &v, 2);
        } else {
            int v = static_cast<int>(first);
            std::memcpy(a, &v, 4);
        }
        done = 1;
    }
    // a points to bytes, so the offset is scaled by size. Both counts drop by the entry already
    // taken, which keeps the read within the array and within the item.
    rc = read_entries(rs, a + done * size, size, stored - done, c - done);
    if (rc) {
        std::free(a);
        return rc;
    }
    // Entries the item did not supply become -1: with c = 5 and stored = 3 these are entries 3 and
    // 4. The bytes are copied because a has no element type.
    for (long long i = stored; i < c; ++i) {
        if (size == 2) {
            short v = -1;
            std::memcpy(a + i * 2, &v, 2);
        } else {
            int v = -1;
            std::memcpy(a + i * 4, &v, 4);
        }
    }
    *field = a;
    // The array is handed over even when the counts differ, so a non-null pointer does not imply a
    // valid item; only the flag does.
    if (stored == c)
        *valid = 1;
    else
        v_note_missing_item(&rs->status, e);
    return end_value(rs, start, len);
}

// The local void pointer gives rd_array one type for both widths. As it starts null and is always
// copied, the field is null whenever no array was made, also after an error.
static int rd_shortp(VReadState *rs, const VDictEntry *e, short **field, long long c, int *valid) {
    void *p = nullptr;
    int rc = rd_array(rs, e, 2, &p, c, valid);
    *field = static_cast<short *>(p);
    return rc;
}

static int rd_intp(VReadState *rs, const VDictEntry *e, int **field, long long c, int *valid) {
    void *p = nullptr;
    int rc = rd_array(rs, e, 4, &p, c, valid);
    *field = static_cast<int *>(p);
    return rc;
}

/* One number of a float text, parsed from at most 99 characters. */
static float parse_number(const char *p, size_t n) {
    char buf[100];
    // A longer part is cut, so its later digits are ignored rather than overrunning buf.
    if (n > sizeof buf - 1) n = sizeof buf - 1;
    std::memcpy(buf, p, n);
    buf[n] = '\0';
    float v = 0.0f;
    // Text that does not start with a number, an empty part included, counts as 0 and is no error.
    // Characters after the number are ignored.
    if (std::sscanf(buf, "%f", &v) != 1) v = 0.0f;
    return v;
}

// One more than the number of separators, with slash and backslash both counting: "1/2\3" has 3
// parts, and "1.5/" has 2.
static long long count_parts(const char *text, size_t len) {
    long long parts = 1;
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '/' || text[i] == '\\') ++parts;
    return parts;
}

/* Parses the first n parts of a float list into dst. */
static void parse_parts(const char *text, size_t len, float *dst, long long n) {
    const char *p = text;
    const char *end = text + len;
    // The bound p <= end makes this split agree with count_parts: "1.5/" gives 1.5 and then 0 for
    // the empty last part. If the two differed, some entries of dst would stay unset.
    for (long long i = 0; i < n && p <= end; ++i) {
        const char *q = p;
        while (q < end && *q != '/' && *q != '\\') ++q;
        dst[i] = parse_number(p, static_cast<size_t>(q - p));
        p = q + 1;
    }
}

// Takes the text as a single number, so "1.5/2" reads as 1.5. The item is valid once its bytes are
// read, even if they do not parse and the field becomes 0.
static int rd_float(VReadState *rs, const VDictEntry *e, float *field, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    char buf[100];
    // At most 99 bytes are read, as many as parse_number can use; end_value passes over the rest.
    size_t n = len < sizeof buf ? len : sizeof buf - 1;
    if (read_bytes(rs->fp, buf, n)) return V_ERR_READ;
    *field = parse_number(buf, n);
    *valid = 1;
    return end_value(rs, start, len);
}

static int rd_floatn(VReadState *rs, const VDictEntry *e, float *field, int n, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc) return rc;
    // As in rd_shortn, an empty item sets each entry to -1, while an absent one leaves the field
    // alone.
    if (!rs->present) {
        if (rs->read_next)  /* found with length 0 */
            for (int i = 0; i < n; ++i) field[i] = -1.0f;
        return 0;
    }
    char *text = nullptr;
    rc = read_text_block(rs, len, &text);
    if (rc) return rc;
    long long parts = count_parts(text, len);
    // With n = 2 the text "70" has one part: the entries become 70 and -1 and the item is not
    // valid. A third part would be ignored, but would make it invalid too.
    long long take = parts < n ? parts : n;
    parse_parts(text, len, field, take);
    for (long long i = take; i < n; ++i) field[i] = -1.0f;
    std::free(text);
    if (parts == n)
        *valid = 1;
    else
        v_note_missing_item(&rs->status, e);
    return 0;
}

/* A float array of count c; c < 0 takes every stored part. */
static int rd_floatp(VReadState *rs, const VDictEntry *e, float **field, long long c, int *valid) {
    uint32_t len;
    long start = 0;
    *valid = 0;
    int rc = begin_value(rs, e, &len, &start);
    if (rc || !rs->present) return rc;
    char *text = nullptr;
    rc = read_text_block(rs, len, &text);
    if (rc) return rc;
    long long parts = count_parts(text, len);
    if (c < 0) c = parts;
    // Tested after the text has been read, so the file already stands behind the value and the
    // next item can be located without a seek.
    if (c <= 0 || c > V_MAX_ARRAY_ENTRIES) {
        std::free(text);
        v_note_missing_item(&rs->status, e);
        return 0;
    }
    float *a = static_cast<float *>(std::malloc(static_cast<size_t>(c) * sizeof(float)));
    if (!a) {
        std::free(text);
        return V_ERR_MEMORY;
    }
    // A stored domain of 3 parts where 12 are expected gives 3 parsed entries, nine of -1 and a
    // clear valid flag; the array itself is kept.
    long long take = parts < c ? parts : c;
    parse_parts(text, len, a, take);
    for (long long i = take; i < c; ++i) a[i] = -1.0f;
    std::free(text);
    *field = a;
    if (parts == c)
        *valid = 1;
    else
        v_note_missing_item(&rs->status, e);
    return 0;
}

/* ---- defaults and discards ---- */

template <typename T>
static int fill_default(T **field, long long count, T value) {
    // A count that cannot size an array is not an error: *field is left as it was and the result
    // is 0, so a caller that goes on to use the array has to test the pointer.
    if (count <= 0 || count > V_MAX_ARRAY_ENTRIES) return 0;
    // The old *field is overwritten without being freed, so it must hold no array. The callers
    // keep to this by filling only when the item was not present, in which case the readers
    // allocate nothing.
    T *a = static_cast<T *>(std::malloc(static_cast<size_t>(count) * sizeof(T)));
    if (!a) return V_ERR_MEMORY;
    for (long long i = 0; i < count; ++i) a[i] = value;
    *field = a;
    return 0;
}

// free accepts null, so this may be called whether or not an array was read. Clearing the pointer
// keeps the header from referring to freed memory.
template <typename T>
static void discard(T **field) {
    std::free(*field);
    *field = nullptr;
}

/* blocks identity domains of dimension d, one after the other. */
static int fill_identity_domain(float **field, long long blocks, long long d) {
    // A block holds d zeros followed by a d by d identity matrix. For d = 3 that is 12 floats with
    // ones at 3, 7 and 11; a second block has them at 15, 19 and 23.
    long long per = d * (d + 1);
    if (d <= 0 || blocks <= 0 || per > V_MAX_ARRAY_ENTRIES || blocks * per > V_MAX_ARRAY_ENTRIES) return 0;
    int rc = fill_default(field, blocks * per, 0.0f);
    if (rc || !*field) return rc;
    for (long long b = 0; b < blocks; ++b)
        for (long long k = 0; k < d; ++k) (*field)[b * per + d + k * (d + 1)] = 1.0f;
    return 0;
}

/* Product of counts, negative when a factor is negative. */
static long long count_of(long long a, long long b = 1, long long c = 1) {
    // A negative factor gives -1 instead of a product, since two negative counts would otherwise
    // multiply to a plausible positive one.
    if (a < 0 || b < 0 || c < 0) return -1;
    long long r = a * b;
    // An oversized product becomes one more than the limit, a value the readers and fill_default
    // refuse. Testing before the second multiplication also keeps r * c small enough not to
    // overflow.
    if (r > V_MAX_ARRAY_ENTRIES) return V_MAX_ARRAY_ENTRIES + 1LL;
    r *= c;
    if (r > V_MAX_ARRAY_ENTRIES) return V_MAX_ARRAY_ENTRIES + 1LL;
    return r;
}

/* Entries expected of a list of locations: list[0], plus for dimension 4 the
   sum of the list[0] entries that follow it (entries counts the list). */
static long long location_count(const short *list, long long entries, int dimension) {
    // Without a list no locations are expected, and the reader given a count of 0 then makes no
    // array.
    if (!list || entries < 1) return 0;
    // For dimension 4 the list {2, 5, 6} gives 2 + 5 + 6 = 13, while for dimension 3 the list {40}
    // gives 40. The bound on entries keeps the loop inside the list.
    long long total = list[0];
    if (dimension == 4)
        for (long long i = 1; i <= list[0] && i < entries; ++i) total += list[i];
    return total < 0 ? -1 : total;
}

/* Above dimension 4 the list is read as one entry, while its full form (and
   the writer) has 1 + list[0] entries and more: a one-entry list that counts
   volumes is incomplete, and is not taken as valid, so that writing the
   record back cannot run past it. */
static bool one_entry_list_complete(const short *list, long long dimension) {
    // list is dereferenced only above dimension 4 and must not be null there; callers ask only
    // when the item is valid, which implies an array.
    return dimension <= 4 || list[0] <= 0;
}

// The reader call passed in has to name &ok_, the variable declared inside the macro. The flag is
// stored before the error test, so it is up to date even when the enclosing function returns
// early.
#define RD(call, flag)             \
    do {                           \
        int ok_ = 0;               \
        int rc_ = (call);          \
        (flag) = ok_ ? 1u : 0u;    \
        if (rc_) return rc_;       \
    } while (0)

// For calls that have no valid flag. It returns from the enclosing function on an error, so it
// fits only in functions that return an int result.
#define RC(call)                   \
    do {                           \
        int rc_ = (call);          \
        if (rc_) return rc_;       \
    } while (0)

/* An array item sized by a count item: without a valid count the array is
   dropped and not valid; with one, an absent item takes count copies of
   fill. */
#define RD_COUNTED(call, flag, count_valid, field, count, fill) \
    do {                                                        \
        RD(call, flag);                                         \
        if (!(count_valid)) {                                   \
            discard(field);                                     \
            (flag) = 0;                                         \
        } else if (!rs->present) {                              \
            RC(fill_default(field, count, fill));               \
        }                                                       \
    } while (0)

/* An array item that is dropped, and not valid, without a valid count. */
#define RD_DROPPED(call, flag, count_valid, field) \
    do {                                           \
        RD(call, flag);                            \
        if (!(count_valid)) {                      \
            discard(field);                        \
            (flag) = 0;                            \
        }                                          \
    } while (0)

/* ---- sections ---- */

/* How a general item's value is stored in VGeneralSection. */
enum class GeneralValue {
    Text,         /* char[size], cut to size - 1 */
    TextBlock,    /* char *, the whole value */
    Short,        /* short */
    Float,        /* float */
    FloatList,    /* float[size] */
    ShortList,    /* short[size] */
    LookupTable,  /* short *, as many entries as its descriptor's [0] */
};

/* One general item, in dictionary order. */
struct GeneralRow {
    // Selects the reader in read_general_value and must match the real type of the member at
    // field, because the address is cast without a check.
    GeneralValue value;
    size_t field;       /* offset of the value in VGeneralSection */
    int size;           /* of a Text, FloatList or ShortList */
    size_t descriptor;  /* of a LookupTable: offset of its descriptor */
    // Set through a function rather than an offset, so the table depends neither on the type of
    // the flag nor on its place in the section.
    void (*set_valid)(VGeneralSection *g, unsigned valid);
};

// Builds value and flag from one name, so the two cannot be mismatched. The lambda captures
// nothing and therefore converts to the plain function pointer of the row.
#define GENERAL_ROW(value, name, size, descriptor)                                             \
    {                                                                                          \
        GeneralValue::value, offsetof(VGeneralSection, name), size, descriptor,               \
            [](VGeneralSection *g, unsigned valid) { g->name##_valid = valid; }                \
    }
// For gray this joins gray_lookup_data, its gray_lookup_data_valid flag and the offset of
// gray_descriptor.
#define LOOKUP_ROW(colour) \
    GENERAL_ROW(LookupTable, colour##_lookup_data, 0, offsetof(VGeneralSection, colour##_descriptor))

// Row i is read with v_dictionary[i], so the order of the rows is part of the format. The
// descriptors also have to stand before the lookup tables, whose sizes are taken from descriptors
// already stored.
static const GeneralRow general_rows[] = {
    GENERAL_ROW(Text, recognition_code, 80, 0),
    GENERAL_ROW(Text, date, 15, 0),
    GENERAL_ROW(Text, time, 15, 0),
    GENERAL_ROW(Short, data_set_type, 0, 0),
    GENERAL_ROW(Text, ident_code, 10, 0),
    GENERAL_ROW(Text, ident_text_1, 80, 0),
    GENERAL_ROW(Text, ident_text_2, 80, 0),
    GENERAL_ROW(Text, ident_text_3, 80, 0),
    GENERAL_ROW(Text, ident_text_4, 80, 0),
    GENERAL_ROW(Text, ident_text_5, 80, 0),
    GENERAL_ROW(Text, file_name_1, 80, 0),
    GENERAL_ROW(Text, file_name_2, 80, 0),
    GENERAL_ROW(TextBlock, private_string_1, 0, 0),
    GENERAL_ROW(TextBlock, private_string_2, 0, 0),
    GENERAL_ROW(Text, patient_text_1, 80, 0),
    GENERAL_ROW(Text, patient_text_2, 80, 0),
    GENERAL_ROW(Float, acq_value_1, 0, 0),
    GENERAL_ROW(FloatList, kvp, 2, 0),
    GENERAL_ROW(Float, acq_value_2, 0, 0),
    GENERAL_ROW(Float, acq_value_3, 0, 0),
    GENERAL_ROW(TextBlock, acq_string, 0, 0),
    GENERAL_ROW(Float, acq_value_4, 0, 0),
    GENERAL_ROW(Text, relation_code_1, 10, 0),
    GENERAL_ROW(Text, relation_code_2, 10, 0),
    GENERAL_ROW(ShortList, gray_descriptor, 3, 0),
    GENERAL_ROW(ShortList, red_descriptor, 3, 0),
    GENERAL_ROW(ShortList, green_descriptor, 3, 0),
    GENERAL_ROW(ShortList, blue_descriptor, 3, 0),
    LOOKUP_ROW(gray),
    LOOKUP_ROW(red),
    LOOKUP_ROW(green),
    LOOKUP_ROW(blue),
};
// Catches a missing or extra row, but not two rows that have changed places.
static_assert(sizeof general_rows / sizeof general_rows[0] == V_GENERAL_ITEMS, "one row per general item");

#undef LOOKUP_ROW
#undef GENERAL_ROW

static int read_general_value(VReadState *rs, const VDictEntry *e, const GeneralRow &row, VGeneralSection *g,
                              int *valid) {
    // The offset counts bytes, so the section is addressed through char * before the result is
    // cast to the type of the row.
    char *at = reinterpret_cast<char *>(g) + row.field;
    switch (row.value) {
        case GeneralValue::Text:
            return rd_textn(rs, e, at, row.size, valid);
        case GeneralValue::TextBlock:
            return rd_textp(rs, e, reinterpret_cast<char **>(at), valid);
        case GeneralValue::Short:
            return rd_short(rs, e, reinterpret_cast<short *>(at), valid);
        case GeneralValue::Float:
            return rd_float(rs, e, reinterpret_cast<float *>(at), valid);
        case GeneralValue::FloatList:
            return rd_floatn(rs, e, reinterpret_cast<float *>(at), row.size, valid);
        case GeneralValue::ShortList:
            return rd_shortn(rs, e, reinterpret_cast<short *>(at), row.size, valid);
        case GeneralValue::LookupTable: {
            // The descriptor is used without looking at its valid flag. If it was absent its first
            // entry is 0, and if empty -1; a negative count is passed as 0, since rd_array would
            // take it as an order to read the count from the table itself.
            const short entries =
                reinterpret_cast<const short *>(reinterpret_cast<const char *>(g) + row.descriptor)[0];
            return rd_shortp(rs, e, reinterpret_cast<short **>(at), entries < 0 ? 0 : entries, valid);
        }
    }
    return 0;
}

static int read_general(VReadState *rs, VGeneralSection *g) {
    for (int i = 0; i < V_GENERAL_ITEMS; ++i) {
        int valid = 0;
        int rc = read_general_value(rs, &v_dictionary[i], general_rows[i], g, &valid);
        // Stored before rc is tested, so an item that fails to read is marked invalid as well.
        general_rows[i].set_valid(g, valid ? 1u : 0u);
        if (rc) return rc;
    }
    return 0;
}

/* Counts for the reader: never negative (a negative count reads as 0 so
   that it is never taken as "every stored entry"). */
static long long nonneg(long long c) { return c < 0 ? 0 : c; }

static int read_scene(VReadState *rs, VSceneSection *s) {
    // The entries of the section follow the general ones in the loaded dictionary, and the V_SCN_
    // indexes count from this point.
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    RD(rd_short(rs, &d[V_SCN_DIMENSION], &s->dimension, &ok_), s->dimension_valid);
    // Absent or too short, the dimension stays 0 from the clearing in VReadHeader, so counts built
    // from it are 0 as well.
    const long long D = s->dimension;
    const bool Dv = s->dimension_valid;

    // D * (D + 1) floats are expected, 12 for dimension 3. A stored domain is read even without a
    // valid dimension, which moves the walk past it.
    RD(rd_floatp(rs, &d[V_SCN_DOMAIN], &s->domain, nonneg(count_of(D, D + 1)), &ok_), s->domain_valid);
    if (!Dv) {
        discard(&s->domain);
        s->domain_valid = 0;
    } else if (!rs->present) {
        // A default fills the array but leaves domain_valid at 0. The defaults below do the same,
        // so the flags tell what the file really held.
        RC(fill_identity_domain(&s->domain, 1, D));
    }
    // No nonneg is needed here, since rd_slots refuses zero and negative counts itself; there is
    // no default text either.
    RD(rd_slots(rs, &d[V_SCN_AXIS_TEXT], &s->axis_text, D, &ok_), s->axis_text_valid);
    RD_COUNTED(rd_shortp(rs, &d[V_SCN_MEASUREMENT_UNIT], &s->measurement_unit, nonneg(D), &ok_),
               s->measurement_unit_valid, Dv, &s->measurement_unit, D, short{3});

    RD(rd_short(rs, &d[V_SCN_NUM_OF_DENSITY_VALUES], &s->num_of_density_values, &ok_),
       s->num_of_density_values_valid);
    const long long V = s->num_of_density_values;
    const bool Vv = s->num_of_density_values_valid;
    // This list has no default: when the item is absent the pointer stays null, and later code has
    // to allow for that.
    RD(rd_shortp(rs, &d[V_SCN_DENSITY_MEASUREMENT_UNIT], &s->density_measurement_unit, nonneg(V), &ok_),
       s->density_measurement_unit_valid);
    RD_COUNTED(rd_floatp(rs, &d[V_SCN_SMALLEST_DENSITY_VALUE], &s->smallest_density_value, nonneg(V), &ok_),
               s->smallest_density_value_valid, Vv, &s->smallest_density_value, V, 0.0f);
    RD_COUNTED(rd_floatp(rs, &d[V_SCN_LARGEST_DENSITY_VALUE], &s->largest_density_value, nonneg(V), &ok_),
               s->largest_density_value_valid, Vv, &s->largest_density_value, V, 32767.0f);

    RD(rd_short(rs, &d[V_SCN_NUM_OF_INTEGERS], &s->num_of_integers, &ok_), s->num_of_integers_valid);
    const long long I = s->num_of_integers;
    RD_COUNTED(rd_shortp(rs, &d[V_SCN_SIGNED_BITS], &s->signed_bits, nonneg(I), &ok_), s->signed_bits_valid,
               s->num_of_integers_valid, &s->signed_bits, I, short{0});
    RD(rd_short(rs, &d[V_SCN_NUM_OF_BITS], &s->num_of_bits, &ok_), s->num_of_bits_valid);
    // Two entries belong to each density value, so V = 1 expects 2. No sensible layout can be
    // assumed, hence an absent item leaves the pointer null.
    RD_DROPPED(rd_shortp(rs, &d[V_SCN_BIT_FIELDS], &s->bit_fields, nonneg(count_of(2, V)), &ok_), s->bit_fields_valid,
               Vv, &s->bit_fields);

    RD(rd_short(rs, &d[V_SCN_AUX_CODE_1], &s->aux_code_1, &ok_), s->aux_code_1_valid);
    // Scalars get their default in the same way: the value is set and the flag stays 0.
    if (!rs->present) s->aux_code_1 = 2;
    RD(rd_short(rs, &d[V_SCN_AUX_CODE_2], &s->aux_code_2, &ok_), s->aux_code_2_valid);
    if (!rs->present) s->aux_code_2 = 1;
    RD(rd_shortn(rs, &d[V_SCN_XYSIZE], s->xysize, 2, &ok_), s->xysize_valid);

    // In dimension 4 the -1 makes rd_array take the count from the first entry, so {2, 5, 6} is
    // read as 3 entries. In other dimensions the item is a single number.
    RD(rd_shortp(rs, &d[V_SCN_NUM_OF_SUBSCENES], &s->num_of_subscenes, D == 4 ? -1 : 1, &ok_),
       s->num_of_subscenes_valid);
    // Only the flag is withdrawn; the one entry is kept and still sizes the list of locations
    // below.
    if (s->num_of_subscenes_valid && !one_entry_list_complete(s->num_of_subscenes, D)) {
        s->num_of_subscenes_valid = 0;
        v_note_missing_item(&rs->status, &d[V_SCN_NUM_OF_SUBSCENES]);
    }
    long long subscene_entries = 0;
    // Matches the size rd_array gave the list, which is first entry + 1 in dimension 4.
    // location_count needs it to stay inside the array.
    if (s->num_of_subscenes) subscene_entries = D == 4 ? s->num_of_subscenes[0] + 1LL : 1;

    RD(rd_floatn(rs, &d[V_SCN_XYPIXSZ], s->xypixsz, 2, &ok_), s->xypixsz_valid);
    long long locations = location_count(s->num_of_subscenes, subscene_entries, static_cast<int>(D));
    RD(rd_floatp(rs, &d[V_SCN_LOC_OF_SUBSCENES], &s->loc_of_subscenes, nonneg(locations), &ok_),
       s->loc_of_subscenes_valid);
    RD(rd_textp(rs, &d[V_SCN_DESCRIPTION], &s->description, &ok_), s->description_valid);
    return 0;
}

/* The structure section's first items: its shape (dimension, structures,
   domain, axes and units, the element counts of each structure). */
static int read_structure_shape(VReadState *rs, VStructureSection *s) {
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    RD(rd_short(rs, &d[V_STR_DIMENSION], &s->dimension, &ok_), s->dimension_valid);
    const long long D = s->dimension;
    const bool Dv = s->dimension_valid;

    RD(rd_short(rs, &d[V_STR_NUM_OF_STRUCTURES], &s->num_of_structures, &ok_), s->num_of_structures_valid);
    if (!rs->present) s->num_of_structures = 1;
    // When the item is absent S is 1 but Sv is false. The domain then still expects one block,
    // while the arrays tied to Sv below are dropped.
    const long long S = s->num_of_structures;
    const bool Sv = s->num_of_structures_valid;

    // One domain for each structure, stored back to back: 2 structures of dimension 3 expect 2 * 3
    // * 4 = 24 floats.
    RD(rd_floatp(rs, &d[V_STR_DOMAIN], &s->domain, nonneg(count_of(S, D, D + 1)), &ok_), s->domain_valid);
    if (!Dv) {
        discard(&s->domain);
        s->domain_valid = 0;
    } else if (!rs->present) {
        RC(fill_identity_domain(&s->domain, S, D));
    }
    RD(rd_slots(rs, &d[V_STR_AXIS_TEXT], &s->axis_text, D, &ok_), s->axis_text_valid);
    RD_COUNTED(rd_shortp(rs, &d[V_STR_MEASUREMENT_UNIT], &s->measurement_unit, nonneg(D), &ok_),
               s->measurement_unit_valid, Dv, &s->measurement_unit, D, short{3});
    RD(rd_slots(rs, &d[V_STR_STRUCTURE_TEXT], &s->structure_text, S, &ok_), s->structure_text_valid);
    RD_COUNTED(rd_intp(rs, &d[V_STR_NUM_OF_TSE], &s->num_of_TSE, nonneg(S), &ok_), s->num_of_TSE_valid, Sv,
               &s->num_of_TSE, S, 1);
    RD_COUNTED(rd_intp(rs, &d[V_STR_NUM_OF_NTSE], &s->num_of_NTSE, nonneg(S), &ok_), s->num_of_NTSE_valid, Sv,
               &s->num_of_NTSE, S, 1);
    return 0;
}

/* The components of the tree and non-tree elements: their units, value
   ranges and bit layouts. */
static int read_structure_components(VReadState *rs, VStructureSection *s) {
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    // Relies on read_structure_shape having run, since it left the number of structures and its
    // flag in the section.
    const long long S = s->num_of_structures;
    const bool Sv = s->num_of_structures_valid;
    RD(rd_short(rs, &d[V_STR_NUM_OF_COMPONENTS_IN_TSE], &s->num_of_components_in_TSE, &ok_),
       s->num_of_components_in_TSE_valid);
    RD(rd_short(rs, &d[V_STR_NUM_OF_COMPONENTS_IN_NTSE], &s->num_of_components_in_NTSE, &ok_),
       s->num_of_components_in_NTSE_valid);
    // Both counts are taken after their two reads, because the arrays of tree and non-tree
    // elements that depend on them come later in the dictionary.
    const long long C = s->num_of_components_in_TSE;
    const long long N = s->num_of_components_in_NTSE;
    const bool Cv = s->num_of_components_in_TSE_valid;
    const bool Nv = s->num_of_components_in_NTSE_valid;

    RD(rd_shortp(rs, &d[V_STR_TSE_MEASUREMENT_UNIT], &s->TSE_measurement_unit, nonneg(C), &ok_),
       s->TSE_measurement_unit_valid);
    RD(rd_shortp(rs, &d[V_STR_NTSE_MEASUREMENT_UNIT], &s->NTSE_measurement_unit, nonneg(N), &ok_),
       s->NTSE_measurement_unit_valid);
    // One value for each component of each structure, 6 for 2 structures with 3 components, so the
    // array needs both counts to be valid.
    RD_COUNTED(rd_floatp(rs, &d[V_STR_SMALLEST_VALUE], &s->smallest_value, nonneg(count_of(S, C)), &ok_),
               s->smallest_value_valid, Cv && Sv, &s->smallest_value, count_of(S, C), 0.0f);
    RD_COUNTED(rd_floatp(rs, &d[V_STR_LARGEST_VALUE], &s->largest_value, nonneg(count_of(S, C)), &ok_),
               s->largest_value_valid, Cv && Sv, &s->largest_value, count_of(S, C), 32767.0f);

    RD(rd_short(rs, &d[V_STR_NUM_OF_INTEGERS_IN_TSE], &s->num_of_integers_in_TSE, &ok_),
       s->num_of_integers_in_TSE_valid);
    RD_COUNTED(rd_shortp(rs, &d[V_STR_SIGNED_BITS_IN_TSE], &s->signed_bits_in_TSE, nonneg(s->num_of_integers_in_TSE),
                         &ok_),
               s->signed_bits_in_TSE_valid, s->num_of_integers_in_TSE_valid, &s->signed_bits_in_TSE,
               s->num_of_integers_in_TSE, short{0});
    RD(rd_short(rs, &d[V_STR_NUM_OF_BITS_IN_TSE], &s->num_of_bits_in_TSE, &ok_), s->num_of_bits_in_TSE_valid);
    // The layout is common to all structures, so S has no part in its count and a valid component
    // count is enough.
    RD_DROPPED(rd_shortp(rs, &d[V_STR_BIT_FIELDS_IN_TSE], &s->bit_fields_in_TSE, nonneg(count_of(2, C)), &ok_),
               s->bit_fields_in_TSE_valid, Cv, &s->bit_fields_in_TSE);

    RD(rd_short(rs, &d[V_STR_NUM_OF_INTEGERS_IN_NTSE], &s->num_of_integers_in_NTSE, &ok_),
       s->num_of_integers_in_NTSE_valid);
    RD_COUNTED(rd_shortp(rs, &d[V_STR_SIGNED_BITS_IN_NTSE], &s->signed_bits_in_NTSE,
                         nonneg(s->num_of_integers_in_NTSE), &ok_),
               s->signed_bits_in_NTSE_valid, s->num_of_integers_in_NTSE_valid, &s->signed_bits_in_NTSE,
               s->num_of_integers_in_NTSE, short{0});
    RD(rd_short(rs, &d[V_STR_NUM_OF_BITS_IN_NTSE], &s->num_of_bits_in_NTSE, &ok_), s->num_of_bits_in_NTSE_valid);
    RD_DROPPED(rd_shortp(rs, &d[V_STR_BIT_FIELDS_IN_NTSE], &s->bit_fields_in_NTSE, nonneg(count_of(2, N)), &ok_),
               s->bit_fields_in_NTSE_valid, Nv, &s->bit_fields_in_NTSE);
    return 0;
}

/* The samples, the elements with their parameter vectors, and the measures
   of each structure. */
static int read_structure_samples(VReadState *rs, VStructureSection *s) {
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    const long long D = s->dimension;
    const bool Dv = s->dimension_valid;
    const long long S = s->num_of_structures;
    const bool Sv = s->num_of_structures_valid;

    // The same rule as for the subscenes in read_scene: in dimension 4 the list carries its own
    // count, otherwise it is one number.
    RD(rd_shortp(rs, &d[V_STR_NUM_OF_SAMPLES], &s->num_of_samples, D == 4 ? -1 : 1, &ok_), s->num_of_samples_valid);
    if (s->num_of_samples_valid && !one_entry_list_complete(s->num_of_samples, D)) {
        s->num_of_samples_valid = 0;
        v_note_missing_item(&rs->status, &d[V_STR_NUM_OF_SAMPLES]);
    }
    long long sample_entries = 0;
    if (s->num_of_samples) sample_entries = D == 4 ? s->num_of_samples[0] + 1LL : 1;
    RD(rd_floatn(rs, &d[V_STR_XYSIZE], s->xysize, 2, &ok_), s->xysize_valid);
    long long locations = location_count(s->num_of_samples, sample_entries, static_cast<int>(D));
    RD(rd_floatp(rs, &d[V_STR_LOC_OF_SAMPLES], &s->loc_of_samples, nonneg(locations), &ok_), s->loc_of_samples_valid);

    RD(rd_short(rs, &d[V_STR_NUM_OF_ELEMENTS], &s->num_of_elements, &ok_), s->num_of_elements_valid);
    // With this default E can be used even when the item is absent, which is why the next array
    // passes true in place of a valid count.
    if (!rs->present) s->num_of_elements = 1;
    const long long E = s->num_of_elements;
    RD_COUNTED(rd_shortp(rs, &d[V_STR_DESCRIPTION_OF_ELEMENT], &s->description_of_element, nonneg(E), &ok_),
               s->description_of_element_valid, true, &s->description_of_element, E, short{1});

    RD(rd_floatp(rs, &d[V_STR_PARAMETER_VECTORS], &s->parameter_vectors, nonneg(count_of(E, S)), &ok_),
       s->parameter_vectors_valid);
    // Written out instead of using RD_COUNTED, because here a default is made even when the number
    // of structures is not valid.
    if (!Sv || !rs->present) {
        if (!Sv) {
            discard(&s->parameter_vectors);
            s->parameter_vectors_valid = 0;
        }
        if (!s->parameter_vectors) {
            /* Each structure's vector defaults to 2s, its first E entries to 1. */
            long long n = count_of(E, S);
            // With E = 3 and S = 2 this gives six 2s, and the loop below turns the list into 1, 1,
            // 1, 2, 2, 2. An unusable n leaves the pointer null, hence the test before the loop.
            RC(fill_default(&s->parameter_vectors, n, 2.0f));
            if (s->parameter_vectors)
                for (long long i = 0; i < E && i < n; ++i) s->parameter_vectors[i] = 1.0f;
        }
    }

    // Two coordinates for each axis of each structure: dimension 3 with 2 structures expects 12.
    // There is no default.
    RD_DROPPED(rd_floatp(rs, &d[V_STR_MIN_MAX_COORDINATES], &s->min_max_coordinates, nonneg(count_of(D, S, 2)), &ok_),
               s->min_max_coordinates_valid, Dv && Sv, &s->min_max_coordinates);
    RD_COUNTED(rd_floatp(rs, &d[V_STR_VOLUME], &s->volume, nonneg(S), &ok_), s->volume_valid, Sv, &s->volume, S, 0.0f);
    RD_COUNTED(rd_floatp(rs, &d[V_STR_SURFACE_AREA], &s->surface_area, nonneg(S), &ok_), s->surface_area_valid, Sv,
               &s->surface_area, S, 0.0f);
    RD_COUNTED(rd_floatp(rs, &d[V_STR_RATE_OF_CHANGE_VOLUME], &s->rate_of_change_volume, nonneg(S), &ok_),
               s->rate_of_change_volume_valid, Sv, &s->rate_of_change_volume, S, 0.0f);
    RD(rd_textp(rs, &d[V_STR_DESCRIPTION], &s->description, &ok_), s->description_valid);
    return 0;
}

static int read_structure(VReadState *rs, VStructureSection *s) {
    // The three parts have to run in this order. v_locate_item cannot go back, so items asked for
    // out of order would be taken as missing, and the later parts use counts read by the first.
    RC(read_structure_shape(rs, s));
    RC(read_structure_components(rs, s));
    return read_structure_samples(rs, s);
}

static int read_display(VReadState *rs, VDisplaySection *s) {
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    RD(rd_short(rs, &d[V_DSP_DIMENSION], &s->dimension, &ok_), s->dimension_valid);
    RD(rd_shortn(rs, &d[V_DSP_MEASUREMENT_UNIT], s->measurement_unit, 2, &ok_), s->measurement_unit_valid);
    // An empty item has just been filled with -1 by rd_shortn; as present is 0 in that case too,
    // it ends up with the same default as an absent one.
    if (!rs->present) s->measurement_unit[0] = s->measurement_unit[1] = 3;

    RD(rd_short(rs, &d[V_DSP_NUM_OF_ELEMS], &s->num_of_elems, &ok_), s->num_of_elems_valid);
    const long long V = s->num_of_elems;
    const bool Vv = s->num_of_elems_valid;
    RD_COUNTED(rd_floatp(rs, &d[V_DSP_SMALLEST_VALUE], &s->smallest_value, nonneg(V), &ok_), s->smallest_value_valid,
               Vv, &s->smallest_value, V, 0.0f);
    /* Unlike the smallest values, the largest are kept without a count. */
    RD(rd_floatp(rs, &d[V_DSP_LARGEST_VALUE], &s->largest_value, nonneg(V), &ok_), s->largest_value_valid);
    if (Vv && !rs->present) RC(fill_default(&s->largest_value, V, 32767.0f));

    RD(rd_short(rs, &d[V_DSP_NUM_OF_INTEGERS], &s->num_of_integers, &ok_), s->num_of_integers_valid);
    RD_COUNTED(rd_shortp(rs, &d[V_DSP_SIGNED_BITS], &s->signed_bits, nonneg(s->num_of_integers), &ok_),
               s->signed_bits_valid, s->num_of_integers_valid, &s->signed_bits, s->num_of_integers, short{0});
    RD(rd_short(rs, &d[V_DSP_NUM_OF_BITS], &s->num_of_bits, &ok_), s->num_of_bits_valid);
    // Two entries for each of the V elements, as in the scene section, and likewise dropped when
    // that count is not valid.
    RD_DROPPED(rd_shortp(rs, &d[V_DSP_BIT_FIELDS], &s->bit_fields, nonneg(count_of(2, V)), &ok_), s->bit_fields_valid,
               Vv, &s->bit_fields);

    RD(rd_short(rs, &d[V_DSP_AUX_CODE_1], &s->aux_code_1, &ok_), s->aux_code_1_valid);
    if (!rs->present) s->aux_code_1 = 2;
    RD(rd_short(rs, &d[V_DSP_AUX_CODE_2], &s->aux_code_2, &ok_), s->aux_code_2_valid);
    if (!rs->present) s->aux_code_2 = 1;

    RD(rd_short(rs, &d[V_DSP_NUM_OF_IMAGES], &s->num_of_images, &ok_), s->num_of_images_valid);
    RD(rd_shortn(rs, &d[V_DSP_XYSIZE], s->xysize, 2, &ok_), s->xysize_valid);
    RD(rd_floatn(rs, &d[V_DSP_XYPIXSZ], s->xypixsz, 2, &ok_), s->xypixsz_valid);
    // Replaces the -1 entries of an empty item and the zeros of an absent one. A stored item with
    // the wrong number of parts is present, and keeps its padding.
    if (!rs->present) s->xypixsz[0] = s->xypixsz[1] = 1.0f;

    // The text is kept as one block and not split. It depends on the dimension only through the
    // valid flag, no count being taken from it.
    RD_DROPPED(rd_textp(rs, &d[V_DSP_IMAGE_TEXT], &s->image_text, &ok_), s->image_text_valid, s->dimension_valid,
               &s->image_text);
    RD_DROPPED(rd_shortp(rs, &d[V_DSP_PV], &s->pv, nonneg(s->num_of_images), &ok_), s->pv_valid,
               s->num_of_images_valid, &s->pv);
    RD(rd_textp(rs, &d[V_DSP_DESCRIPTION], &s->description, &ok_), s->description_valid);
    return 0;
}

/* ---- VReadHeader ---- */

/* Walks from the current position to (0008,element), skipping lower items
   (and whole groups below 0x0008); the file is left at its length field.
   A skip past `size`, the file's length, ends the walk. Result 0, 2, 5, or
   100 when the item is passed. */
static int find_general_item(FILE *fp, long long size, unsigned short element, unsigned short *group_now,
                             unsigned short *element_now, int read_first) {
    // Works on copies, so the caller's pair changes only when the item is found.
    unsigned short g = *group_now, e = *element_now;
    if (read_first && (read_u16(fp, &g) || read_u16(fp, &e))) return V_ERR_READ;
    for (;;) {
        uint32_t length, value;
        // Below group 0x0008 the item at hand is taken as a group length, and one skip by its
        // value passes the rest of the group.
        if (g < 0x0008) {
            if (read_u32(fp, &length) || read_u32(fp, &value)) return V_ERR_READ;
            int rc = skip_bytes(fp, value);
            if (rc) return rc;
        } else if (g == 0x0008 && e < element) {
            if (read_u32(fp, &length)) return V_ERR_READ;
            int rc = skip_bytes(fp, length);
            if (rc) return rc;
        } else if (g == 0x0008 && e == element) {
            *group_now = g;
            *element_now = e;
            return 0;
        } else {
            return V_ERR_FRAMING;
        }
        // A skip beyond the end does not fail by itself, so the position is compared with the file
        // length before the next pair is read.
        const long here = std::ftell(fp);
        if (here < 0 || here > size) return V_ERR_READ;
        if (read_u16(fp, &g) || read_u16(fp, &e)) return V_ERR_READ;
    }
}

// The caller's buffers need room for as many bytes as the two shared arrays hold, since their
// whole size is copied.
static void hand_back_pair(char *group, char *element) {
    std::memcpy(group, v_missing_group, sizeof v_missing_group);
    std::memcpy(element, v_missing_element, sizeof v_missing_element);
}

int VReadHeader(FILE *fp, VHeader *vh, char *group, char *element) {
    if (!fp) v_print_fatal_error("VReadHeader", "The specified file pointer should not be NULL.", 0);
    if (!vh) v_print_fatal_error("VReadHeader", "The pointer of vh should not be NULL.", 0);
    if (!group) v_print_fatal_error("VReadHeader", "The pointer of group should not be NULL.", 0);
    if (!element) v_print_fatal_error("VReadHeader", "The pointer of element should not be NULL.", 0);

    // Tested before the first seek or read, so a pipe or device is turned away without consuming
    // anything from it.
    if (not_a_regular_file(fp)) return V_ERR_READ;
    /* The recognition code, found by number before any dictionary. */
    long long size = 0;
    if (file_size_of(fp, &size) != 0) return V_ERR_SEEK;
    unsigned short g = 0, e = 0;
    // The walk starts where the stream stands, and there is no rewind before it, so the caller
    // should pass a stream placed at the start of the header.
    int rc = find_general_item(fp, size, 0x0010, &g, &e, 1);
    // Errors up to this stage return before vh is cleared, and leave vh, group and element as the
    // caller had them.
    if (rc) return rc;
    uint32_t len;
    if (read_u32(fp, &len)) return V_ERR_READ;
    long here = std::ftell(fp);
    if (here < 0) return V_ERR_SEEK;
    if (static_cast<long long>(len) > size - here) return V_ERR_READ;
    char code[80];
    // As in rd_textn, room is kept for the terminator: a value of 100 bytes keeps 79, and the skip
    // below passes the other 21 so that the next pair is read from the right place.
    size_t keep = len < sizeof code ? len : sizeof code - 1;
    if (read_bytes(fp, code, keep)) return V_ERR_READ;
    code[keep] = '\0';
    if (skip_bytes(fp, static_cast<uint32_t>(len - keep))) return V_ERR_SEEK;

    v_clear_missing_item();
    // The readers depend on these zeros: null pointers, clear flags and counts of 0 stand for
    // items that are absent. Arrays still held by vh from an earlier read are not freed here, so
    // the caller has to release them first.
    std::memset(vh, 0, sizeof *vh);
    // The whole text has to match. On a mismatch vh has been cleared, but group and element are
    // not filled in.
    if (std::strcmp(code, V_RECOGNITION_CODE) != 0) return V_ERR_RECOGNITION;

    /* The kind of file, also by number. */
    short data_set_type = 0;
    // The kind decides which dictionary to load, so it must be known before the walk in step with
    // the dictionary can start; read_general later reads the same item again.
    rc = find_general_item(fp, size, 0x0040, &g, &e, 1);
    if (rc == 0) {
        if (read_u32(fp, &len))
            rc = V_ERR_READ;
        else if (len < 2)
            rc = V_ERR_DATA_SET_TYPE;
        else if (v_read_items(&data_set_type, 2, 1, fp) != 1)
            rc = V_ERR_READ;
    }
    // Back to the start of the file, because the dictionary walk reads all the general items from
    // the first, including the two just looked up.
    if (rc == 0 && std::fseek(fp, 0, SEEK_SET) != 0) rc = V_ERR_SEEK;
    int kind = -1;
    if (rc == 0) {
        kind = v_kind_of_data_set_type(data_set_type);
        if (kind < 0) rc = V_ERR_DATA_SET_TYPE;
    }
    // Has to come before read_general, since v_dictionary supplies the entries to each section
    // reader.
    if (rc == 0) rc = v_load_dictionary("1.0", kind);
    if (rc != 0) {
        hand_back_pair(group, element);
        return rc;
    }

    VReadState rs;
    std::memset(&rs, 0, sizeof rs);
    rs.fp = fp;
    rs.file_size = size;
    // Makes the first v_locate_item read a pair; otherwise it would compare the zeroed group and
    // element as if they came from the file.
    rs.read_next = 1;
    rc = read_general(&rs, &vh->gen);
    // The section goes on from the position and the pending pair that the general items left in
    // rs, so it makes sense only after they were read without error.
    if (rc == 0) {
        if (kind == V_KIND_SCENE)
            rc = read_scene(&rs, &vh->scn);
        else if (kind == V_KIND_STRUCTURE)
            rc = read_structure(&rs, &vh->str);
        else
            rc = read_display(&rs, &vh->dsp);
    }
    // Done on success too, so the caller can learn which item was noted as missing when the result
    // is only a status.
    hand_back_pair(group, element);
    // A hard error takes precedence over the status of missing items. In both cases vh keeps what
    // was read so far, allocated arrays included, and these belong to the caller.
    return rc ? rc : rs.status;
}
