/*
 * vheader.h - the scene file library: the in-memory header record of IM0
 * scene, structure and display files and the public V operations on them.
 *
 * A file is a sequence of big-endian (group, element, length, value) items
 * described by the data dictionaries under $ORVELAN_ENV/FILES, followed by
 * the voxel data. Every operation returns a result code (VResult below) or,
 * on a programming error, ends the process through v_print_fatal_error.
 *
 * Ownership: every pointer in a record filled by VReadHeader is allocated
 * with malloc and belongs to the caller, who releases it with free (or all
 * of them at once with VReleaseHeader).
 * VWriteHeader only reads the record.
 *
 * The dictionary table and the header status bookkeeping are process-wide:
 * call VReadHeader and VWriteHeader from one thread at a time.
 */
#ifndef VHEADER_H
#define VHEADER_H

#include <cstdio>

/* Result codes of the library. 104, 106 and 107 are not errors: the header
   was read or written whole, but items were absent. */
enum VResult {
    V_OK = 0,
    V_ERR_MEMORY = 1,
    V_ERR_READ = 2,
    V_ERR_WRITE = 3,
    V_ERR_OPEN = 4,
    V_ERR_SEEK = 5,
    V_ERR_ENV = 7,
    V_ERR_FRAMING = 100,
    V_ERR_DATA_SET_TYPE = 102,
    V_ERR_DICTIONARY = 103,
    V_STATUS_MISSING_1 = 104,   /* an item of type code "1" is absent */
    V_ERR_RECOGNITION = 105,
    V_STATUS_MISSING_1D = 106,  /* an item of type code "1D" is absent, none of "1" */
    V_STATUS_MISSING_2 = 107    /* an item of type "2", "2D" or "3" is absent, none more serious */
};

/* The recognition code every file carries. */
#define V_RECOGNITION_CODE "ORVELAN1.0"

/* One 300-byte slot of a slots* item (axis_text, structure_text). */
typedef char VSlot[300];

/* General section: items 0 to 31, common to every kind of file. */
typedef struct {
    char recognition_code[80];
    char date[15];
    char time[15];
    short data_set_type;          /* 0 or 1 scene, 100..122 structure, 200 display */
    char ident_code[10];
    char ident_text_1[80];
    char ident_text_2[80];
    char ident_text_3[80];
    char ident_text_4[80];
    char ident_text_5[80];
    char file_name_1[80];
    char file_name_2[80];
    char *private_string_1;
    char *private_string_2;
    char patient_text_1[80];
    char patient_text_2[80];
    float acq_value_1;
    float kvp[2];
    float acq_value_2;
    float acq_value_3;
    char *acq_string;
    float acq_value_4;
    char relation_code_1[10];
    char relation_code_2[10];
    short gray_descriptor[3];     /* [0] is the number of table entries */
    short red_descriptor[3];
    short green_descriptor[3];
    short blue_descriptor[3];
    short *gray_lookup_data;
    short *red_lookup_data;
    short *green_lookup_data;
    short *blue_lookup_data;

    unsigned recognition_code_valid : 1;
    unsigned date_valid : 1;
    unsigned time_valid : 1;
    unsigned data_set_type_valid : 1;
    unsigned ident_code_valid : 1;
    unsigned ident_text_1_valid : 1;
    unsigned ident_text_2_valid : 1;
    unsigned ident_text_3_valid : 1;
    unsigned ident_text_4_valid : 1;
    unsigned ident_text_5_valid : 1;
    unsigned file_name_1_valid : 1;
    unsigned file_name_2_valid : 1;
    unsigned private_string_1_valid : 1;
    unsigned private_string_2_valid : 1;
    unsigned patient_text_1_valid : 1;
    unsigned patient_text_2_valid : 1;
    unsigned acq_value_1_valid : 1;
    unsigned kvp_valid : 1;
    unsigned acq_value_2_valid : 1;
    unsigned acq_value_3_valid : 1;
    unsigned acq_string_valid : 1;
    unsigned acq_value_4_valid : 1;
    unsigned relation_code_1_valid : 1;
    unsigned relation_code_2_valid : 1;
    unsigned gray_descriptor_valid : 1;
    unsigned red_descriptor_valid : 1;
    unsigned green_descriptor_valid : 1;
    unsigned blue_descriptor_valid : 1;
    unsigned gray_lookup_data_valid : 1;
    unsigned red_lookup_data_valid : 1;
    unsigned green_lookup_data_valid : 1;
    unsigned blue_lookup_data_valid : 1;
} VGeneralSection;

/* Scene section: items 0 to 18, group 0x0029. D = dimension,
   V = num_of_density_values, I = num_of_integers. */
