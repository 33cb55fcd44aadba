/*
 * v_write_header.cpp - VWriteHeader: the fixed first 48 bytes, every item of
 * the general section and of the kind's section in dictionary order (absent
 * ones empty), the group lengths patched in as each group closes, and the
 * 20-byte trailer before the voxel data.
 */
#include <cstdlib>
#include <cstring>

#include "v_internal.h"

/* ---- output helpers ---- */

static int put_u16(FILE *fp, unsigned short v) { return v_write_items(&v, 2, 1, fp) == 1 ? 0 : V_ERR_WRITE; }

// Returns 0 or V_ERR_WRITE like its neighbours, so calls can be chained with || and stop at the
// first failure. Such a chain yields just true or false, which is why callers return V_ERR_WRITE
// themselves.
static int put_u32(FILE *fp, uint32_t v) { return v_write_items(&v, 4, 1, fp) == 1 ? 0 : V_ERR_WRITE; }

// With n = 0 nothing is written and p is not looked at.
static int put_bytes(FILE *fp, const void *p, size_t n) {
    if (n == 0) return 0;
    return std::fwrite(p, 1, n, fp) == n ? 0 : V_ERR_WRITE;
}

/* A group-length item of group g with value v. */
static int put_group_length(FILE *fp, unsigned short g, uint32_t v) {
    // Twelve bytes: group (2), element 0 (2), the value's length 4 (4) and the value (4). The
    // value therefore starts 8 bytes into the item, an offset v_close_group depends on.
    if (put_u16(fp, g) || put_u16(fp, 0) || put_u32(fp, 4) || put_u32(fp, v)) return V_ERR_WRITE;
    return 0;
}

// Writes the byte count of the open group into its length item and returns to the end of the
// group. count covers the bytes after the 4-byte length value, so with length_field 32 and count
// 12 the end is 32 + 4 + 12 = 48. If an item writer miscounts, the length is wrong and the next
// write lands in the wrong place. The stream must be seekable.
static int patch_open_group(VWriteState *ws) {
    if (std::fseek(ws->fp, ws->length_field, SEEK_SET) != 0) return V_ERR_SEEK;
    if (put_u32(ws->fp, static_cast<uint32_t>(ws->count))) return V_ERR_WRITE;
    if (std::fseek(ws->fp, ws->length_field + 4 + static_cast<long>(ws->count), SEEK_SET) != 0) return V_ERR_SEEK;
    return 0;
}

// Finishes the open group and starts next_group with a provisional length of 0, which the next
// close or the trailer patches. A group that receives no items keeps the length 0.
int v_close_group(VWriteState *ws, unsigned short next_group) {
    int rc = patch_open_group(ws);
    if (rc) return rc;
    // patch_open_group has left the stream at the end of the old group, so this is where the new
    // length item begins.
    long at = std::ftell(ws->fp);
    if (at < 0) return V_ERR_SEEK;
    rc = put_group_length(ws->fp, next_group, 0);
    if (rc) return rc;
    // Skips group, element and value length (2 + 2 + 4) to reach the value. A group starting at
    // byte 48 has its length field at 56 and its first item at 60.
    ws->length_field = at + 8;
    ws->count = 0;
    return 0;
}

// Closes the last group and writes 20 bytes: a 12-byte group-length item and the 8-byte start of
// the data item, both with a length of 0. ws still describes the group closed here, so a further
// patch through it would move the stream back before the trailer.
int v_write_trailer(VWriteState *ws, int kind) {
    int rc = patch_open_group(ws);
    if (rc) return rc;
    unsigned short g, e;
    v_data_item_of_kind(kind, &g, &e);
    rc = put_group_length(ws->fp, g, 0);
    if (rc) return rc;
    if (put_u16(ws->fp, g) || put_u16(ws->fp, e) || put_u32(ws->fp, 0)) return V_ERR_WRITE;
    return 0;
}

/* ---- items ---- */

/* Group, element and the length; an item that is not valid is written
   empty and noted as missing. */
static int begin_item(VWriteState *ws, const VDictEntry *e) {
    // These 4 bytes are not added to ws->count here. The function that finishes the item adds them
    // together with the 4 bytes of the length, hence the 8 in the sums below.
    if (put_u16(ws->fp, e->group) || put_u16(ws->fp, e->element)) return V_ERR_WRITE;
    return 0;
}

// noted separates an item not flagged valid, which is recorded in ws->status, from a valid one
// that holds nothing. Both take 8 bytes in the file, and writing goes on either way.
static int empty_item(VWriteState *ws, const VDictEntry *e, int noted) {
    if (noted) v_note_missing_item(&ws->status, e);
    if (put_u32(ws->fp, 0)) return V_ERR_WRITE;
    ws->count += 8;
    return 0;
}

/* Characters padded with one space to an even length. */
static int text_value(VWriteState *ws, const char *p, size_t n) {
    // n & 1 is 1 for an odd length: 5 characters are stored as 6 and add 14 to the count, 4 stay 4
    // and add 12.
    size_t len = n + (n & 1);
    if (put_u32(ws->fp, static_cast<uint32_t>(len)) || put_bytes(ws->fp, p, n)) return V_ERR_WRITE;
    if ((n & 1) && put_bytes(ws->fp, " ", 1)) return V_ERR_WRITE;
    ws->count += 8 + len;
    return 0;
}

// For fixed-size fields. n bounds the search for the terminator, so a field filled to its last
// character is written whole without needing one.
static int wr_textn(VWriteState *ws, const VDictEntry *e, const char *field, size_t n, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    size_t len = strnlen(field, n);
    if (len == 0) return empty_item(ws, e, 0);
    return text_value(ws, field, len);
}

