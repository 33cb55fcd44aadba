// lib_util.h - helpers of the library's own tests: headers written to and
// read from anonymous files, and complete records of each kind.
#ifndef LIB_UTIL_H
#define LIB_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scene_fixture.h"
#include "vheader.h"

namespace lt {

// The initial values remain when no temporary file could be opened: rc is then -1 and both codes
// are "?", which a test can tell from texts filled in by VWriteHeader.
struct WriteResult {
    int rc = -1;
    std::string bytes;
    char group[6] = "?";
    char element[6] = "?";
};

// Returns the whole file regardless of the current position and leaves the stream at its end. The
// stream must be open for reading as well as writing, as tmpfile's is.
inline std::string fileBytes(FILE *fp) {
    std::string out;
    std::fflush(fp);
    std::rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    // Appending with the count n keeps zero bytes, which binary headers contain; treating buf as a
    // C string would cut the result at the first one.
    return out;
}

// VWriteHeader into an anonymous file; the bytes of the whole file.
inline WriteResult writeHeader(const VHeader &vh) {
    WriteResult r;
    FILE *fp = std::tmpfile();
    if (!fp) return r;
    r.rc = VWriteHeader(fp, &vh, r.group, r.element);
    // The bytes are collected whatever rc says, so a test can also inspect what a failed write
    // left. They must be read before fclose, which deletes the temporary file.
    r.bytes = fileBytes(fp);
    std::fclose(fp);
    return r;
}

// As with WriteResult, rc -1 together with "?" means that the reader was not reached.
struct ReadResult {
    int rc = -1;
    char group[6] = "?";
    char element[6] = "?";
};

// VReadHeader of the given bytes; *vh receives the record (zero when the
// reader fails before it clears the record).
inline ReadResult readHeader(const std::string &bytes, VHeader *vh) {
    ReadResult r;
    // Clearing comes before tmpfile so that *vh is defined on every return. Memory that an earlier
    // record still holds is not freed here, so the caller has to release it first.
    std::memset(vh, 0, sizeof *vh);
    FILE *fp = std::tmpfile();
    if (!fp) return r;
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    // C requires a repositioning call between writing and reading on one stream, and the reader
    // has to start at the first byte.
    std::rewind(fp);
    r.rc = VReadHeader(fp, vh, r.group, r.element);
    std::fclose(fp);
    return r;
}

// Copies the values in order into memory from malloc, which has to be released with free. The
// length is not stored, so the count fields of the record must agree with the list. T has to be a
// plain type, since no constructor runs.
template <typename T>
T *heap(std::initializer_list<T> values) {
    T *p = static_cast<T *>(std::malloc(values.size() * sizeof(T)));
    size_t i = 0;
    for (T v : values) p[i++] = v;
    return p;
}

// The extra byte holds the terminator; the copy belongs to the record it is put into.
inline char *heapText(const char *s) {
    char *p = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
}

// calloc fills the rest of each slot with zeros, so the bytes after a short text are the same in
// every run. Each text must fit its slot together with the terminator.
inline VSlot *heapSlots(std::initializer_list<const char *> texts) {
    VSlot *p = static_cast<VSlot *>(std::calloc(texts.size(), sizeof(VSlot)));
    size_t i = 0;
    for (const char *t : texts) std::strcpy(p[i++], t);
    return p;
}

// Every general item present.
inline void fillGeneral(VGeneralSection &g, short dataSetType) {
    // Pointer fields are overwritten without being freed, so the section should hold no memory of
    // its own when this is called.
    std::strcpy(g.recognition_code, V_RECOGNITION_CODE);
    std::strcpy(g.date, "2026.12.21");
    std::strcpy(g.time, "10:20:30");
    g.data_set_type = dataSetType;
    std::strcpy(g.ident_code, "ID7");
    // The text lengths mix odd and even, such as 22, 1, 5 and 4, so that items of both kinds are
    // written.
    std::strcpy(g.ident_text_1, "first identifying text");
    std::strcpy(g.ident_text_2, "2");
    std::strcpy(g.ident_text_3, "three");
    std::strcpy(g.ident_text_4, "four");
    std::strcpy(g.ident_text_5, "five!");
    std::strcpy(g.file_name_1, "out.IM0");
    std::strcpy(g.file_name_2, "in.IM0");
    g.private_string_1 = heapText("a private text of some length");
    g.private_string_2 = heapText("x");
    std::strcpy(g.patient_text_1, "patient one");
    std::strcpy(g.patient_text_2, "patient two");
    g.acq_value_1 = 1.5f;
    g.kvp[0] = 120.0f;
    g.kvp[1] = -0.25f;
    g.acq_value_2 = 2.0f;
    // Unlike the other values here, 1.0e-3 has no exact binary form, so it shows whether the
    // conversion to the file and back keeps the nearest float.
    g.acq_value_3 = 1.0e-3f;
    g.acq_string = heapText("acquired");
    g.acq_value_4 = 32767.0f;
    std::strcpy(g.relation_code_1, "R1");
    std::strcpy(g.relation_code_2, "REL");
    // The first number is the length of the matching lookup table: 3 for gray, 2 for red and
    // green, 1 for blue. Only d[0] changes between the copies, and the tables below must be
    // changed along with it.
    short d[3] = {3, 0, 16};
    std::memcpy(g.gray_descriptor, d, sizeof d);
    d[0] = 2;
    std::memcpy(g.red_descriptor, d, sizeof d);
    std::memcpy(g.green_descriptor, d, sizeof d);
    d[0] = 1;
    std::memcpy(g.blue_descriptor, d, sizeof d);
    g.gray_lookup_data = heap<short>({0, 100, 4095});
    g.red_lookup_data = heap<short>({-1, 7});
    g.green_lookup_data = heap<short>({8, 9});
    g.blue_lookup_data = heap<short>({10});
    // Setting a value does not mark it as present; each item has its own flag. An item added above
    // needs its flag here too.
    g.recognition_code_valid = g.date_valid = g.time_valid = g.data_set_type_valid = 1;
    g.ident_code_valid = g.ident_text_1_valid = g.ident_text_2_valid = g.ident_text_3_valid = 1;
    g.ident_text_4_valid = g.ident_text_5_valid = g.file_name_1_valid = g.file_name_2_valid = 1;
    g.private_string_1_valid = g.private_string_2_valid = g.patient_text_1_valid = g.patient_text_2_valid = 1;
    g.acq_value_1_valid = g.kvp_valid = g.acq_value_2_valid = g.acq_value_3_valid = g.acq_string_valid = 1;
    g.acq_value_4_valid = g.relation_code_1_valid = g.relation_code_2_valid = 1;
    g.gray_descriptor_valid = g.red_descriptor_valid = g.green_descriptor_valid = g.blue_descriptor_valid = 1;
    g.gray_lookup_data_valid = g.red_lookup_data_valid = g.green_lookup_data_valid = g.blue_lookup_data_valid = 1;
}

// A scene record with every item present (dimension 3, 4 slices).
inline VHeader fullScene() {
    scenetest::Scene s(6, 4, 4, 16);
    s.voxels[3] = 1000;
    // One location for each of the four slices, set before makeHeader turns the scene into a
    // record.
    s.locations = {0.0f, 0.5f, 1.0f, 1.5f};
    VHeader vh = scenetest::makeHeader(s);
    // Runs after makeHeader so that these general values are the ones that remain in the record.
    fillGeneral(vh.gen, 0);
    VSceneSection &c = vh.scn;
    // Three texts for the three dimensions. The record owns this memory, and the caller of
    // fullScene has to free it.
    c.axis_text = heapSlots({"x axis", "y", "z axis odd"});
    c.axis_text_valid = 1;
    c.density_measurement_unit = heap<short>({5});
    c.density_measurement_unit_valid = 1;
    c.aux_code_1 = 4;
    c.aux_code_1_valid = 1;
    c.aux_code_2 = -3;
    c.aux_code_2_valid = 1;
    c.description = heapText("a scene for the tests");
    c.description_valid = 1;
    return vh;
}

// A structure record with every item present.
inline VHeader fullStructure() {
    VHeader vh;
    // Sections and pointers that are not filled below must be zero, since the record is otherwise
    // uninitialized.
    std::memset(&vh, 0, sizeof vh);
    fillGeneral(vh.gen, 110);
    VStructureSection &s = vh.str;
    s.dimension = 3;
    s.num_of_structures = 2;
    s.domain = static_cast<float *>(std::calloc(24, sizeof(float)));
    // All entries differ and are multiples of 0.5, so they are exact as floats and a misplaced
    // value can be noticed.
    for (int i = 0; i < 24; ++i) s.domain[i] = 0.5f * static_cast<float>(i);
    s.axis_text = heapSlots({"x", "y", "z"});
    s.measurement_unit = heap<short>({3, 3, 4});
    s.structure_text = heapSlots({"first", "second structure"});
    // One entry for each of the two structures. 100000 does not fit in 16 bits and -2 is negative,
    // so a lost upper half or sign would show.
    s.num_of_TSE = heap<int>({100000, 7});
    s.num_of_NTSE = heap<int>({-2, 3});
    // These counts fix the array lengths that follow: two TSE units and one NTSE unit.
    s.num_of_components_in_TSE = 2;
    s.num_of_components_in_NTSE = 1;
    s.TSE_measurement_unit = heap<short>({1, 2});
    s.NTSE_measurement_unit = heap<short>({3});
    s.smallest_value = heap<float>({0.0f, 1.0f, 2.0f, 3.0f});
    s.largest_value = heap<float>({10.0f, 11.0f, 12.0f, 13.0f});
    s.num_of_integers_in_TSE = 1;
    s.signed_bits_in_TSE = heap<short>({1});
    s.num_of_bits_in_TSE = 16;
    // A first and last bit for each component: 0 to 7 and 8 to 15 fill the 16 bits of TSE, while
    // the single pair in NTSE covers its 8 bits.
    s.bit_fields_in_TSE = heap<short>({0, 7, 8, 15});
    s.num_of_integers_in_NTSE = 1;
    s.signed_bits_in_NTSE = heap<short>({0});
    s.num_of_bits_in_NTSE = 8;
    s.bit_fields_in_NTSE = heap<short>({0, 7});
    s.num_of_samples = heap<short>({3});
    s.xysize[0] = 0.75f;
    s.xysize[1] = 1.25f;
    // Three locations, matching the 3 in num_of_samples; the two have to change together.
    s.loc_of_samples = heap<float>({0.0f, 2.0f, 4.0f});
    s.num_of_elements = 2;
    s.description_of_element = heap<short>({4, 5});
    s.parameter_vectors = heap<float>({1.0f, 2.0f, 3.0f, 4.0f});
    // A minimum and a maximum on three axes for two structures makes 12 values, here running from
    // -6 to 5 so that both signs occur.
    s.min_max_coordinates = static_cast<float *>(std::calloc(12, sizeof(float)));
    for (int i = 0; i < 12; ++i) s.min_max_coordinates[i] = static_cast<float>(i) - 6.0f;
    // Volume, surface area and rate of change have one entry for each structure; the rates include
    // a negative one.
    s.volume = heap<float>({100.0f, 200.0f});
    s.surface_area = heap<float>({50.0f, 60.0f});
    s.rate_of_change_volume = heap<float>({0.125f, -0.125f});
    s.description = heapText("structures");
    // These flags make every item count as present. A test that wants an item missing can clear
    // its flag, but the memory behind it still has to be freed.
    s.dimension_valid = s.num_of_structures_valid = s.domain_valid = s.axis_text_valid = 1;
    s.measurement_unit_valid = s.structure_text_valid = s.num_of_TSE_valid = s.num_of_NTSE_valid = 1;
    s.num_of_components_in_TSE_valid = s.num_of_components_in_NTSE_valid = 1;
    s.TSE_measurement_unit_valid = s.NTSE_measurement_unit_valid = 1;
    s.smallest_value_valid = s.largest_value_valid = 1;
    s.num_of_integers_in_TSE_valid = s.signed_bits_in_TSE_valid = s.num_of_bits_in_TSE_valid = 1;
    s.bit_fields_in_TSE_valid = s.num_of_integers_in_NTSE_valid = s.signed_bits_in_NTSE_valid = 1;
    s.num_of_bits_in_NTSE_valid = s.bit_fields_in_NTSE_valid = s.num_of_samples_valid = 1;
    s.xysize_valid = s.loc_of_samples_valid = s.num_of_elements_valid = s.description_of_element_valid = 1;
    s.parameter_vectors_valid = s.min_max_coordinates_valid = s.volume_valid = s.surface_area_valid = 1;
    s.rate_of_change_volume_valid = s.description_valid = 1;
    return vh;
}

// A display record with every item present.
inline VHeader fullDisplay() {
    VHeader vh;
    // As in fullStructure, everything not set below has to be zero.
    std::memset(&vh, 0, sizeof vh);
    fillGeneral(vh.gen, 200);
    VDisplaySection &d = vh.dsp;
    d.dimension = 2;
    d.measurement_unit[0] = 1;
    d.measurement_unit[1] = 2;
    // One element means one entry in each of the smallest and largest values and one bit field
    // pair, 0 to 7, matching the 8 bits.
    d.num_of_elems = 1;
    d.smallest_value = heap<float>({0.0f});
    d.largest_value = heap<float>({255.0f});
    d.num_of_integers = 1;
    d.signed_bits = heap<short>({0});
    d.num_of_bits = 8;
    d.bit_fields = heap<short>({0, 7});
    d.aux_code_1 = 5;
    d.aux_code_2 = 6;
    d.num_of_images = 2;
    d.xysize[0] = 64;
    d.xysize[1] = 48;
    d.xypixsz[0] = 0.5f;
    d.xypixsz[1] = 0.5f;
    d.image_text = heapText("images");
    // Two entries, the same number as num_of_images.
    d.pv = heap<short>({1, 2});
    d.description = heapText("a display");
    // Presence flags for the display items; those of the general section were already set by
    // fillGeneral.
    d.dimension_valid = d.measurement_unit_valid = d.num_of_elems_valid = d.smallest_value_valid = 1;
    d.largest_value_valid = d.num_of_integers_valid = d.signed_bits_valid = d.num_of_bits_valid = 1;
    d.bit_fields_valid = d.aux_code_1_valid = d.aux_code_2_valid = d.num_of_images_valid = 1;
    d.xysize_valid = d.xypixsz_valid = d.image_text_valid = d.pv_valid = d.description_valid = 1;
    return vh;
}

}  // namespace lt

#endif
