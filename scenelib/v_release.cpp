// Release of the heap items of a header record.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vheader.h"

// Frees the separately allocated items that hang off the four sections of a header record and then
// zeroes the whole record, so the same struct can be filled or released again. Each section
// gathers its pointers in a list and passes them to free, which ignores the null ones. The
// pointers must therefore be null or come from malloc or calloc, as they do after VInitSceneHeader
// and VCopyHeader. The record itself stays with the caller, and a null argument does nothing.
void VReleaseHeader(VHeader *vh) {
    if (!vh) return;
    VGeneralSection &g = vh->gen;
    for (void *p : {(void *)g.private_string_1, (void *)g.private_string_2, (void *)g.acq_string,
                    (void *)g.gray_lookup_data, (void *)g.red_lookup_data, (void *)g.green_lookup_data,
                    (void *)g.blue_lookup_data})
        std::free(p);
    VSceneSection &c = vh->scn;
    for (void *p : {(void *)c.domain, (void *)c.axis_text, (void *)c.measurement_unit,
                    (void *)c.density_measurement_unit, (void *)c.smallest_density_value,
                    (void *)c.largest_density_value, (void *)c.signed_bits, (void *)c.bit_fields,
                    (void *)c.num_of_subscenes, (void *)c.loc_of_subscenes, (void *)c.description})
        std::free(p);
    VStructureSection &t = vh->str;
    for (void *p : {(void *)t.domain, (void *)t.axis_text, (void *)t.measurement_unit,
                    (void *)t.structure_text, (void *)t.num_of_TSE, (void *)t.num_of_NTSE,
                    (void *)t.TSE_measurement_unit, (void *)t.NTSE_measurement_unit,
                    (void *)t.smallest_value, (void *)t.largest_value, (void *)t.signed_bits_in_TSE,
                    (void *)t.bit_fields_in_TSE, (void *)t.signed_bits_in_NTSE,
                    (void *)t.bit_fields_in_NTSE, (void *)t.num_of_samples, (void *)t.loc_of_samples,
                    (void *)t.description_of_element, (void *)t.parameter_vectors,
                    (void *)t.min_max_coordinates, (void *)t.volume, (void *)t.surface_area,
                    (void *)t.rate_of_change_volume, (void *)t.description})
        std::free(p);
    VDisplaySection &d = vh->dsp;
    for (void *p : {(void *)d.smallest_value, (void *)d.largest_value, (void *)d.signed_bits,
                    (void *)d.bit_fields, (void *)d.image_text, (void *)d.pv, (void *)d.description})
        std::free(p);
    // Wiping the pointers keeps a second release from freeing the same blocks twice.
    std::memset(vh, 0, sizeof *vh);
}