// For texts held by pointer, which must be terminated. A valid item with a NULL or empty text is
// written empty but not noted as missing.
static int wr_textp(VWriteState *ws, const VDictEntry *e, const char *field, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    if (!field || !*field) return empty_item(ws, e, 0);
    return text_value(ws, field, std::strlen(field));
}

/* date and time: every non-digit replaced (space by '0', others by sep);
   the record is left as it is. */
static int wr_clock_text(VWriteState *ws, const VDictEntry *e, const char *field, bool valid, char sep) {
    char work[20];
    // At most 15 characters are used, which leaves room in work for the terminator.
    size_t n = strnlen(field, 15);
    for (size_t i = 0; i < n; ++i) {
        char c = field[i];
        // With sep ':' the text "12:30: 5" becomes "12:30:05"; with sep '.' the text "1997-03-04"
        // becomes "1997.03.04".
        work[i] = (c >= '0' && c <= '9') ? c : (c == ' ' ? '0' : sep);
    }
    work[n] = '\0';
    return wr_textn(ws, e, work, sizeof work, valid);
}

// Joins k slots into one text with backslashes between them. Empty slots keep their separators, so
// the position of each text survives: "x", "y" and an empty slot give 4 characters, the last one a
// backslash.
static int wr_slots(VWriteState *ws, const VDictEntry *e, const VSlot *slots, long long k, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    if (!slots || k <= 0) return empty_item(ws, e, 0);
    // Enough room: a slot gives at most sizeof(VSlot) - 1 characters, plus one separator for each
    // slot after the first.
    char *joined = static_cast<char *>(std::malloc(static_cast<size_t>(k) * sizeof(VSlot)));
    if (!joined) return V_ERR_MEMORY;
    size_t n = 0;
    for (long long i = 0; i < k; ++i) {
        if (i > 0) joined[n++] = '\\';
        size_t m = strnlen(slots[i], sizeof(VSlot) - 1);
        std::memcpy(joined + n, slots[i], m);
        n += m;
    }
    // n is 0 just for a single empty slot, because two or more slots produce at least one
    // separator.
    rc = n ? text_value(ws, joined, n) : empty_item(ws, e, 0);
    std::free(joined);
    return rc;
}

static int wr_short(VWriteState *ws, const VDictEntry *e, short v, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    if (put_u32(ws->fp, 2) || v_write_items(&v, 2, 1, ws->fp) != 1) return V_ERR_WRITE;
    // 4 bytes of group and element, 4 of length and 2 of value.
    ws->count += 10;
    return 0;
}

/* 16-bit (size 2) or 32-bit (size 4) entries. */
static int wr_array(VWriteState *ws, const VDictEntry *e, int size, const void *a, long long count, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    // A count of 0 or less, including the -1 of v_entries_product, gives an empty item that is not
    // noted as missing.
    if (!a || count <= 0) return empty_item(ws, e, 0);
    unsigned long long len = static_cast<unsigned long long>(count) * size;
    // The length must fit the 32-bit field and the count must fit the int that v_write_items is
    // given. The group and element are already in the file by then, so V_ERR_WRITE leaves a
    // partial item behind.
    if (len > 0xFFFFFFFFull || count > 0x7FFFFFFF) return V_ERR_WRITE;
    if (put_u32(ws->fp, static_cast<uint32_t>(len))) return V_ERR_WRITE;
    if (v_write_items(a, size, static_cast<int>(count), ws->fp) != static_cast<int>(count)) return V_ERR_WRITE;
    // Three 4-byte entries have len 12 and add 20 to the count.
    ws->count += 8 + len;
    return 0;
}

static int float_text(float v, char *buf, size_t cap) { return std::snprintf(buf, cap, "%e", static_cast<double>(v)); }

static int wr_float(VWriteState *ws, const VDictEntry *e, float v, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    char buf[64];
    int n = float_text(v, buf, sizeof buf);
    return text_value(ws, buf, static_cast<size_t>(n));
}

/* Float texts joined by backslashes; the length is patched in afterwards. */
static int wr_floats(VWriteState *ws, const VDictEntry *e, const float *a, long long count, bool valid) {
    int rc = begin_item(ws, e);
    if (rc) return rc;
    if (!valid) return empty_item(ws, e, 1);
    if (!a || count <= 0) return empty_item(ws, e, 0);
    // The total length is known after the last number has been formatted, so a 0 is written here
    // and replaced below. Unlike wr_slots, this needs no buffer for the joined text.
    long length_at = std::ftell(ws->fp);
    if (length_at < 0) return V_ERR_SEEK;
    if (put_u32(ws->fp, 0)) return V_ERR_WRITE;
    unsigned long long len = 0;
    for (long long i = 0; i < count; ++i) {
        char buf[72];
        // Two bytes are held back from float_text so that the separator or padding added below
        // fits.
        int n = float_text(a[i], buf, sizeof buf - 2);
        if (i + 1 < count) {
            // Every number but the last gets a separator; the last gets a space if the total would
            // be odd. For 1.5 and 2.5 that is 13 + 12 = 25 characters, padded to 26, which adds 34
            // to the count.
            buf[n++] = '\\';
        } else if ((len + n) & 1) {
            buf[n++] = ' ';
        }
        if (put_bytes(ws->fp, buf, static_cast<size_t>(n))) return V_ERR_WRITE;
        len += static_cast<unsigned>(n);
    }
    if (len > 0xFFFFFFFFull) return V_ERR_WRITE;
    long end = std::ftell(ws->fp);
    // The end is remembered before going back to the length, because the next item has to continue
    // from there.
    if (end < 0 || std::fseek(ws->fp, length_at, SEEK_SET) != 0) return V_ERR_SEEK;
    if (put_u32(ws->fp, static_cast<uint32_t>(len))) return V_ERR_WRITE;
    if (std::fseek(ws->fp, end, SEEK_SET) != 0) return V_ERR_SEEK;
    ws->count += 8 + len;
    return 0;
}

