/*
 * v_dictionary.cpp - the data dictionaries, the header status with its
 * missing-item pair, and the byte-order converting item input and output.
 */
#include <cstdlib>
#include <cstring>

#include "v_internal.h"

// Loads one kind's dictionary file into a process-wide table, grades absent header items by their
// type codes, and moves items between host order and the file's big-endian order. The table holds
// one dictionary at a time, so v_load_dictionary must run for the right kind before entries are
// used, and each load replaces the last. Host order is found once by reading known bytes back as
// integers; reads, writes and in-place conversion then all go through v_convert_items. The
// missing-item pair is shared state too, and stays until it is overwritten or cleared.
VDictEntry v_dictionary[V_DICTIONARY_SIZE];
int v_dictionary_entries = 0;

char v_missing_group[5] = "";
char v_missing_element[5] = "";

// This array and section_items are indexed by V_KIND_*, so both must keep the order scene,
// structure, display.
static const char *const dictionary_stems[] = {"SCENE_V", "STRUCTURE_V", "DISPLAY_V"};
static const int section_items[] = {V_SCENE_ITEMS, V_STRUCTURE_ITEMS, V_DISPLAY_ITEMS};

int v_kind_of_data_set_type(int data_set_type) {
    switch (data_set_type) {
    case 0:
    case 1:
        return V_KIND_SCENE;
    case 100:
    case 110:
    case 111:
    case 120:
    case 121:
    case 122:
        return V_KIND_STRUCTURE;
    case 200:
        return V_KIND_DISPLAY;
    default:
        return -1;
    }
}

// Any other kind, including the -1 of v_kind_of_data_set_type, gets the scene's data item.
void v_data_item_of_kind(int kind, unsigned short *group, unsigned short *element) {
    switch (kind) {
    case V_KIND_STRUCTURE:
        *group = 0x8001;
        *element = 0x8000;
        break;
    case V_KIND_DISPLAY:
        *group = 0x8021;
        *element = 0x8000;
        break;
    default:
        *group = 0x7FE0;
        *element = 0x0010;
        break;
    }
}

/* Reads one line into buf (size cap). Result 1 with the line (newline
   removed), 0 at the end of the file, -1 when the line does not fit. */
static int read_dictionary_line(FILE *fp, char *buf, size_t cap) {
    if (!std::fgets(buf, static_cast<int>(cap), fp)) return 0;
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
        return 1;
    }
    if (std::feof(fp)) return 1;  /* last line without a newline */
    return -1;
}

// A carriage return counts as blank, so an empty line with a CR LF ending is skipped rather than
// failing the scan.
static int blank_line(const char *s) {
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r') return 0;
    return 1;
}

int v_load_dictionary(const char *version, int kind) {
    const char *env = std::getenv("ORVELAN_ENV");
    if (!env) return V_ERR_ENV;
    // Must come before kind is used as an index; it also turns away the -1 for an unknown data set
    // type.
    if (kind < V_KIND_SCENE || kind > V_KIND_DISPLAY) return V_ERR_DICTIONARY;

    // The 16 covers "/FILES/" (7), ".SPC" (4) and the closing NUL, with four bytes to spare.
    size_t need = std::strlen(env) + std::strlen(dictionary_stems[kind]) + std::strlen(version) + 16;
    char *path = static_cast<char *>(std::malloc(need));
    if (!path) return V_ERR_MEMORY;
    std::snprintf(path, need, "%s/%s/%s%s.SPC", env, "FILES", dictionary_stems[kind], version);
    FILE *fp = std::fopen(path, "rb");
    std::free(path);
    if (!fp) return V_ERR_DICTIONARY;

    // The old table is dropped only once the new file is open: the error returns above leave the
    // earlier dictionary in place, while a failure from here on leaves the table empty.
    std::memset(v_dictionary, 0, sizeof v_dictionary);
    v_dictionary_entries = 0;
    int result = 0;
    char line[512];
    for (;;) {
        int got = read_dictionary_line(fp, line, sizeof line);
        if (got == 0) break;
        if (got < 0) {
            result = V_ERR_DICTIONARY;
            break;
        }
        if (blank_line(line)) continue;
        unsigned group = 0, element = 0;
        char type[16], word[256];
        // The numbers are scanned into wider variables and the type into 16 bytes so that
        // oversized values are rejected instead of cut; a type of up to three characters is what
        // e.type can hold with its NUL. The word must be present but is not kept. An entry beyond
        // the table's 100 fails the load.
        if (std::sscanf(line, "%x %x %15s %255s", &group, &element, type, word) != 4 ||
            group > 0xFFFF || element > 0xFFFF || std::strlen(type) > 3 ||
            v_dictionary_entries >= V_DICTIONARY_SIZE) {
            result = V_ERR_DICTIONARY;
            break;
        }
        VDictEntry &e = v_dictionary[v_dictionary_entries++];
        e.group = static_cast<unsigned short>(group);
        e.element = static_cast<unsigned short>(element);
        std::strcpy(e.type, type);
    }
    // fgets gives NULL for a read error as well as for the end of the file, so the loop alone
    // cannot tell a broken read from a complete one.
    if (std::ferror(fp)) result = V_ERR_DICTIONARY;
    std::fclose(fp);
    /* A dictionary without an entry for every item would have the writer
       put items of group 0 into the header. */
    if (result == 0 && v_dictionary_entries < V_GENERAL_ITEMS + section_items[kind]) result = V_ERR_DICTIONARY;
    if (result != 0) {
        std::memset(v_dictionary, 0, sizeof v_dictionary);
        v_dictionary_entries = 0;
    }
    return result;
}

