/*
 * parameters.cpp - the fuzzyseg command line.
 *
 * The option loop runs in passes: a pass tests the options in table order
 * at the current argument, each match consuming its values; a pass that
 * takes no counting option ends the loop, and so does an argument that is
 * no option at all (silently: the rest of the line is ignored). -seeds,
 * -seed_file, -track_algorithm and -scale_file do not count.
 */
#include "parameters.h"

#include "job_end.h"
#include "vnumber.h"
#include "vscene.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vprogram.h"

run_parameters_t run_parameters;

void reset_run_parameters()
{
    memset(&run_parameters, 0, sizeof run_parameters);
    run_parameters.cutoff_threshold = 1;
    run_parameters.max_scale = 8;
    run_parameters.track_algorithm = 2;
}

void print_usage_text(FILE *out, const char *program)
{
    fprintf(out, "Usage: %s <in> <out>", program);
    fprintf(out, " -objects <nob> <moi> <soi> <foi> [-mode <mdi>]");
    fprintf(out, " -seeds <nSeeds> <x,y,z...>");
    fprintf(out, " -homogeneity <sh> <fh>");
    fprintf(out, " -space <fs> -tolerance <tv>");
    fprintf(out, " [-affinity <ax> <ay> <az> (not needed for 2D)]");
    fprintf(out, " [-cutoff_threshold <cth>]");
    fprintf(out, " [-max_scale <msc>]");
    fprintf(out, " [-iteration <itn>]");
    fprintf(out, " [-track_algorithm <ta>] ");
    fprintf(out, " [-selected_object <so>]");
    fprintf(out, "     nob: Numbr of Objects\n");
    fprintf(out, "     moi, soi, foi, mdi: mean, sigma, function, mode (optional) \n");
    fprintf(out, "     nSeeds,     the number of seeds for object 1\n");
    fprintf(out, "     sh, fh: sigman and function for homogeneity\n");
    fprintf(out, "     fs: weighting function for scale-based neighborhood\n");
    fprintf(out, "     tv: tolerance value for scale computation\n");
    fprintf(out, "     ax: x_affinity filename (optional)\n");
    fprintf(out, "     ay: y_affinity filename (optional)\n");
    fprintf(out, "     az: z_affinity filename (optional)\n");
    fprintf(out, "     cth: cutoff threshold (optional)\n");
    fprintf(out, "     msc: maximum scale (optional)\n");
    fprintf(out, "     ta: tracking algorithm: 0=hheap, 1=chash, 2=chash2\n");
    fprintf(out, "     itn: maximum iteration number (optional)\n");
    fprintf(out, "     so: selected object number (1 for the first) (optional)\n");
    fprintf(out, "     Functions: 0=Gaussian; 1=Linear; 2=Box\n");
    fprintf(out, "     Function modes: 0=regular; 1=step-down; 2=step-up\n");
}

void print_usage(int parsed, char **argv, const char *reason)
{
    printf("Parsed upto: \n");
    for (int i = 0; i < parsed; i++)
        printf("%s ", argv[i]);
    printf("\n------------------------------------\n\n");
    fflush(stdout);
    print_usage_text(stderr, argv[0]);
    if (reason != NULL)
        fprintf(stderr, "%s\n", reason);
    jobEnd(1);
}

namespace {

/* The parse state: arguments and the current index. Every scan of a value
   that is missing or does not yield exactly one value ends in usage with
   the arguments up to and including the failing one. */
struct option_walk {
    int argc;
    char **argv;
    int i;