static int wr_shorts(VWriteState *ws, const VDictEntry *e, const short *a, long long count, bool valid) {
    return wr_array(ws, e, 2, a, count, valid);
}

static int wr_ints(VWriteState *ws, const VDictEntry *e, const int *a, long long count, bool valid) {
    return wr_array(ws, e, 4, a, count, valid);
}

/* ---- consistency of the record ---- */

/* For an item flagged valid: its count items must be valid and, for arrays
   with a count, the pointer must be set. */
static void check_array(const char *count_message, bool count_valid, const char *null_message, const void *p) {
    // Callers pass count_valid as true with no count message when no count flag is needed, and no
    // null_message when a NULL pointer is acceptable, as for axis_text.
    if (!count_valid) v_print_fatal_error("VWriteHeader", count_message, 0);
    if (null_message && !p) v_print_fatal_error("VWriteHeader", null_message, 0);
}

/* Product of counts, -1 when a factor is negative. */
long long v_entries_product(long long a, long long b, long long c) {
    // Tested factor by factor, because two negative factors would give a positive product:
    // dimension -2 would make D * (D + 1) equal to 2. Copier and the item writers treat -1 as
    // nothing to store.
    if (a < 0 || b < 0 || c < 0) return -1;
    return a * b * c;
}

/* Entries of a nested list (num_of_subscenes, num_of_samples) for a
   dimension: one below dimension 4; otherwise, level by level, the entries
   counted by the previous level follow it. */
long long v_nested_entries(const short *list, int dimension) {
    // The list must really hold the entries its own numbers announce; nothing here knows its
    // allocated size.
    if (!list) return 0;
    // p counts the entries passed so far and is also the index where the next level starts. c is
    // the number of entries in that level.
    long long p = 1;
    long long c = list[0];
    for (int level = 0; level < dimension - 3; ++level) {
        long long sum = 0;
        for (long long i = 0; i < c; ++i) sum += list[p + i];
        // For dimension 5 and the list 2, 1, 3, 4, 4, 4, 4, the first pass sums 1 + 3 = 4 and
        // moves p to 3. The second reads four entries and moves p to 7, the result. A negative
        // count reads nothing and leaves p in place.
        p += c > 0 ? c : 0;
        c = sum;
    }
    return p;
}

// Adds up all levels of a nested list, which gives the number of location values. In dimension 4
// the list 2, 5, 6 has 3 entries and 2 + 5 + 6 = 13 locations.
long long v_sum_entries(const short *list, long long entries) {
    if (!list) return 0;
    long long s = 0;
    for (long long i = 0; i < entries; ++i) s += list[i];
    return s;
}

// Leaves the calling function with the first nonzero result, so later items are not written after
// a failure. The do-while makes it one statement, which lets write_header put it after an if
// without braces.
#define RC(call)              \
    do {                      \
        int rc_ = (call);     \
        if (rc_) return rc_;  \
    } while (0)

/* ---- sections ---- */

static int write_lookup(VWriteState *ws, const VDictEntry *e, const short *table, bool table_valid,
                        const short *descriptor, bool descriptor_valid, const char *null_message,
                        const char *descriptor_message) {
    // The table's length comes from entry 0 of its descriptor, so a valid table needs a valid
    // descriptor. The count stays 0 when the descriptor is not flagged.
    long long count = 0;
    if (descriptor_valid) {
        count = descriptor[0];
        // A NULL table is acceptable when the descriptor gives a length of 0; the item is then
        // written empty.
        if (table_valid && count != 0 && !table) v_print_fatal_error("VWriteHeader", null_message, 0);
    } else if (table_valid) {
        v_print_fatal_error("VWriteHeader", descriptor_message, 0);
    }
    return wr_shorts(ws, e, table, count, table_valid);
}