/* Seriousness of a type code: 3 for "1", 2 for "1D", 1 for "2", "2D", "3",
   0 for anything else. */
static int seriousness(const char *type) {
    if (std::strcmp(type, "1") == 0) return 3;
    if (std::strcmp(type, "1D") == 0) return 2;
    if (std::strcmp(type, "2") == 0 || std::strcmp(type, "2D") == 0 || std::strcmp(type, "3") == 0) return 1;
    return 0;
}

static int seriousness_of_status(int status) {
    switch (status) {
    case V_STATUS_MISSING_1:
        return 3;
    case V_STATUS_MISSING_1D:
        return 2;
    case V_STATUS_MISSING_2:
        return 1;
    default:
        return 0;
    }
}

static void record_missing_item(const VDictEntry *entry) {
    std::snprintf(v_missing_group, sizeof v_missing_group, "%-.4x", entry->group);
    std::snprintf(v_missing_element, sizeof v_missing_element, "%-.4x", entry->element);
}

// Only a more serious item replaces a recorded one, so the pair names the first item at the
// highest level. With types "2", "1D", "3" in turn, the status rises to V_STATUS_MISSING_2, then
// V_STATUS_MISSING_1D, and the third item changes nothing.
void v_note_missing_item(int *status, const VDictEntry *entry) {
    // Indexed by the result of seriousness, 0 to 3.
    static const int status_of[] = {0, V_STATUS_MISSING_2, V_STATUS_MISSING_1D, V_STATUS_MISSING_1};
    int level = seriousness(entry->type);
    if (level > seriousness_of_status(*status)) {
        *status = status_of[level];
        record_missing_item(entry);
    } else if (*status == 0) {
        // Reached for type codes of level 0: the item is remembered without raising the status,
        // and any later absent item overwrites it.
        record_missing_item(entry);
    }
}

void v_clear_missing_item(void) {
    v_missing_group[0] = '\0';
    v_missing_element[0] = '\0';
}

/* ---- byte order ---- */

int v_order4_from_probe(uint32_t probe32) {
    // The probe is the bytes 00 01 02 03 read as an integer, so each digit pair tells which memory
    // position holds that part of the value. 0x03020100 means the last byte is the most
    // significant.
    switch (probe32) {
    case 0x00010203u:
        return V_ORDER_BIG;
    case 0x03020100u:
        return V_ORDER_LITTLE;
    case 0x01000302u:
        return V_ORDER_HALF_SWAPPED;
    case 0x02030001u:
        return V_ORDER_HALVES;
    default:
        return V_ORDER_UNKNOWN;
    }
}

int v_swap2_from_probe(uint16_t probe16) { return probe16 == 0x0100 ? 1 : 0; }

static int host_swap2(void) {
    static const int swap = [] {
        const unsigned char bytes[2] = {0, 1};
        uint16_t probe;
        std::memcpy(&probe, bytes, 2);
        return v_swap2_from_probe(probe);
    }();
    return swap;
}

static int host_order4(void) {
    static const int order = [] {
        const unsigned char bytes[4] = {0, 1, 2, 3};
        uint32_t probe;
        std::memcpy(&probe, bytes, 4);
        return v_order4_from_probe(probe);
    }();
    return order;
}

// An unknown layout counts as needing no conversion, so callers that must not write such items
// have to test for it themselves.
static int needs_conversion(int size, int swap2, int order4) {
    if (size == 2) return swap2;
    if (size == 4) return order4 == V_ORDER_LITTLE || order4 == V_ORDER_HALF_SWAPPED || order4 == V_ORDER_HALVES;
    return 0;
}