    [[noreturn]] void usage_through(int index, const char *reason = NULL) const
    {
        print_usage(index + 1 < argc ? index + 1 : argc, argv, reason);
    }
    bool at(const char *option) const { return i < argc && strcmp(argv[i], option) == 0; }
    /* Values are read whole (vnumber.h); the line that refuses one names
       the option, or `name` when given. */
    int scan_int(int index, const char *name = NULL) const
    {
        if (index >= argc)
            usage_through(index);
        long value = 0;
        char reason[300];
        if (VParseInteger(argv[index], name != NULL ? name : argv[i], INT_MIN, INT_MAX, &value, reason,
                          sizeof reason) != 0)
            usage_through(index, reason);
        return static_cast<int>(value);
    }
    double scan_double(int index) const
    {
        if (index >= argc)
            usage_through(index);
        double value = 0;
        char reason[300];
        if (VParseReal(argv[index], argv[i], &value, reason, sizeof reason) != 0)
            usage_through(index, reason);
        return value;
    }
    const char *word(int index) const
    {
        if (index >= argc)
            usage_through(index - 1);
        return argv[index];
    }
};

/* Reads the seeds of -seed_file: one "x y z" a line; empty lines and lines
   starting with '#' are skipped. Ends the run with one line naming the file
   (and the line) when it cannot be read or holds a bad line. */
int read_seed_file(const char *path, int seeds[][3])
{
    FILE *fp = fopen(path, "r");
    if (fp == NULL)
        jobFail(1, "Can not open seed file %s: %s", path, strerror(errno));
    int count = 0, line_number = 0;
    char line[512];
    while (fgets(line, sizeof line, fp) != NULL) {
        line_number++;
        size_t length = strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            fclose(fp);
            jobFail(1, "%s line %d: the line is too long for a seed \"x y z\"", path, line_number);
        }
        char *words[3] = {NULL, NULL, NULL};
        int n = 0;
        for (char *save = NULL, *w = strtok_r(line, " \t\r\n", &save); w != NULL; w = strtok_r(NULL, " \t\r\n", &save))
            if (n++ < 3)
                words[n - 1] = w;
        if (n == 0 || words[0][0] == '#')
            continue;
        char name[64], reason[300];
        snprintf(name, sizeof name, "line %d", line_number);
        if (n != 3) {
            fclose(fp);
            jobFail(1, "%s line %d: a seed is three whole numbers \"x y z\"", path, line_number);
        }
        if (count == FUZZY_MAX_SEEDS) {
            fclose(fp);
            printf("Too many seeds, need to be less than 1000. \n");
            jobFail(1, "%s: more than %d seeds", path, FUZZY_MAX_SEEDS);
        }
        for (int k = 0; k < 3; k++) {
            long v = 0;
            if (VParseInteger(words[k], name, INT_MIN, INT_MAX, &v, reason, sizeof reason) != 0) {
                fclose(fp);
                jobFail(1, "%s %s", path, reason);
            }
            seeds[count][k] = static_cast<int>(v);
        }
        count++;
    }
    bool failed = ferror(fp) != 0;
    int error = errno;
    fclose(fp);
    if (failed)
        jobFail(1, "Can not read seed file %s: %s", path, strerror(error));
    return count;
}

}  // namespace

