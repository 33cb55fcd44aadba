/*
 * Turns a header already read into aligned text, one line per item. describeItems goes through the
 * general section and then the scene section, tests an item's valid flag before printing it, and
 * passes the formatted value to a Lines object that gathers the output. The dimension and the
 * number of density values are taken early in the scene section because they give the lengths of
 * arrays printed after them. statusMeaning stands apart and needs only the result number.
 */
#include "header_text.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace im0 {

namespace {

// Six significant digits at most, with trailing zeros dropped: 2.50 prints as 2.5 and 1234567 as
// 1.23457e+06.
std::string num(double v) {
    char t[48];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

class Lines {
public:
    // Pads the name to 24 columns so that the values line up. Only the name passes through the
    // 40-byte buffer, which has room for 34 characters of it; the value is streamed separately and
    // may be of any length.
    void item(const char *name, const std::string &value) {
        char t[40];
        std::snprintf(t, sizeof t, "    %-24s ", name);
        out_ << t << value << "\n";
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Prints all values when count is at most shown; otherwise the first shown - 2, an ellipsis and
// the last one. With 20 values and shown 12, indices 0 to 9 are printed, then i jumps to 19 and
// the loop ends after it. A count of zero gives an empty string, a null array "(none)".
template <typename T>
std::string list(const T *values, int count, int shown = 12) {
    if (!values) return "(none)";
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (count > shown && i == shown - 2) {
            s += "... ";
            i = count - 1;
        }
        s += num(values[i]);
        if (i + 1 < count) s += " ";
    }
    return s;
}

// The argument must not be null, which is why items held by pointer are tested for null as well as
// for their valid flag before they come here.
std::string text(const char *t) { return std::string("\"") + t + "\""; }

}  // namespace

// A number without a text of its own is still reported, as "result N", so an unexpected status is
// not lost.
std::string statusMeaning(int status) {
    switch (status) {
    case 0: return "every item present";
    case 104: return "an item that programs need (type \"1\") is absent; the programs refuse this scene";
    case 106: return "an item of type \"1D\" is absent (none of type \"1\"); the programs accept it";
    case 107: return "only items of type \"2\", \"2D\" or \"3\" are absent; the programs accept it";
    default: return "result " + std::to_string(status);
    }
}

std::string describeItems(const VHeader &vh) {
    Lines l;
    const VGeneralSection &g = vh.gen;
    if (g.recognition_code_valid) l.item("recognition_code", text(g.recognition_code));
    if (g.date_valid) l.item("date", text(g.date));
    if (g.time_valid) l.item("time", text(g.time));
    if (g.data_set_type_valid)
        l.item("data_set_type", std::to_string(g.data_set_type) +
                                    (g.data_set_type == 0 || g.data_set_type == 1 ? " (scene)" : ""));
    if (g.ident_code_valid) l.item("ident_code", text(g.ident_code));
    // Three parallel arrays let one loop print the five similar items; an entry must keep the same
    // index in all three.
    const char *identNames[5] = {"ident_text_1", "ident_text_2", "ident_text_3", "ident_text_4", "ident_text_5"};
    const char *identTexts[5] = {g.ident_text_1, g.ident_text_2, g.ident_text_3, g.ident_text_4, g.ident_text_5};
    const bool identValid[5] = {g.ident_text_1_valid != 0, g.ident_text_2_valid != 0, g.ident_text_3_valid != 0,
                                g.ident_text_4_valid != 0, g.ident_text_5_valid != 0};
    for (int i = 0; i < 5; ++i)
        if (identValid[i]) l.item(identNames[i], text(identTexts[i]));
    if (g.file_name_1_valid) l.item("file_name_1", text(g.file_name_1));
    if (g.file_name_2_valid) l.item("file_name_2", text(g.file_name_2));
    if (g.private_string_1_valid && g.private_string_1) l.item("private_string_1", text(g.private_string_1));
    if (g.private_string_2_valid && g.private_string_2) l.item("private_string_2", text(g.private_string_2));
    if (g.patient_text_1_valid) l.item("patient_text_1", text(g.patient_text_1));
    if (g.patient_text_2_valid) l.item("patient_text_2", text(g.patient_text_2));
    if (g.acq_value_1_valid) l.item("acq_value_1", num(g.acq_value_1));
    if (g.kvp_valid) l.item("kvp", list(g.kvp, 2));
    if (g.acq_value_2_valid) l.item("acq_value_2", num(g.acq_value_2));
    if (g.acq_value_3_valid) l.item("acq_value_3", num(g.acq_value_3));
    if (g.acq_string_valid && g.acq_string) l.item("acq_string", text(g.acq_string));
    if (g.acq_value_4_valid) l.item("acq_value_4", num(g.acq_value_4));
    if (g.relation_code_1_valid) l.item("relation_code_1", text(g.relation_code_1));
    if (g.relation_code_2_valid) l.item("relation_code_2", text(g.relation_code_2));
    if (g.gray_descriptor_valid) l.item("gray_descriptor", list(g.gray_descriptor, 3));
    if (g.red_descriptor_valid) l.item("red_descriptor", list(g.red_descriptor, 3));
    if (g.green_descriptor_valid) l.item("green_descriptor", list(g.green_descriptor, 3));
    if (g.blue_descriptor_valid) l.item("blue_descriptor", list(g.blue_descriptor, 3));
    // Lookup tables are summarised by their length, the first number of the matching descriptor,
    // instead of being listed.
    if (g.gray_lookup_data_valid) l.item("gray_lookup_data", std::to_string(g.gray_descriptor[0]) + " entries");
    if (g.red_lookup_data_valid) l.item("red_lookup_data", std::to_string(g.red_descriptor[0]) + " entries");
    if (g.green_lookup_data_valid) l.item("green_lookup_data", std::to_string(g.green_descriptor[0]) + " entries");
    if (g.blue_lookup_data_valid) l.item("blue_lookup_data", std::to_string(g.blue_descriptor[0]) + " entries");

    const VSceneSection &s = vh.scn;
    // An absent count becomes 0. Lists sized by D or V then print as empty without reading their
    // arrays, and the domain and axis labels are left out.
    const int D = s.dimension_valid ? s.dimension : 0;
    const int V = s.num_of_density_values_valid ? s.num_of_density_values : 0;
    if (s.dimension_valid) l.item("dimension", std::to_string(s.dimension));
    if (s.domain_valid && s.domain && D > 0) {
        // The array holds D origin coordinates followed by D axis vectors of D components. For D =
        // 3 the origin is at 0 to 2 and the axes start at 3, 6 and 9.
        std::string d = "origin (" + list(s.domain, D) + "), axes";
        for (int a = 0; a < D; ++a) d += " (" + list(s.domain + D + a * D, D) + ")";
        l.item("domain", d);
    }
    if (s.axis_text_valid && s.axis_text && D > 0) {
        std::string t;
        for (int a = 0; a < D; ++a) t += (a ? " \\ " : "") + std::string(s.axis_text[a]);
        l.item("axis_text", text(t.c_str()));
    }
    if (s.measurement_unit_valid) l.item("measurement_unit", list(s.measurement_unit, D));
    if (s.num_of_density_values_valid) l.item("num_of_density_values", std::to_string(V));
    if (s.density_measurement_unit_valid) l.item("density_measurement_unit", list(s.density_measurement_unit, V));
    if (s.smallest_density_value_valid) l.item("smallest_density_value", list(s.smallest_density_value, V));
    if (s.largest_density_value_valid) l.item("largest_density_value", list(s.largest_density_value, V));
    if (s.num_of_integers_valid) l.item("num_of_integers", std::to_string(s.num_of_integers));
    if (s.signed_bits_valid) l.item("signed_bits", list(s.signed_bits, s.num_of_integers));
    if (s.num_of_bits_valid) l.item("num_of_bits", std::to_string(s.num_of_bits));
    // Two numbers for each density value, hence 2 * V.
    if (s.bit_fields_valid) l.item("bit_fields", list(s.bit_fields, 2 * V));
    if (s.aux_code_1_valid) l.item("aux_code_1", std::to_string(s.aux_code_1));
    if (s.aux_code_2_valid) l.item("aux_code_2", std::to_string(s.aux_code_2));
    if (s.xysize_valid) l.item("xysize", list(s.xysize, 2));
    int subscenes = 0;
    if (s.num_of_subscenes_valid && s.num_of_subscenes) {
        // In a 4-dimensional scene the first entry counts the volumes and one slice count per
        // volume follows, so a first entry of 5 means 6 entries in all. Otherwise the slice count
        // is the only entry.
        subscenes = D == 4 ? 1 + s.num_of_subscenes[0] : 1;
        l.item("num_of_subscenes", list(s.num_of_subscenes, subscenes));
    }
    if (s.xypixsz_valid) l.item("xypixsz", list(s.xypixsz, 2));
    if (s.loc_of_subscenes_valid && s.loc_of_subscenes && s.num_of_subscenes) {
        // For dimension 4 the locations of the volumes and of all their slices share one array:
        // entries 2, 10, 12 give 2 + 10 + 12 = 24 locations.
        int n = s.num_of_subscenes[0];
        if (D == 4)
            for (int i = 1; i <= s.num_of_subscenes[0]; ++i) n += s.num_of_subscenes[i];
        std::string t = std::to_string(n) + (n == 1 ? " location: " : " locations: ") + list(s.loc_of_subscenes, n, 8);
        if (D == 3 && n > 2) {
            // Every step is compared with the first one, within a thousandth of it, to absorb the
            // rounding of stored locations: a first step of 3 allows a difference of 0.003. Two
            // locations have a single step, so the test starts at three.
            double step = s.loc_of_subscenes[1] - s.loc_of_subscenes[0];
            bool uniform = true;
            for (int k = 1; k < n && uniform; ++k)
                if (std::fabs((s.loc_of_subscenes[k] - s.loc_of_subscenes[k - 1]) - step) > 1e-3 * std::fabs(step))
                    uniform = false;
            t += uniform ? " (steps of " + num(step) + ")" : " (uneven steps)";
        }
        l.item("loc_of_subscenes", t);
    }
    if (s.description_valid && s.description) l.item("description", text(s.description));
    return l.text();
}

}  // namespace im0