static int write_general(VWriteState *ws, const VGeneralSection *g) {
    // The general items fill the start of the dictionary, and the indices below run upwards
    // without gaps. VWriteHeader must have loaded the dictionary before this runs.
    const VDictEntry *d = v_dictionary;
    RC(wr_textn(ws, &d[0], g->recognition_code, 80, g->recognition_code_valid));
    // Dates get '.' and times ':' in place of characters that are neither digits nor spaces.
    RC(wr_clock_text(ws, &d[1], g->date, g->date_valid, '.'));
    RC(wr_clock_text(ws, &d[2], g->time, g->time_valid, ':'));
    RC(wr_short(ws, &d[3], g->data_set_type, g->data_set_type_valid));
    RC(wr_textn(ws, &d[4], g->ident_code, 10, g->ident_code_valid));
    RC(wr_textn(ws, &d[5], g->ident_text_1, 80, g->ident_text_1_valid));
    RC(wr_textn(ws, &d[6], g->ident_text_2, 80, g->ident_text_2_valid));
    RC(wr_textn(ws, &d[7], g->ident_text_3, 80, g->ident_text_3_valid));
    RC(wr_textn(ws, &d[8], g->ident_text_4, 80, g->ident_text_4_valid));
    RC(wr_textn(ws, &d[9], g->ident_text_5, 80, g->ident_text_5_valid));
    // The first ten items went into group 0x0008, which write_header opened. begin_item takes its
    // group number from the dictionary while this call names the group in the length item, so the
    // two have to change together when items are added or moved.
    RC(v_close_group(ws, 0x0009));
    RC(wr_textn(ws, &d[10], g->file_name_1, 80, g->file_name_1_valid));
    RC(wr_textn(ws, &d[11], g->file_name_2, 80, g->file_name_2_valid));
    RC(wr_textp(ws, &d[12], g->private_string_1, g->private_string_1_valid));
    RC(wr_textp(ws, &d[13], g->private_string_2, g->private_string_2_valid));
    RC(v_close_group(ws, 0x0010));
    RC(wr_textn(ws, &d[14], g->patient_text_1, 80, g->patient_text_1_valid));
    RC(wr_textn(ws, &d[15], g->patient_text_2, 80, g->patient_text_2_valid));
    RC(v_close_group(ws, 0x0018));
    RC(wr_float(ws, &d[16], g->acq_value_1, g->acq_value_1_valid));
    // A fixed array of two numbers, written as one text with a separator.
    RC(wr_floats(ws, &d[17], g->kvp, 2, g->kvp_valid));
    RC(wr_float(ws, &d[18], g->acq_value_2, g->acq_value_2_valid));
    RC(wr_float(ws, &d[19], g->acq_value_3, g->acq_value_3_valid));
    RC(wr_textp(ws, &d[20], g->acq_string, g->acq_string_valid));
    RC(wr_float(ws, &d[21], g->acq_value_4, g->acq_value_4_valid));
    RC(v_close_group(ws, 0x0020));
    RC(wr_textn(ws, &d[22], g->relation_code_1, 10, g->relation_code_1_valid));
    RC(wr_textn(ws, &d[23], g->relation_code_2, 10, g->relation_code_2_valid));
    RC(v_close_group(ws, 0x0028));
    RC(wr_shorts(ws, &d[24], g->gray_descriptor, 3, g->gray_descriptor_valid));
    RC(wr_shorts(ws, &d[25], g->red_descriptor, 3, g->red_descriptor_valid));
    RC(wr_shorts(ws, &d[26], g->green_descriptor, 3, g->green_descriptor_valid));
    RC(wr_shorts(ws, &d[27], g->blue_descriptor, 3, g->blue_descriptor_valid));
    // Comes after the four descriptors in the file, so their entry 0 already stands before the
    // tables it measures.
    RC(write_lookup(ws, &d[28], g->gray_lookup_data, g->gray_lookup_data_valid, g->gray_descriptor,
                    g->gray_descriptor_valid, "gen->gray_lookup_data should not be NULL.",
                    "gen->gray_descriptor_valid should be 1."));
    RC(write_lookup(ws, &d[29], g->red_lookup_data, g->red_lookup_data_valid, g->red_descriptor,
                    g->red_descriptor_valid, "gen->red_lookup_data should not be NULL.",
                    "gen->red_descriptor_valid should be 1."));
    RC(write_lookup(ws, &d[30], g->green_lookup_data, g->green_lookup_data_valid, g->green_descriptor,
                    g->green_descriptor_valid, "gen->green_lookup_data should not be NULL.",
                    "gen->green_descriptor_valid should be 1."));
    RC(write_lookup(ws, &d[31], g->blue_lookup_data, g->blue_lookup_data_valid, g->blue_descriptor,
                    g->blue_descriptor_valid, "gen->blue_lookup_data should not be NULL.",
                    "gen->blue_descriptor_valid should be 1."));
    return 0;
}