void parse_options(int argc, char **argv, int slice_count)
{
    run_parameters_t &rp = run_parameters;
    option_walk w{argc, argv, 3};
    int counted = 0;
    bool objects_given = false, homogeneity_given = false, space_given = false;
    bool tolerance_given = false, affinity_given = false;
    /* The seeds come from -seeds (the last one counts, as ever) or from
       -seed_file, not from both. */
    bool seeds_listed = false, seeds_from_file = false;
    auto seeds_from = [&](bool file) {
        if (file ? seeds_listed : seeds_from_file)
            print_usage(w.i, argv, "-seeds and -seed_file: give the seeds with one of them, not both");
        (file ? seeds_from_file : seeds_listed) = true;
    };

    for (;;) {
        int counted_before = counted;

        if (w.at("-objects")) {
            if (objects_given) {
                printf("Objects defined twice\n");
                print_usage(w.i, argv);
            }
            int nob = w.scan_int(w.i + 1);
            if (nob < 1 || nob > FUZZY_MAX_OBJECTS) {
                printf("Number of objects must be from 1 to %d (got %d)\n", FUZZY_MAX_OBJECTS, nob);
                jobEnd(1);
            }
            int k = w.i + 2;
            for (int j = 0; j < nob; j++) {
                rp.object_mean[j] = w.scan_int(k);
                rp.object_sigma[j] = w.scan_double(k + 1);
                rp.object_function[j] = w.scan_int(k + 2);
                k += 3;
                rp.object_mode[j] = 0;
                if (k < argc && strcmp(argv[k], "-mode") == 0) {
                    int mode = w.scan_int(k + 1, "-mode");
                    if (mode > 2) {
                        printf("Valid modes: 0, 1, 2\n");
                        print_usage(k + 2, argv);
                    }
                    rp.object_mode[j] = mode;
                    k += 2;
                }
            }
            rp.num_of_objects = nob;
            objects_given = true;
            w.i = k;
            counted++;
        }
        if (w.at("-seed_file")) {
            seeds_from(true);
            rp.seed_file = w.word(w.i + 1);
            rp.num_of_seeds = read_seed_file(rp.seed_file, rp.seed_table);
            w.i += 2;
        }
        if (w.at("-seeds")) {
            seeds_from(false);
            int count = w.scan_int(w.i + 1);
            if (count < 0)
                w.usage_through(w.i + 1);
            if (count > FUZZY_MAX_SEEDS) {
                printf("Too many seeds, need to be less than 1000. \n");
                jobEnd(1);
            }
            int k = w.i + 2;
            for (int s = 0; s < count; s++) {
                rp.seed_table[s][0] = w.scan_int(k);
                rp.seed_table[s][1] = w.scan_int(k + 1);
                rp.seed_table[s][2] = w.scan_int(k + 2);
                k += 3;
            }
            rp.num_of_seeds = count;
            w.i = k;
        }
        if (w.at("-homogeneity")) {
            if (homogeneity_given) {
                printf("Homogeneity parameters defined twice\n");
                print_usage(w.i, argv);
            }
            rp.homogeneity_sigma = w.scan_double(w.i + 1);
            rp.homogeneity_function = w.scan_int(w.i + 2);
            homogeneity_given = true;
            w.i += 3;
            counted++;
        }
        if (w.at("-space")) {
            if (space_given) {
                printf("Weighting function defined twice\n");
                print_usage(w.i, argv);
            }
            rp.weight_function = w.scan_int(w.i + 1);
            space_given = true;
            w.i += 2;
            counted++;
        }
        if (w.at("-tolerance")) {
            if (tolerance_given) {
                printf("Tolerance value defined twice\n");
                print_usage(w.i, argv);
            }
            rp.tolerance = w.scan_double(w.i + 1);
            tolerance_given = true;
            w.i += 2;
            counted++;
        }
        if (w.at("-max_iteration")) {
            if (rp.iteration_given) {
                printf("Iteration number defined twice\n");
                print_usage(w.i, argv);
            }
            rp.max_iteration = w.scan_int(w.i + 1);
            rp.iteration_given = 1;
            w.i += 2;
            counted++;
        }
        if (w.at("-cutoff_threshold")) {
            int value = w.scan_int(w.i + 1);
            if (value < 0) {
                printf("Cutoff threshold must be +ve\n");
                print_usage(w.i + 2, argv);
            }
            rp.cutoff_threshold = value;
            w.i += 2;
            counted++;
        }
        if (w.at("-max_scale")) {
            int value = w.scan_int(w.i + 1);
            if (value < 1) {
                printf("Maximum scale must be greater than 1.\n");
                print_usage(w.i + 2, argv);
            }
            rp.max_scale = value;
            w.i += 2;
            counted++;
        }
        if (w.at("-track_algorithm")) {
            if (w.i + 1 >= argc)
                print_usage(w.i + 1, argv);
            long value = 0;
            char reason[300];
            if (VParseInteger(argv[w.i + 1], "-track_algorithm", INT_MIN, INT_MAX, &value, reason, sizeof reason) != 0)
                print_usage(w.i + 1, argv, reason);
            rp.track_algorithm = static_cast<int>(value);
            w.i += 2;
        }
        if (w.at("-selected_object")) {
            rp.selected_object = w.scan_int(w.i + 1) - 1;
            w.i += 2;
            counted++;
        }
        if (w.at("-scale_file")) {
            rp.scale_file = w.word(w.i + 1);
            rp.scale_flag = 1;
            w.i += 2;
        }
        if (w.at("-affinity_file")) {
            if (affinity_given) {
                printf("Affinity files defined twice\n");
                print_usage(w.i, argv);
            }
            int names = slice_count == 1 ? 2 : 3;
            if (w.i + names >= argc)
                print_usage(w.i + 1, argv);
            for (int k = 0; k < names; k++)
                rp.affinity_files[k] = argv[w.i + 1 + k];
            rp.affinity_flag = 1;
            affinity_given = true;
            w.i += names + 1;
            counted++;
        }
        if (w.at("-object_affn_flag")) {
            rp.object_affn_flag = w.scan_int(w.i + 1);
            w.i += 2;
            counted++;
        }
        if (w.at("-mask")) {
            rp.mask_path = w.word(w.i + 1);
            w.i += 2;
            counted++;
        }
        if (w.at("-union_affinity_flag")) {
            rp.union_affinity_flag = w.scan_int(w.i + 1);
            w.i += 2;
            counted++;
        }
        if (w.at("-iter_relative_flag")) {
            rp.iter_relative_flag = w.scan_int(w.i + 1);
            w.i += 2;
            counted++;
        }

        if (w.i >= argc || counted == counted_before)
            break;
    }
}