typedef struct {
    short dimension;                  /* 3: a volume of slices; 4: a series of volumes */
    float *domain;                    /* D x (D+1): origin, then one axis vector per axis */
    VSlot *axis_text;                 /* D slots */
    short *measurement_unit;          /* D */
    short num_of_density_values;
    short *density_measurement_unit;  /* V */
    float *smallest_density_value;    /* V */
    float *largest_density_value;     /* V */
    short num_of_integers;
    short *signed_bits;               /* I */
    short num_of_bits;                /* bits per voxel: 1, 8 or 16 */
    short *bit_fields;                /* 2 x V: first and last bit of each value */
    short aux_code_1;
    short aux_code_2;
    short xysize[2];                  /* [0] voxels per row, [1] rows per slice */
    short *num_of_subscenes;          /* D 3: one entry, the slice count; D 4: T, then T counts */
    float xypixsz[2];                 /* voxel size along x and y */
    float *loc_of_subscenes;          /* D 3: one location per slice */
    char *description;

    unsigned dimension_valid : 1;
    unsigned domain_valid : 1;
    unsigned axis_text_valid : 1;
    unsigned measurement_unit_valid : 1;
    unsigned num_of_density_values_valid : 1;
    unsigned density_measurement_unit_valid : 1;
    unsigned smallest_density_value_valid : 1;
    unsigned largest_density_value_valid : 1;
    unsigned num_of_integers_valid : 1;
    unsigned signed_bits_valid : 1;
    unsigned num_of_bits_valid : 1;
    unsigned bit_fields_valid : 1;
    unsigned aux_code_1_valid : 1;
    unsigned aux_code_2_valid : 1;
    unsigned xysize_valid : 1;
    unsigned num_of_subscenes_valid : 1;
    unsigned xypixsz_valid : 1;
    unsigned loc_of_subscenes_valid : 1;
    unsigned description_valid : 1;
} VSceneSection;

/* Structure section: items 0 to 32, group 0x002B. S = num_of_structures. */
typedef struct {
    short dimension;
    short num_of_structures;
    float *domain;                    /* S x D x (D+1) */
    VSlot *axis_text;                 /* D slots */
    short *measurement_unit;          /* D */
    VSlot *structure_text;            /* S slots */
    int *num_of_TSE;                  /* S */
    int *num_of_NTSE;                 /* S */
    short num_of_components_in_TSE;
    short num_of_components_in_NTSE;
    short *TSE_measurement_unit;
    short *NTSE_measurement_unit;
    float *smallest_value;            /* S x components in TSE */
    float *largest_value;
    short num_of_integers_in_TSE;
    short *signed_bits_in_TSE;
    short num_of_bits_in_TSE;
    short *bit_fields_in_TSE;
    short num_of_integers_in_NTSE;
    short *signed_bits_in_NTSE;
    short num_of_bits_in_NTSE;
    short *bit_fields_in_NTSE;
    short *num_of_samples;
    float xysize[2];
    float *loc_of_samples;
    short num_of_elements;
    short *description_of_element;
    float *parameter_vectors;
    float *min_max_coordinates;
    float *volume;
    float *surface_area;
    float *rate_of_change_volume;
    char *description;

    unsigned dimension_valid : 1;
    unsigned num_of_structures_valid : 1;
    unsigned domain_valid : 1;
    unsigned axis_text_valid : 1;
    unsigned measurement_unit_valid : 1;
    unsigned structure_text_valid : 1;
    unsigned num_of_TSE_valid : 1;
    unsigned num_of_NTSE_valid : 1;
    unsigned num_of_components_in_TSE_valid : 1;
    unsigned num_of_components_in_NTSE_valid : 1;
    unsigned TSE_measurement_unit_valid : 1;
    unsigned NTSE_measurement_unit_valid : 1;
    unsigned smallest_value_valid : 1;
    unsigned largest_value_valid : 1;
    unsigned num_of_integers_in_TSE_valid : 1;
    unsigned signed_bits_in_TSE_valid : 1;
    unsigned num_of_bits_in_TSE_valid : 1;
    unsigned bit_fields_in_TSE_valid : 1;
    unsigned num_of_integers_in_NTSE_valid : 1;
    unsigned signed_bits_in_NTSE_valid : 1;
    unsigned num_of_bits_in_NTSE_valid : 1;
    unsigned bit_fields_in_NTSE_valid : 1;
    unsigned num_of_samples_valid : 1;
    unsigned xysize_valid : 1;
    unsigned loc_of_samples_valid : 1;
    unsigned num_of_elements_valid : 1;
    unsigned description_of_element_valid : 1;
    unsigned parameter_vectors_valid : 1;
    unsigned min_max_coordinates_valid : 1;
    unsigned volume_valid : 1;
    unsigned surface_area_valid : 1;
    unsigned rate_of_change_volume_valid : 1;
    unsigned description_valid : 1;
} VStructureSection;