static int write_scene(VWriteState *ws, const VSceneSection *s) {
    // The kind's own items follow the V_GENERAL_ITEMS general ones, and the V_SCN_ indices count
    // from there. This holds because v_load_dictionary was called with the matching kind.
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    // The counts are read whether flagged or not. Arrays that depend on them are tested with
    // check_array before they are written, and an array that is not flagged ignores its count.
    const long long D = s->dimension;
    const bool Dv = s->dimension_valid;
    const long long V = s->num_of_density_values;
    const bool Vv = s->num_of_density_values_valid;
    const long long I = s->num_of_integers;
    const bool Iv = s->num_of_integers_valid;
    const char *need_D = "scn->dimension_valid should be 1.";
    const char *need_V = "scn->num_of_density_values_valid should be 1.";

    RC(wr_short(ws, &d[V_SCN_DIMENSION], s->dimension, Dv));
    if (s->domain_valid) check_array(need_D, Dv, "scn->domain should not be NULL.", s->domain);
    // D groups of D + 1 numbers: 12 for dimension 3, the size VInitSceneHeader allocates.
    RC(wr_floats(ws, &d[V_SCN_DOMAIN], s->domain, v_entries_product(D, D + 1), s->domain_valid));
    // No pointer test here: wr_slots turns a valid but NULL axis_text into an empty item.
    if (s->axis_text_valid) check_array(need_D, Dv, nullptr, nullptr);
    RC(wr_slots(ws, &d[V_SCN_AXIS_TEXT], s->axis_text, D, s->axis_text_valid));
    if (s->measurement_unit_valid)
        check_array(need_D, Dv, "scn->measurement_unit should not be NULL.", s->measurement_unit);
    RC(wr_shorts(ws, &d[V_SCN_MEASUREMENT_UNIT], s->measurement_unit, D, s->measurement_unit_valid));
    RC(wr_short(ws, &d[V_SCN_NUM_OF_DENSITY_VALUES], s->num_of_density_values, Vv));
    if (s->density_measurement_unit_valid)
        check_array(need_V, Vv, "scn->density_measurement_unit should not be NULL.", s->density_measurement_unit);
    RC(wr_shorts(ws, &d[V_SCN_DENSITY_MEASUREMENT_UNIT], s->density_measurement_unit, V,
                 s->density_measurement_unit_valid));
    if (s->smallest_density_value_valid)
        check_array(need_V, Vv, "scn->smallest_density_value should not be NULL.", s->smallest_density_value);
    RC(wr_floats(ws, &d[V_SCN_SMALLEST_DENSITY_VALUE], s->smallest_density_value, V, s->smallest_density_value_valid));
    if (s->largest_density_value_valid)
        check_array(need_V, Vv, "scn->largest_density_value should not be NULL.", s->largest_density_value);
    RC(wr_floats(ws, &d[V_SCN_LARGEST_DENSITY_VALUE], s->largest_density_value, V, s->largest_density_value_valid));
    RC(wr_short(ws, &d[V_SCN_NUM_OF_INTEGERS], s->num_of_integers, Iv));
    if (s->signed_bits_valid)
        check_array("scn->num_of_integers_valid should be 1.", Iv, "scn->signed_bits should not be NULL.",
                    s->signed_bits);
    RC(wr_shorts(ws, &d[V_SCN_SIGNED_BITS], s->signed_bits, I, s->signed_bits_valid));
    RC(wr_short(ws, &d[V_SCN_NUM_OF_BITS], s->num_of_bits, s->num_of_bits_valid));
    if (s->bit_fields_valid) check_array(need_V, Vv, "scn->bit_fileds should not be NULL.", s->bit_fields);
    // Two entries for each density value, the first and the last bit, as VInitSceneHeader fills
    // them.
    RC(wr_shorts(ws, &d[V_SCN_BIT_FIELDS], s->bit_fields, v_entries_product(2, V), s->bit_fields_valid));
    RC(wr_short(ws, &d[V_SCN_AUX_CODE_1], s->aux_code_1, s->aux_code_1_valid));
    RC(wr_short(ws, &d[V_SCN_AUX_CODE_2], s->aux_code_2, s->aux_code_2_valid));
    RC(wr_shorts(ws, &d[V_SCN_XYSIZE], s->xysize, 2, s->xysize_valid));
    if (s->num_of_subscenes_valid)
        check_array(need_D, Dv, "scn->num_of_subscenes should not be NULL.", s->num_of_subscenes);
    // The list's length follows from its contents and the dimension, so the flag and the pointer
    // are checked first. Dimension 3 gives one entry.
    long long entries = s->num_of_subscenes_valid ? v_nested_entries(s->num_of_subscenes, static_cast<int>(D)) : 0;
    RC(wr_shorts(ws, &d[V_SCN_NUM_OF_SUBSCENES], s->num_of_subscenes, entries, s->num_of_subscenes_valid));
    RC(wr_floats(ws, &d[V_SCN_XYPIXSZ], s->xypixsz, 2, s->xypixsz_valid));
    if (s->loc_of_subscenes_valid)
        check_array("scn->num_of_subscenes_valid should be 1.", s->num_of_subscenes_valid,
                    "scn->loc_of_subscenes should not be NULL.", s->loc_of_subscenes);
    // One location for each unit counted in the list, so a three-dimensional scene whose list
    // holds 40 has 40 locations. entries is reused here and must come from the same list.
    long long locations = s->loc_of_subscenes_valid ? v_sum_entries(s->num_of_subscenes, entries) : 0;
    RC(wr_floats(ws, &d[V_SCN_LOC_OF_SUBSCENES], s->loc_of_subscenes, locations, s->loc_of_subscenes_valid));
    RC(wr_textp(ws, &d[V_SCN_DESCRIPTION], s->description, s->description_valid));
    return 0;
}