void parse_arguments(int argc, char **argv)
{
    reset_run_parameters();
    if (argc < 3)
        print_usage(argc, argv);
    run_parameters.input_path = argv[1];
    run_parameters.output_path = argv[2];

    FILE *fp = fopen(argv[1], "rb");
    if (fp == NULL) {
        int error = errno;
        fprintf(stderr, "File open error!\n");
        jobFail(1, "%s: %s", argv[1], strerror(error));
    }
    char group[6] = "", element[6] = "";
    int result = VReadHeader(fp, &run_parameters.input_header, group, element);
    fclose(fp);
    run_parameters.header_result = result;
    if (!VHeaderResultUsable(result)) {
        fprintf(stderr, "file = %s; group = %s; element = %s\n", argv[1], group, element);
        fprintf(stderr, "IM0 header reading error!\n");
        if (const char *hint = VHeaderProblemHint(argv[1], result))
            fprintf(stderr, "%s\n", hint);
        jobEnd(1);
    }

    if (argc < 10)
        print_usage(3, argv);

    const VSceneSection &scn = run_parameters.input_header.scn;
    int slices = scn.num_of_subscenes != NULL ? scn.num_of_subscenes[0] : 0;
    parse_options(argc, argv, slices);
}

std::string check_run_parameters(const run_parameters_t &rp)
{
    char line[400];
    const VSceneSection &scn = rp.input_header.scn;
    const char *in = rp.input_path != NULL ? rp.input_path : "input";

    if (scn.dimension != 3) {
        snprintf(line, sizeof line, "%s: a scene of dimension %d; fuzzyseg takes 3-D scenes only", in, scn.dimension);
        return line;
    }
    if (scn.num_of_bits != 8 && scn.num_of_bits != 16) {
        snprintf(line, sizeof line, "%s: voxels of %d bits; fuzzyseg takes 8- or 16-bit scenes only", in, scn.num_of_bits);
        return line;
    }
    int slices = scn.num_of_subscenes != NULL ? scn.num_of_subscenes[0] : 0;
    if (scn.xysize[0] <= 0 || scn.xysize[1] <= 0 || slices <= 0) {
        snprintf(line, sizeof line, "%s: bad scene size %d x %d x %d", in, scn.xysize[0], scn.xysize[1], slices);
        return line;
    }
    if (!(scn.xypixsz[0] > 0) || !(scn.xypixsz[1] > 0)) {
        snprintf(line, sizeof line, "%s: voxel size %g x %g must be positive", in, scn.xypixsz[0], scn.xypixsz[1]);
        return line;
    }
    char reason[300];
    if (VCheckFiniteGeometry(&rp.input_header, reason, sizeof reason) != 0) {
        snprintf(line, sizeof line, "%s: %s", in, reason);
        return line;
    }
    if (slices >= 2 && scn.loc_of_subscenes == NULL) {
        snprintf(line, sizeof line, "%s: the slice locations are missing", in);
        return line;
    }
    if (scn.largest_density_value == NULL) {
        snprintf(line, sizeof line, "%s: the largest density value is missing", in);
        return line;
    }
    long long data_bytes = static_cast<long long>(scn.xysize[0]) * scn.xysize[1] * slices * (scn.num_of_bits / 8);
    if (data_bytes > INT_MAX) {
        snprintf(line, sizeof line, "%s: %d x %d x %d voxels of %d bits are too large (at most %d data bytes)", in,
                 scn.xysize[0], scn.xysize[1], slices, scn.num_of_bits, INT_MAX);
        return line;
    }
    if (rp.num_of_objects < 1 || rp.num_of_objects > FUZZY_MAX_OBJECTS) {
        snprintf(line, sizeof line, "-objects: the number of objects must be from 1 to %d (got %d)", FUZZY_MAX_OBJECTS,
                 rp.num_of_objects);
        return line;
    }
    for (int j = 0; j < rp.num_of_objects; j++) {
        if (!(rp.object_sigma[j] > 0)) {
            snprintf(line, sizeof line, "-objects: the sigma of object %d must be greater than 0 (got %g)", j + 1,
                     rp.object_sigma[j]);
            return line;
        }
        if (!std::isfinite(rp.object_sigma[j])) {
            snprintf(line, sizeof line, "-objects: the sigma of object %d must be finite (got %g)", j + 1,
                     rp.object_sigma[j]);
            return line;
        }
    }
    if (!(rp.homogeneity_sigma > 0)) {
        snprintf(line, sizeof line, "-homogeneity: the sigma must be greater than 0 (got %g)", rp.homogeneity_sigma);
        return line;
    }
    if (!std::isfinite(rp.homogeneity_sigma)) {
        snprintf(line, sizeof line, "-homogeneity: the sigma must be finite (got %g)", rp.homogeneity_sigma);
        return line;
    }
    if (!std::isfinite(rp.tolerance)) {
        snprintf(line, sizeof line, "-tolerance: the tolerance must be finite (got %g)", rp.tolerance);
        return line;
    }
    if (rp.weight_function < 0 || rp.weight_function > 2) {
        snprintf(line, sizeof line, "-space: the weighting function must be 0, 1 or 2 (got %d)", rp.weight_function);
        return line;
    }
    if (rp.max_scale > 255) {
        snprintf(line, sizeof line, "-max_scale: the maximum scale must be at most 255 (got %d)", rp.max_scale);
        return line;
    }
    for (int s = 0; s < rp.num_of_seeds; s++) {
        const int *seed = rp.seed_table[s];
        if (seed[0] < 0 || seed[0] >= scn.xysize[0] || seed[1] < 0 || seed[1] >= scn.xysize[1] || seed[2] < 0 ||
            seed[2] >= slices) {
            snprintf(line, sizeof line, "-seeds: seed %d (%d, %d, %d) lies outside the %d x %d x %d scene", s + 1,
                     seed[0], seed[1], seed[2], scn.xysize[0], scn.xysize[1], slices);
            return line;
        }
    }
    return "";
}
