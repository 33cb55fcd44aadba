/*
 * v_internal.h - internal operations of the scene file library: the data
 * dictionary table, the header status bookkeeping, the byte-order converting
 * item input and output, and the pieces of the header reader and writer.
 * Not for use outside scenelib/ (and its unit tests).
 */
#ifndef V_INTERNAL_H
#define V_INTERNAL_H

#include <cstdint>
#include <cstdio>

#include "vheader.h"

/* One line of a data dictionary: where an item lives and how serious its
   absence is ("1", "1D", "2", "2D", "3"). */
typedef struct {
    unsigned short group;
    unsigned short element;
    char type[4];
} VDictEntry;

enum { V_DICTIONARY_SIZE = 100 };

/* Kinds of file, each with its own dictionary. */
enum VFileKind { V_KIND_SCENE = 0, V_KIND_STRUCTURE = 1, V_KIND_DISPLAY = 2 };

/* Entries of each kind's dictionary that the library uses: 32 general
   entries, then the kind's section. */
enum { V_GENERAL_ITEMS = 32, V_SCENE_ITEMS = 19, V_STRUCTURE_ITEMS = 33, V_DISPLAY_ITEMS = 17 };

/* Positions of each section's items in its dictionary, counted from the
   first entry after the general ones. */
enum VSceneItem {
    V_SCN_DIMENSION,
    V_SCN_DOMAIN,
    V_SCN_AXIS_TEXT,
    V_SCN_MEASUREMENT_UNIT,
    V_SCN_NUM_OF_DENSITY_VALUES,
    V_SCN_DENSITY_MEASUREMENT_UNIT,
    V_SCN_SMALLEST_DENSITY_VALUE,
    V_SCN_LARGEST_DENSITY_VALUE,
    V_SCN_NUM_OF_INTEGERS,
    V_SCN_SIGNED_BITS,
    V_SCN_NUM_OF_BITS,
    V_SCN_BIT_FIELDS,
    V_SCN_AUX_CODE_1,
    V_SCN_AUX_CODE_2,
    V_SCN_XYSIZE,
    V_SCN_NUM_OF_SUBSCENES,
    V_SCN_XYPIXSZ,
    V_SCN_LOC_OF_SUBSCENES,
    V_SCN_DESCRIPTION
};
enum VStructureItem {
    V_STR_DIMENSION,
    V_STR_NUM_OF_STRUCTURES,
    V_STR_DOMAIN,
    V_STR_AXIS_TEXT,
    V_STR_MEASUREMENT_UNIT,
    V_STR_STRUCTURE_TEXT,
    V_STR_NUM_OF_TSE,
    V_STR_NUM_OF_NTSE,
    V_STR_NUM_OF_COMPONENTS_IN_TSE,
    V_STR_NUM_OF_COMPONENTS_IN_NTSE,
    V_STR_TSE_MEASUREMENT_UNIT,
    V_STR_NTSE_MEASUREMENT_UNIT,
    V_STR_SMALLEST_VALUE,
    V_STR_LARGEST_VALUE,
    V_STR_NUM_OF_INTEGERS_IN_TSE,
    V_STR_SIGNED_BITS_IN_TSE,
    V_STR_NUM_OF_BITS_IN_TSE,
    V_STR_BIT_FIELDS_IN_TSE,
    V_STR_NUM_OF_INTEGERS_IN_NTSE,
    V_STR_SIGNED_BITS_IN_NTSE,
    V_STR_NUM_OF_BITS_IN_NTSE,
    V_STR_BIT_FIELDS_IN_NTSE,
    V_STR_NUM_OF_SAMPLES,
    V_STR_XYSIZE,
    V_STR_LOC_OF_SAMPLES,
    V_STR_NUM_OF_ELEMENTS,
    V_STR_DESCRIPTION_OF_ELEMENT,
    V_STR_PARAMETER_VECTORS,
    V_STR_MIN_MAX_COORDINATES,
    V_STR_VOLUME,
    V_STR_SURFACE_AREA,
    V_STR_RATE_OF_CHANGE_VOLUME,
    V_STR_DESCRIPTION
};
enum VDisplayItem {
    V_DSP_DIMENSION,
    V_DSP_MEASUREMENT_UNIT,
    V_DSP_NUM_OF_ELEMS,
    V_DSP_SMALLEST_VALUE,
    V_DSP_LARGEST_VALUE,
    V_DSP_NUM_OF_INTEGERS,
    V_DSP_SIGNED_BITS,
    V_DSP_NUM_OF_BITS,
    V_DSP_BIT_FIELDS,
    V_DSP_AUX_CODE_1,
    V_DSP_AUX_CODE_2,
    V_DSP_NUM_OF_IMAGES,
    V_DSP_XYSIZE,
    V_DSP_XYPIXSZ,
    V_DSP_IMAGE_TEXT,
    V_DSP_PV,
    V_DSP_DESCRIPTION
};
static_assert(V_SCN_DESCRIPTION + 1 == V_SCENE_ITEMS && V_STR_DESCRIPTION + 1 == V_STRUCTURE_ITEMS &&
                  V_DSP_DESCRIPTION + 1 == V_DISPLAY_ITEMS,
              "one name per item of each section");

/* The largest array (in entries) that a header may make the reader allocate
   from its count items; larger counts are taken as not matching the stored
   item, so that a damaged count cannot exhaust memory. */
enum { V_MAX_ARRAY_ENTRIES = 1 << 22 };