static int write_structure(VWriteState *ws, const VStructureSection *s) {
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    const long long D = s->dimension;
    const bool Dv = s->dimension_valid;
    // Without a flagged count the record is taken to describe one structure and one element.
    // Arrays sized by S or E alone therefore need no count flag, and their checks below pass true.
    const long long S = s->num_of_structures_valid ? s->num_of_structures : 1;
    const long long E = s->num_of_elements_valid ? s->num_of_elements : 1;
    const long long C = s->num_of_components_in_TSE;
    const bool Cv = s->num_of_components_in_TSE_valid;
    const long long N = s->num_of_components_in_NTSE;
    const bool Nv = s->num_of_components_in_NTSE_valid;
    const char *need_D = "str->dimension_valid should be 1.";
    const char *need_C = "str->num_of_components_in_TSE_valid should be 1.";
    const char *need_N = "str->num_of_components_in_NTSE_valid should be 1.";

    RC(wr_short(ws, &d[V_STR_DIMENSION], s->dimension, Dv));
    RC(wr_short(ws, &d[V_STR_NUM_OF_STRUCTURES], s->num_of_structures, s->num_of_structures_valid));
    if (s->domain_valid) check_array(need_D, Dv, "str->domain should not be NULL.", s->domain);
    // One set of D * (D + 1) numbers for each structure: 2 structures in dimension 3 give 2 * 3 *
    // 4 = 24.
    RC(wr_floats(ws, &d[V_STR_DOMAIN], s->domain, v_entries_product(S, D, D + 1), s->domain_valid));
    if (s->axis_text_valid) check_array(need_D, Dv, nullptr, nullptr);
    RC(wr_slots(ws, &d[V_STR_AXIS_TEXT], s->axis_text, D, s->axis_text_valid));
    if (s->measurement_unit_valid)
        check_array(need_D, Dv, "str->measurement_unit should not be NULL.", s->measurement_unit);
    RC(wr_shorts(ws, &d[V_STR_MEASUREMENT_UNIT], s->measurement_unit, D, s->measurement_unit_valid));
    // structure_text has no check before it, since S falls back to 1 and wr_slots writes a NULL
    // pointer as an empty item.
    RC(wr_slots(ws, &d[V_STR_STRUCTURE_TEXT], s->structure_text, S, s->structure_text_valid));
    if (s->num_of_TSE_valid) check_array(nullptr, true, "str->num_of_TSE should not be NULL.", s->num_of_TSE);
    // These counts are 4-byte entries and go through wr_ints; most other whole-number arrays here
    // hold 2-byte entries.
    RC(wr_ints(ws, &d[V_STR_NUM_OF_TSE], s->num_of_TSE, S, s->num_of_TSE_valid));
    if (s->num_of_NTSE_valid) check_array(nullptr, true, "str->num_of_NTSE should not be NULL.", s->num_of_NTSE);
    RC(wr_ints(ws, &d[V_STR_NUM_OF_NTSE], s->num_of_NTSE, S, s->num_of_NTSE_valid));
    RC(wr_short(ws, &d[V_STR_NUM_OF_COMPONENTS_IN_TSE], s->num_of_components_in_TSE, Cv));
    RC(wr_short(ws, &d[V_STR_NUM_OF_COMPONENTS_IN_NTSE], s->num_of_components_in_NTSE, Nv));
    if (s->TSE_measurement_unit_valid)
        check_array(need_C, Cv, "str->TSE_measurement_unit should not be NULL.", s->TSE_measurement_unit);
    RC(wr_shorts(ws, &d[V_STR_TSE_MEASUREMENT_UNIT], s->TSE_measurement_unit, C, s->TSE_measurement_unit_valid));
    if (s->NTSE_measurement_unit_valid)
        check_array(need_N, Nv, "str->NTSE_measurement_unit should not be NULL.", s->NTSE_measurement_unit);
    RC(wr_shorts(ws, &d[V_STR_NTSE_MEASUREMENT_UNIT], s->NTSE_measurement_unit, N, s->NTSE_measurement_unit_valid));
    // The value ranges have one number for each component of each structure, so here the structure
    // count must be flagged as well and the fallback to 1 is not accepted.
    const bool SCv = Cv && s->num_of_structures_valid;
    if (s->smallest_value_valid) check_array(need_C, SCv, "str->smallest_value should not be NULL.", s->smallest_value);
    RC(wr_floats(ws, &d[V_STR_SMALLEST_VALUE], s->smallest_value, v_entries_product(S, C), s->smallest_value_valid));
    if (s->largest_value_valid) check_array(need_C, SCv, "str->largest_value should not be NULL.", s->largest_value);
    RC(wr_floats(ws, &d[V_STR_LARGEST_VALUE], s->largest_value, v_entries_product(S, C), s->largest_value_valid));

    RC(wr_short(ws, &d[V_STR_NUM_OF_INTEGERS_IN_TSE], s->num_of_integers_in_TSE, s->num_of_integers_in_TSE_valid));
    if (s->signed_bits_in_TSE_valid)
        check_array("str->num_of_integers_in_TSE_valid should be 1.", s->num_of_integers_in_TSE_valid,
                    "str->signed_bits_in_TSE should not be NULL.", s->signed_bits_in_TSE);
    RC(wr_shorts(ws, &d[V_STR_SIGNED_BITS_IN_TSE], s->signed_bits_in_TSE, s->num_of_integers_in_TSE,
                 s->signed_bits_in_TSE_valid));
    RC(wr_short(ws, &d[V_STR_NUM_OF_BITS_IN_TSE], s->num_of_bits_in_TSE, s->num_of_bits_in_TSE_valid));
    if (s->bit_fields_in_TSE_valid)
        check_array(need_C, Cv, "str->bit_fields_in_TSE should not be NULL.", s->bit_fields_in_TSE);
    // A pair of entries for each component, as in the scene section: 4 components give 8 entries.
    RC(wr_shorts(ws, &d[V_STR_BIT_FIELDS_IN_TSE], s->bit_fields_in_TSE, v_entries_product(2, C),
                 s->bit_fields_in_TSE_valid));

    RC(wr_short(ws, &d[V_STR_NUM_OF_INTEGERS_IN_NTSE], s->num_of_integers_in_NTSE, s->num_of_integers_in_NTSE_valid));
    if (s->signed_bits_in_NTSE_valid)
        check_array("str->num_of_integers_in_NTSE_valid should be 1.", s->num_of_integers_in_NTSE_valid,
                    "str->signed_bits_in_NTSE should not be NULL.", s->signed_bits_in_NTSE);
    RC(wr_shorts(ws, &d[V_STR_SIGNED_BITS_IN_NTSE], s->signed_bits_in_NTSE, s->num_of_integers_in_NTSE,
                 s->signed_bits_in_NTSE_valid));
    RC(wr_short(ws, &d[V_STR_NUM_OF_BITS_IN_NTSE], s->num_of_bits_in_NTSE, s->num_of_bits_in_NTSE_valid));
    if (s->bit_fields_in_NTSE_valid)
        check_array(need_N, Nv, "str->bit_fields_in_NTSE should not be NULL.", s->bit_fields_in_NTSE);
    RC(wr_shorts(ws, &d[V_STR_BIT_FIELDS_IN_NTSE], s->bit_fields_in_NTSE, v_entries_product(2, N),
                 s->bit_fields_in_NTSE_valid));

    if (s->num_of_samples_valid) check_array(need_D, Dv, "str->num_of_samples should not be NULL.", s->num_of_samples);
    // Works like num_of_subscenes in write_scene: the nested list gives its own length, and its
    // sum gives the number of locations below.
    long long entries = s->num_of_samples_valid ? v_nested_entries(s->num_of_samples, static_cast<int>(D)) : 0;
    RC(wr_shorts(ws, &d[V_STR_NUM_OF_SAMPLES], s->num_of_samples, entries, s->num_of_samples_valid));
    RC(wr_floats(ws, &d[V_STR_XYSIZE], s->xysize, 2, s->xysize_valid));
    if (s->loc_of_samples_valid)
        check_array("str->num_of_samples_valid should be 1.", s->num_of_samples_valid,
                    "str->loc_of_samples should not be NULL.", s->loc_of_samples);
    long long locations = s->loc_of_samples_valid ? v_sum_entries(s->num_of_samples, entries) : 0;
    RC(wr_floats(ws, &d[V_STR_LOC_OF_SAMPLES], s->loc_of_samples, locations, s->loc_of_samples_valid));

    RC(wr_short(ws, &d[V_STR_NUM_OF_ELEMENTS], s->num_of_elements, s->num_of_elements_valid));
    if (s->description_of_element_valid)
        check_array(nullptr, true, "str->description_of_element should not be NULL.", s->description_of_element);
    RC(wr_shorts(ws, &d[V_STR_DESCRIPTION_OF_ELEMENT], s->description_of_element, E, s->description_of_element_valid));
    if (s->parameter_vectors_valid)
        check_array(nullptr, true, "str->parameter_vectors should not be NULL.", s->parameter_vectors);
    // One number for each element and structure: 3 elements and 2 structures give 6.
    RC(wr_floats(ws, &d[V_STR_PARAMETER_VECTORS], s->parameter_vectors, v_entries_product(E, S),
                 s->parameter_vectors_valid));
    if (s->min_max_coordinates_valid)
        check_array(need_D, Dv, "str->min_max_coordinates should not be NULL.", s->min_max_coordinates);
    // Two numbers for each dimension of each structure: dimension 3 with 2 structures gives 12.
    RC(wr_floats(ws, &d[V_STR_MIN_MAX_COORDINATES], s->min_max_coordinates, v_entries_product(D, S, 2),
                 s->min_max_coordinates_valid));
    if (s->volume_valid) check_array(nullptr, true, "str->volume should not be NULL.", s->volume);
    RC(wr_floats(ws, &d[V_STR_VOLUME], s->volume, S, s->volume_valid));
    if (s->surface_area_valid) check_array(nullptr, true, "str->surface_area should not be NULL.", s->surface_area);
    RC(wr_floats(ws, &d[V_STR_SURFACE_AREA], s->surface_area, S, s->surface_area_valid));
    if (s->rate_of_change_volume_valid)
        check_array(nullptr, true, "str->rate_of_change_volume should not be NULL.", s->rate_of_change_volume);
    RC(wr_floats(ws, &d[V_STR_RATE_OF_CHANGE_VOLUME], s->rate_of_change_volume, S, s->rate_of_change_volume_valid));
    RC(wr_textp(ws, &d[V_STR_DESCRIPTION], s->description, s->description_valid));
    return 0;
}