/* Display section: items 0 to 16, group 0x002D. */
typedef struct {
    short dimension;
    short measurement_unit[2];
    short num_of_elems;
    float *smallest_value;
    float *largest_value;
    short num_of_integers;
    short *signed_bits;
    short num_of_bits;
    short *bit_fields;
    short aux_code_1;
    short aux_code_2;
    short num_of_images;
    short xysize[2];
    float xypixsz[2];
    char *image_text;
    short *pv;
    char *description;

    unsigned dimension_valid : 1;
    unsigned measurement_unit_valid : 1;
    unsigned num_of_elems_valid : 1;
    unsigned smallest_value_valid : 1;
    unsigned largest_value_valid : 1;
    unsigned num_of_integers_valid : 1;
    unsigned signed_bits_valid : 1;
    unsigned num_of_bits_valid : 1;
    unsigned bit_fields_valid : 1;
    unsigned aux_code_1_valid : 1;
    unsigned aux_code_2_valid : 1;
    unsigned num_of_images_valid : 1;
    unsigned xysize_valid : 1;
    unsigned xypixsz_valid : 1;
    unsigned image_text_valid : 1;
    unsigned pv_valid : 1;
    unsigned description_valid : 1;
} VDisplaySection;

/* The header of one file: the general section and one section per kind,
   embedded one after the other; data_set_type says which is in use. */
typedef struct {
    VGeneralSection gen;
    VSceneSection scn;
    VStructureSection str;
    VDisplaySection dsp;
} VHeader;

/* Finds the offset of the first voxel byte by walking the group-length
   items from byte 0. Result 0, 2 (read), 5 (seek) or 100 (framing). */
int VGetHeaderLength(FILE *fp, int *hdrlen);

/* Opens path for reading ("rb", close-on-exec) as fopen does, but without
   waiting: a FIFO without a writer or a device opens at once (and
   VReadHeader then refuses it). NULL with errno set when it cannot be
   opened. */
FILE *VOpenRead(const char *path);

/* Decodes the header at the start of fp into *vh (cleared first). group and
   element (at least 5 bytes each) receive the missing-item pair. Result 0,
   104/106/107 when items are absent, or an error code.
   A header is outside input: a stream that is not a regular file (a FIFO,
   a device, a directory) is a read failure (2) before anything is read,
   the record untouched; an item longer than the rest of the file is a
   read failure (2); a count from the file that is negative or would size an
   array beyond 4M entries gives no array for the items it counts (pointer
   NULL, flag clear, status raised as for a stored count that differs). */
int VReadHeader(FILE *fp, VHeader *vh, char *group, char *element);

/* Writes *vh as the header at the start of fp and leaves fp at the first
   voxel byte. A file later completed with VCloseData must be open for
   reading too ("wb+"). Result 0, 104/106/107, or an error code.
   The arrays must hold the entries their count items give: in particular
   num_of_subscenes holds 1 + num_of_subscenes[0] entries for dimension 4
   (and the nested count above that), so a tool that replaces it with a
   one-entry list also sets dimension 3. */
int VWriteHeader(FILE *fp, const VHeader *vh, char *group, char *element);

/* Positions fp at header length + offset. Result 0, 2, 5 or 100. */
int VLocateData(FILE *fp, int offset);

/* Reads items of size 1, 2 or 4 bytes from the current position into data,
   converting 2- and 4-byte items to host order. *items_read is always set.
   Result 0 when all items were read, 2 otherwise. */
int VReadData(void *data, int size, int items, FILE *fp, int *items_read);

/* Writes items of size 1, 2 or 4 bytes in file order without altering the
   caller's buffer. *items_written is always set. Result 0 or 3. */
int VWriteData(const void *data, int size, int items, FILE *fp, int *items_written);

/* Writes items of size 1, 2 or 4 bytes at byte position of fp's file, for
   large blocks: data are converted to file order in place (the buffer is
   left so, in part after a failure) and go out in positioned writes of a
   megabyte on fp's descriptor, past the stream's buffer and without moving
   the stream (which is flushed first). *items_written is always set.
   Result 0, 5 when the file cannot be positioned (a pipe), or 3; errno
   tells why. */
int VWriteDataAt(void *data, int size, int items, FILE *fp, long long position, int *items_written);

/* Fills in the length-to-end and data group length fields left at 0 by
   VWriteHeader, then closes fp. Result 0 or an error: 2, 5, 100, or 3 for a
   failed write, flush or close. fp is released on every path, success or
   failure: the caller never closes it again. (For an output written under
   a temporary name, VOutputCommitScene in voutput.h does the same and
   renames the file into place.) */
int VCloseData(FILE *fp);

/* Appends a four-line record to 3DORVELAN.ERR in the current directory.
   Result 0, or 4 when the log cannot be opened. */
int VWriteError(const char *process, const char *function, const char *msg);

/* Looks code up in $ORVELAN_ENV/FILES/ERROR_CODES, copies its text into msg
   (at least 200 bytes) and logs it with VWriteError. Result 0, 4 or 7. */
int VDecodeError(const char *process, const char *function, int code, char *msg);

/* Removes the calling process's line from BG_STATUS.COM in the current
   directory. Result 0, 3 or 4. */
int VRemoveBgStatusEntry(void);

/* Frees every heap item (texts, slots, arrays) of all four sections of *vh,
   as filled by VReadHeader or built with malloc, and clears the record. A
   NULL vh is ignored. */
void VReleaseHeader(VHeader *vh);

/* Prints the three fatal-error lines to standard output and ends the
   process with exit status -1. */
[[noreturn]] void v_print_fatal_error(const char *function, const char *msg, int value);

#endif /* VHEADER_H */