/* The process-wide dictionary table, loaded by v_load_dictionary. */
extern VDictEntry v_dictionary[V_DICTIONARY_SIZE];
extern int v_dictionary_entries;

/* The process-wide missing-item pair: four lowercase hex digits each, or
   empty texts. */
extern char v_missing_group[5];
extern char v_missing_element[5];

/* Loads $ORVELAN_ENV/FILES/<stem><version>.SPC for the kind into the table.
   Result 0; 7 when ORVELAN_ENV is unset; 103 when the file cannot be opened,
   holds more than 100 entries or fewer than the kind uses, or has a line
   that does not scan as "group element type word" (type of at most three
   characters, numbers of 16 bits). */
int v_load_dictionary(const char *version, int kind);

/* The kind of file for a data set type: V_KIND_*, or -1 when unknown. */
int v_kind_of_data_set_type(int data_set_type);

/* Raises *status for the entry's type code and records the missing-item
   pair with each raise, and with every absent item while *status is 0. */
void v_note_missing_item(int *status, const VDictEntry *entry);

/* Clears the missing-item pair. */
void v_clear_missing_item(void);

/* Host byte order, found at run time from two probes. */
enum VByteOrder4 {
    V_ORDER_BIG = 0,          /* probe 0x00010203: no conversion */
    V_ORDER_LITTLE = 1,       /* probe 0x03020100: reverse the four bytes */
    V_ORDER_HALF_SWAPPED = 2, /* probe 0x01000302: swap the bytes of each half */
    V_ORDER_HALVES = 3,       /* probe 0x02030001: swap the two halves */
    V_ORDER_UNKNOWN = 4       /* anything else: read unconverted, write nothing */
};

/* Classification of the probes (bytes 00 01 and 00 01 02 03 taken as host
   integers). */
int v_order4_from_probe(uint32_t probe32);
int v_swap2_from_probe(uint16_t probe16);

/* Converts count items of size 2 or 4 in place between file order and the
   given host order (each conversion is its own inverse). */
void v_convert_items(void *buf, int size, int count, int swap2, int order4);

/* v_read_items and v_write_items for a given host order (the tests use them
   to cover every layout on any machine). */
int v_read_items_in_order(void *buf, int size, int count, FILE *fp, int swap2, int order4);
int v_write_items_in_order(const void *buf, int size, int count, FILE *fp, int swap2, int order4);

/* Byte-order converting input and output of items of 1, 2 or 4 bytes.
   v_read_items converts in place only when every item was read; the result
   is the number of items read. v_write_items never alters buf; the result is
   the number of items written. */
int v_read_items(void *buf, int size, int count, FILE *fp);
int v_write_items(const void *buf, int size, int count, FILE *fp);
/* Converts count items of size 1, 2 or 4 in place from host to file order;
   0 (nothing converted) for 4-byte items on a host of unknown layout. */
int v_convert_to_file_order(void *buf, int size, int count);

/* VCloseData's work short of the close: fills in the length fields left at
   0 by VWriteHeader. Result 0, 2, 3, 5 or 100; fp stays open. */
int v_complete_lengths(FILE *fp);

/* For the tests of voutput.h: named temporaries in place of nameless ones
   (named 1), as where the file system has no O_TMPFILE, and a failure
   (EIO) made before the n-th replacement of the next commit
   (fail_at_replacement n, 0 for none). */
void v_output_test_settings(int named, int fail_at_replacement);

/* The forward walk of the reader through the file, in step with the
   dictionary. */
typedef struct {
    FILE *fp;
    long long file_size;      /* bytes in the file, for bounding item lengths */
    int status;               /* header status: 0, 104, 106, 107 */
    unsigned short group;     /* last (group, element) read from the file */
    unsigned short element;
    int read_next;            /* read a new (group, element) before comparing */
    int present;              /* the last item decoded was found with L > 0 */
} VReadState;

/* Positions the file at the length field of the entry's item when it is
   found (*found = 1), or leaves the walk where it is (*found = 0) and notes
   the item as missing. Result 0, 2 (read) or 5 (seek). */
int v_locate_item(VReadState *rs, const VDictEntry *entry, int *found);

/* The writer's open group: where its length value lies and how many bytes
   it holds so far. */
typedef struct {
    FILE *fp;
    int status;
    long length_field;
    unsigned long count;
} VWriteState;

/* Writes the open group's length, then the group-length item of next_group,
   which becomes the open group. Result 0, 3 or 5. */
int v_close_group(VWriteState *ws, unsigned short next_group);

/* Closes the last group and writes the 20-byte trailer of the kind. The file
   is left at the first voxel byte. Result 0, 3 or 5. */
int v_write_trailer(VWriteState *ws, int kind);

/* Data group and data element of a kind. */
void v_data_item_of_kind(int kind, unsigned short *group, unsigned short *element);

/* The entry counts of the record's arrays as the writer writes them (and
   the deep copy copies them). The product of counts, -1 when a factor is
   negative; */
long long v_entries_product(long long a, long long b = 1, long long c = 1);
/* the entries of a nested list (num_of_subscenes, num_of_samples) for a
   dimension: one below dimension 4; otherwise, level by level, the entries
   counted by the previous level follow it; */
long long v_nested_entries(const short *list, int dimension);
/* the sum of the first `entries` entries of a list (0 for NULL). */
long long v_sum_entries(const short *list, long long entries);

#endif /* V_INTERNAL_H */
