/*
 * parameters.h - the fuzzyseg command line: the master's run parameters,
 * parse_arguments, print_usage, and the checks that the master makes before
 * it sends any work.
 */
#ifndef FUZZYSEG_PARAMETERS_H
#define FUZZYSEG_PARAMETERS_H

#include <string>

#include "records.h"
#include "vheader.h"

/* Everything the command line sets. Paths and names point into argv. */
struct run_parameters_t {
    const char *input_path;
    const char *output_path;
    VHeader input_header;
    int header_result;                 /* VReadHeader result (usable: VHeaderResultUsable) */

    int num_of_objects;
    int object_mean[FUZZY_MAX_OBJECTS];
    double object_sigma[FUZZY_MAX_OBJECTS];
    int object_function[FUZZY_MAX_OBJECTS];
    int object_mode[FUZZY_MAX_OBJECTS];

    const char *seed_file;             /* -seed_file: the seeds, one "x y z" a line */
    int num_of_seeds;
    int seed_table[FUZZY_MAX_SEEDS][3]; /* x (column), y (row), z (slice) */

    double homogeneity_sigma;
    int homogeneity_function;
    int weight_function;               /* -space: 0 Gaussian, 1 linear, 2 box */
    double tolerance;
    int max_iteration;
    int iteration_given;
    int cutoff_threshold;              /* default 1 */
    int max_scale;                     /* default 8 */
    int track_algorithm;               /* default 2 */
    int selected_object;               /* 0-based */
    const char *scale_file;
    int scale_flag;
    const char *affinity_files[3];
    int affinity_flag;
    int object_affn_flag;
    const char *mask_path;
    int union_affinity_flag;
    int iter_relative_flag;
};

/* Zero-fills *rp and sets the defaults. */
void reset_run_parameters(run_parameters_t *rp);

/* Resets *rp, records the paths, reads the input header into it (refusing
   a file that cannot be opened or a header read result that
   VHeaderResultUsable refuses), and walks the options with parse_options.
   Ends the process on any failure. */
void parse_arguments(int argc, char **argv, run_parameters_t *rp);

/* The option loop alone, from argument 3 on, filling *rp; slice_count is
   the input's slice count (it decides how many names -affinity_file takes). Ends the
   process through print_usage on a malformed command line, and with status 1
   after "Too many seeds..." or a bad object count. */
void parse_options(int argc, char **argv, int slice_count, run_parameters_t *rp);

/* The usage text, naming the program as given. */
void print_usage_text(FILE *out, const char *program);

/* Echoes the first `parsed` arguments on standard output, prints the usage
   text on the error stream, then the reason (one line) when given, and ends
   the process with status 1. */
[[noreturn]] void print_usage(int parsed, char **argv, const char *reason = NULL);

/* The checks the master makes before it sends work: header geometry and
   depth, object count, sigmas, weighting function, max_scale, seeds inside
   the scene. Returns an empty string when the run can go on, otherwise the
   one-line reason. */
std::string check_run_parameters(const run_parameters_t &rp);

#endif