/* Puts the bytes of each 4-byte item in the order A B C D of its bytes. */
template <int A, int B, int C, int D>
static void permute_items(unsigned char *p, int count) {
    for (int i = 0; i < count; ++i, p += 4) {
        unsigned char b[4];
        // The item is copied out first because its bytes are overwritten in place; memcpy also
        // lets p be unaligned.
        std::memcpy(b, p, 4);
        const unsigned char o[4] = {b[A], b[B], b[C], b[D]};
        std::memcpy(p, o, 4);
    }
}

void v_convert_items(void *buf, int size, int count, int swap2, int order4) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    if (count <= 0 || !needs_conversion(size, swap2, order4)) return;
    /* One loop per layout over whole items: the compiler turns each into
       vector shuffles, which counts for volumes of hundreds of megabytes. */
    if (size == 2) {
        for (int i = 0; i < count; ++i, p += 2) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            v = static_cast<uint16_t>((v << 8) | (v >> 8));
            std::memcpy(p, &v, 2);
        }
    } else if (order4 == V_ORDER_LITTLE) {
        permute_items<3, 2, 1, 0>(p, count);
    } else if (order4 == V_ORDER_HALF_SWAPPED) {
        // The value 0x00010203 lies in memory as 01 00 03 02 here, and taking bytes 1, 0, 3, 2
        // gives 00 01 02 03.
        permute_items<1, 0, 3, 2>(p, count);
    } else {
        // Here the same value lies as 02 03 00 01, and taking bytes 2, 3, 0, 1 puts the high half
        // first.
        permute_items<2, 3, 0, 1>(p, count);
    }
}

int v_read_items_in_order(void *buf, int size, int count, FILE *fp, int swap2, int order4) {
    if (count <= 0 || (size != 1 && size != 2 && size != 4)) return 0;
    size_t got = std::fread(buf, static_cast<size_t>(size), static_cast<size_t>(count), fp);
    if (got == static_cast<size_t>(count)) v_convert_items(buf, size, count, swap2, order4);
    return static_cast<int>(got);
}

int v_write_items_in_order(const void *buf, int size, int count, FILE *fp, int swap2, int order4) {
    if (count <= 0 || (size != 1 && size != 2 && size != 4)) return 0;
    // Refused before anything reaches the file; the caller sees 0 items written, which VWriteData
    // reports as V_ERR_WRITE. Items of 1 and 2 bytes do not depend on order4 and still go out.
    if (size == 4 && order4 == V_ORDER_UNKNOWN) return 0;
    if (!needs_conversion(size, swap2, order4))
        return static_cast<int>(std::fwrite(buf, static_cast<size_t>(size), static_cast<size_t>(count), fp));

    /* Convert through a scratch buffer so that the caller's data are left as
       they are and no second copy of a large volume is made; 64 KiB keeps
       the writes of a large volume few and long. */
    unsigned char scratch[1 << 16];
    // A chunk holds 32768 two-byte or 16384 four-byte items, so it ends on an item boundary and no
    // item is split between conversions.
    const int per_chunk = static_cast<int>(sizeof scratch) / size;
    const unsigned char *src = static_cast<const unsigned char *>(buf);
    int written = 0;
    while (written < count) {
        int n = count - written < per_chunk ? count - written : per_chunk;
        std::memcpy(scratch, src + static_cast<size_t>(written) * size, static_cast<size_t>(n) * size);
        v_convert_items(scratch, size, n, swap2, order4);
        size_t put = std::fwrite(scratch, static_cast<size_t>(size), static_cast<size_t>(n), fp);
        // Counted before the short-write test, so the result includes the whole items of a chunk
        // that was only partly written.
        written += static_cast<int>(put);
        if (put != static_cast<size_t>(n)) break;
    }
    return written;
}

int v_read_items(void *buf, int size, int count, FILE *fp) {
    return v_read_items_in_order(buf, size, count, fp, host_swap2(), host_order4());
}

// Unlike v_write_items, this changes the caller's buffer, which is in file order afterwards; a
// second call would turn it back. Single bytes need no change and still give 1.
int v_convert_to_file_order(void *buf, int size, int count) {
    if (size == 4 && host_order4() == V_ORDER_UNKNOWN) return 0;
    v_convert_items(buf, size, count, host_swap2(), host_order4());
    return 1;
}

int v_write_items(const void *buf, int size, int count, FILE *fp) {
    return v_write_items_in_order(buf, size, count, fp, host_swap2(), host_order4());
}