static int write_display(VWriteState *ws, const VDisplaySection *s) {
    // As in the other sections, the V_DSP_ indices count from the first item after the general
    // ones.
    const VDictEntry *d = v_dictionary + V_GENERAL_ITEMS;
    // Sizes the value ranges, and with two entries each the bit fields. It takes part in no check
    // unless one of those arrays is flagged.
    const long long V = s->num_of_elems;
    const bool Vv = s->num_of_elems_valid;
    const char *need_V = "dsp->num_of_elems_valid should be 1.";

    RC(wr_short(ws, &d[V_DSP_DIMENSION], s->dimension, s->dimension_valid));
    RC(wr_shorts(ws, &d[V_DSP_MEASUREMENT_UNIT], s->measurement_unit, 2, s->measurement_unit_valid));
    RC(wr_short(ws, &d[V_DSP_NUM_OF_ELEMS], s->num_of_elems, Vv));
    if (s->smallest_value_valid) check_array(need_V, Vv, "dsp->smallest_value should not be NULL.", s->smallest_value);
    RC(wr_floats(ws, &d[V_DSP_SMALLEST_VALUE], s->smallest_value, V, s->smallest_value_valid));
    if (s->largest_value_valid) check_array(need_V, Vv, "dsp->largest_value should not be NULL.", s->largest_value);
    RC(wr_floats(ws, &d[V_DSP_LARGEST_VALUE], s->largest_value, V, s->largest_value_valid));
    RC(wr_short(ws, &d[V_DSP_NUM_OF_INTEGERS], s->num_of_integers, s->num_of_integers_valid));
    if (s->signed_bits_valid)
        check_array("dsp->num_of_integers_valid should be 1.", s->num_of_integers_valid,
                    "dsp->signed_bits should not be NULL.", s->signed_bits);
    RC(wr_shorts(ws, &d[V_DSP_SIGNED_BITS], s->signed_bits, s->num_of_integers, s->signed_bits_valid));
    RC(wr_short(ws, &d[V_DSP_NUM_OF_BITS], s->num_of_bits, s->num_of_bits_valid));
    if (s->bit_fields_valid) check_array(need_V, Vv, "dsp->bit_fields should not be NULL.", s->bit_fields);
    RC(wr_shorts(ws, &d[V_DSP_BIT_FIELDS], s->bit_fields, v_entries_product(2, V), s->bit_fields_valid));
    RC(wr_short(ws, &d[V_DSP_AUX_CODE_1], s->aux_code_1, s->aux_code_1_valid));
    RC(wr_short(ws, &d[V_DSP_AUX_CODE_2], s->aux_code_2, s->aux_code_2_valid));
    RC(wr_short(ws, &d[V_DSP_NUM_OF_IMAGES], s->num_of_images, s->num_of_images_valid));
    RC(wr_shorts(ws, &d[V_DSP_XYSIZE], s->xysize, 2, s->xysize_valid));
    RC(wr_floats(ws, &d[V_DSP_XYPIXSZ], s->xypixsz, 2, s->xypixsz_valid));
    RC(wr_textp(ws, &d[V_DSP_IMAGE_TEXT], s->image_text, s->image_text_valid));
    if (s->pv_valid)
        check_array("dsp->num_of_images_valid should be 1.", s->num_of_images_valid, "dsp->pv should not be NULL.",
                    s->pv);
    // One entry for each image, so num_of_images must be flagged when pv is.
    RC(wr_shorts(ws, &d[V_DSP_PV], s->pv, s->num_of_images, s->pv_valid));
    RC(wr_textp(ws, &d[V_DSP_DESCRIPTION], s->description, s->description_valid));
    return 0;
}

/* ---- VWriteHeader ---- */

static int write_header(VWriteState *ws, const VHeader *vh, int kind) {
    FILE *fp = ws->fp;
    // The header is written from the start of the file, whatever the stream's position was, and
    // overwrites what is there.
    if (std::fseek(fp, 0, SEEK_SET) != 0) return V_ERR_SEEK;
    /* (0000,0000) 12, (0000,0001) 0, (0008,0000) 0, (0008,0001) 0. */
    if (put_group_length(fp, 0x0000, 12) || put_u16(fp, 0x0000) || put_u16(fp, 0x0001) || put_u32(fp, 4) ||
        put_u32(fp, 0) || put_group_length(fp, 0x0008, 0) || put_u16(fp, 0x0008) || put_u16(fp, 0x0001) ||
        put_u32(fp, 4) || put_u32(fp, 0))
        return V_ERR_WRITE;
    // The items above take 12 bytes each. The length item of group 0x0008 starts at 24, so its
    // value is at 32, and the item (0008,0001) after it is the 12 bytes already counted.
    ws->length_field = 32;
    ws->count = 12;

    RC(write_general(ws, &vh->gen));
    RC(v_close_group(ws, 0x0029));
    // Just the section matching the kind is written. The other two groups still get their length
    // items with a length of 0, so the sequence of groups is the same for all three kinds.
    if (kind == V_KIND_SCENE) RC(write_scene(ws, &vh->scn));
    RC(v_close_group(ws, 0x002B));
    if (kind == V_KIND_STRUCTURE) RC(write_structure(ws, &vh->str));
    RC(v_close_group(ws, 0x002D));
    if (kind == V_KIND_DISPLAY) RC(write_display(ws, &vh->dsp));
    // Patches the last group, 0x002D, and leaves the stream where the voxel data begin.
    return v_write_trailer(ws, kind);
}

// Returns an error code, or the status that tells of missing items, in which case the header has
// still been written to its end. group and element must have room for the whole v_missing_group
// and v_missing_element arrays.
int VWriteHeader(FILE *fp, const VHeader *vh, char *group, char *element) {
    if (!fp) v_print_fatal_error("VWriteHeader", "The specified file pointer should not be NULL.", 0);
    if (!group) v_print_fatal_error("VWriteHeader", "The group pointer should not be NULL.", 0);
    if (!element) v_print_fatal_error("VWriteHeader", "The element pointer should not be NULL.", 0);
    if (!vh) v_print_fatal_error("VWriteHeader", "gen->recognition_code should not be NULL.", 0);
    if (!vh->gen.recognition_code_valid) v_print_fatal_error("VWriteHeader", "The recognition code flag is not 1.", 0);
    if (strncmp(vh->gen.recognition_code, V_RECOGNITION_CODE, sizeof V_RECOGNITION_CODE) != 0) {
        std::printf("The error occurred in the function VWriteHeader.\n");
        std::printf("The recognition code stored in vh is not defined properly.\n");
        // The precision stops the output after 79 characters, so a field without a terminator is
        // not read past its end.
        std::printf("The current recognition code is %.79s.\n", vh->gen.recognition_code);
        std::fflush(stdout);
        // A wrong recognition code ends the whole program; the caller gets no error code to
        // handle.
        std::exit(-1);
    }

    // The data set type is settled before anything is written, so these returns leave the file as
    // it was.
    if (!vh->gen.data_set_type_valid) return V_ERR_DATA_SET_TYPE;
    int kind = v_kind_of_data_set_type(vh->gen.data_set_type);
    if (kind < 0) return V_ERR_DATA_SET_TYPE;
    // Has to come before write_header, because the section writers take their group and element
    // numbers from v_dictionary.
    int rc = v_load_dictionary("1.0", kind);
    if (rc) return rc;

    VWriteState ws;
    // Starts with a status of 0, which stays unless an item is noted as missing.
    std::memset(&ws, 0, sizeof ws);
    ws.fp = fp;
    rc = write_header(&ws, vh, kind);
    // Copied after a failed write too, so the caller's buffers are filled whenever write_header
    // has run.
    std::memcpy(group, v_missing_group, sizeof v_missing_group);
    std::memcpy(element, v_missing_element, sizeof v_missing_element);
    // A write, seek or memory error takes precedence over the status of missing items.
    return rc ? rc : ws.status;
}
