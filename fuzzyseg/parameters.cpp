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

// The zero fill is itself the default for every field not set below: selected_object 0 is the
// first object, iteration_given 0 means not given, and the paths are null. It wipes the whole
// record, so parse_arguments calls it before it stores anything there.
void reset_run_parameters(run_parameters_t *rp)
{
    memset(rp, 0, sizeof *rp);
    rp->cutoff_threshold = 1;
    rp->max_scale = 8;
    rp->track_algorithm = 2;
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

// `parsed` is a count, not an index. Callers pass w.i to echo what comes before the current
// option, w.i + 1 to include the option itself and w.i + 2 to include its value too. With w.i at 3
// the first form echoes argv[0] to argv[2]. The count must not exceed argc, because nothing here
// checks it.
void print_usage(int parsed, char **argv, const char *reason)
{
    printf("Parsed upto: \n");
    for (int i = 0; i < parsed; i++)
        printf("%s ", argv[i]);
    printf("\n------------------------------------\n\n");
    // Standard output may be buffered while the error stream is not; without the flush the usage
    // text could appear before the echoed arguments when both go to one terminal.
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
    // Index of the option word being handled, not of its value. Handlers move it only after their
    // values are read, because the scans take the option's name from argv[i] for the refusal line.
    int i;

    // `index` is the failing argument, so index + 1 arguments are echoed, cut to argc when the
    // value is missing. With argc 10 and a value wanted at index 10, the echo stops after 10
    // arguments and never reaches the null pointer at argv[argc].
    [[noreturn]] void usage_through(int index, const char *reason = NULL) const
    {
        print_usage(index + 1 < argc ? index + 1 : argc, argv, reason);
    }
    // The bound is tested first because a handler may leave i at argc in the middle of a pass; the
    // remaining table entries then simply do not match.
    bool at(const char *option) const { return i < argc && strcmp(argv[i], option) == 0; }
    /* Values are read whole (vnumber.h); the line that refuses one names
       the option, or `name` when given. */
    int scan_int(int index, const char *name = NULL) const
    {
        if (index >= argc)
            usage_through(index);
        long value = 0;
        char reason[300];
        // The limits INT_MIN and INT_MAX are what make the cast to int below lossless: a longer
        // number is refused here rather than cut.
        if (VParseInteger(argv[index], name != NULL ? name : argv[i], INT_MIN, INT_MAX, &value, reason,
                          sizeof reason) != 0)
            usage_through(index, reason);
        return static_cast<int>(value);
    }
    // No range is applied here. The sign of the sigmas, and whether sigmas and tolerance are
    // finite, are judged later by check_run_parameters.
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
    // Takes the argument as it stands, even one that begins with '-': in "-mask -space" the word
    // "-space" becomes the mask path. The pointer returned is argv's own, so argv must outlive the
    // record that keeps it.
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
        // A full buffer of 511 characters without a newline means that the next fgets would return
        // the rest as a line of its own, and one seed could be read as two. The test comes before
        // the '#' test, so an overlong comment line is refused as well.
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            fclose(fp);
            jobFail(1, "%s line %d: the line is too long for a seed \"x y z\"", path, line_number);
        }
        char *words[3] = {NULL, NULL, NULL};
        int n = 0;
        // All words are counted but only the first three are kept, so a fourth word gives n = 4
        // and is refused below. '\r' is among the separators so that files with CRLF line ends
        // read the same.
        for (char *save = NULL, *w = strtok_r(line, " \t\r\n", &save); w != NULL; w = strtok_r(NULL, " \t\r\n", &save))
            if (n++ < 3)
                words[n - 1] = w;
        // n == 0 must be tested first, since words[0] is then null. The '#' is looked for in the
        // first word, not the first column, so an indented comment is skipped too.
        if (n == 0 || words[0][0] == '#')
            continue;
        char name[64], reason[300];
        // Stands in for the option name in VParseInteger's refusal line, which is then printed
        // after the path.
        snprintf(name, sizeof name, "line %d", line_number);
        if (n != 3) {
            fclose(fp);
            jobFail(1, "%s line %d: a seed is three whole numbers \"x y z\"", path, line_number);
        }
        // Tested only once a further seed has been found and before its row is written: 1000 seeds
        // fill rows 0 to 999, and blank or comment lines after them still pass.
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
    // fgets returns null both at the end of the file and on a read error; only ferror tells them
    // apart. errno is saved before fclose, which may overwrite it.
    bool failed = ferror(fp) != 0;
    int error = errno;
    fclose(fp);
    if (failed)
        jobFail(1, "Can not read seed file %s: %s", path, strerror(error));
    // A file with nothing but comments and blank lines is no failure here; it gives 0 seeds.
    return count;
}

/* The walk through the options, with what the handlers share. */
struct option_parse {
    option_walk w;
    int slice_count;
    run_parameters_t &rp;     /* what the options fill in */
    /* The seeds come from -seeds (the last one counts, as ever) or from
       -seed_file, not from both. */
    bool seeds_listed = false, seeds_from_file = false;

    // Refuses only the other source: a second -seeds, or a second -seed_file, passes and replaces
    // the earlier list. Both handlers call it before reading their values, so the echo stops just
    // before the conflicting option.
    void seeds_from(bool file)
    {
        if (file ? seeds_listed : seeds_from_file)
            print_usage(w.i, w.argv, "-seeds and -seed_file: give the seeds with one of them, not both");
        (file ? seeds_from_file : seeds_listed) = true;
    }
};

/* The handlers: each reads its option's values at w.i and moves w.i past
   them. */
template <int run_parameters_t::*field>
void int_value(option_parse &p)
{
    // The field is a template argument, so each option gets a plain function of the type the
    // table's `parse` pointer needs, with no data of its own. The value is stored unchecked;
    // options with a lower limit go through int_at_least instead.
    p.rp.*field = p.w.scan_int(p.w.i + 1);
    p.w.i += 2;
}

template <double run_parameters_t::*field>
void real_value(option_parse &p)
{
    p.rp.*field = p.w.scan_double(p.w.i + 1);
    p.w.i += 2;
}

template <const char *run_parameters_t::*field>
void word_value(option_parse &p)
{
    p.rp.*field = p.w.word(p.w.i + 1);
    p.w.i += 2;
}

// k runs ahead through the values while w.i stays on "-objects", so that refusals name that
// option. With w.i = 3, the line "-objects 2 100 10 0 -mode 1 200 15 0" starts k at 5; the first
// object takes 5 to 7, its mode 8 and 9, the second object 10 to 12, and w.i ends at 13.
void parse_objects(option_parse &p)
{
    run_parameters_t &rp = p.rp;
    option_walk &w = p.w;
    int nob = w.scan_int(w.i + 1);
    // Must come before the loop: the per-object arrays have FUZZY_MAX_OBJECTS entries and the loop
    // writes one for each object announced.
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
        // The mode is optional for each object separately. The bound test keeps strcmp off the end
        // of argv when the last object closes the command line.
        if (k < w.argc && strcmp(w.argv[k], "-mode") == 0) {
            // The name is passed explicitly because argv[w.i] is still "-objects" and would be
            // named in the refusal.
            int mode = w.scan_int(k + 1, "-mode");
            if (mode > 2) {
                printf("Valid modes: 0, 1, 2\n");
                print_usage(k + 2, w.argv);
            }
            rp.object_mode[j] = mode;
            k += 2;
        }
    }
    rp.num_of_objects = nob;
    w.i = k;
}

void parse_seed_file(option_parse &p)
{
    run_parameters_t &rp = p.rp;
    // The conflict is settled before the file is opened, so a clash with -seeds is reported even
    // if the file cannot be read.
    p.seeds_from(true);
    rp.seed_file = p.w.word(p.w.i + 1);
    rp.num_of_seeds = read_seed_file(rp.seed_file, rp.seed_table);
    p.w.i += 2;
}

// Stores each seed as x, y, z from row 0 on, so a repeated -seeds overwrites the earlier one, and
// the new count hides any rows left over. With w.i = 3 and a count of 2 the coordinates are
// arguments 5 to 10 and w.i ends at 11. A count of 0 is accepted. Whether a seed lies in the scene
// is left to check_run_parameters.
void parse_seeds(option_parse &p)
{
    run_parameters_t &rp = p.rp;
    option_walk &w = p.w;
    p.seeds_from(false);
    int count = w.scan_int(w.i + 1);
    if (count < 0)
        w.usage_through(w.i + 1);
    // Guards the seed table, which has FUZZY_MAX_SEEDS rows, before the loop writes to it.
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

void parse_homogeneity(option_parse &p)
{
    p.rp.homogeneity_sigma = p.w.scan_double(p.w.i + 1);
    p.rp.homogeneity_function = p.w.scan_int(p.w.i + 2);
    p.w.i += 3;
}

/* Given twice is refused here: iteration_given also tells the master
   whether it was given at all. */
void parse_max_iteration(option_parse &p)
{
    if (p.rp.iteration_given) {
        printf("Iteration number defined twice\n");
        print_usage(p.w.i, p.w.argv);
    }
    int_value<&run_parameters_t::max_iteration>(p);
    // Needed beside the value because max_iteration is 0 after the reset, so the number alone
    // cannot tell an explicit 0 from an option that was never given.
    p.rp.iteration_given = 1;
}

/* An int option with a least value; below it, `line` and usage through the
   value. */
void int_at_least(option_parse &p, int &field, int least, const char *line)
{
    // scan_int has already ended the run if the value is missing, so w.i + 2 in the usage call
    // below cannot pass argc. The field is written only once the value has passed.
    int value = p.w.scan_int(p.w.i + 1);
    if (value < least) {
        printf("%s\n", line);
        print_usage(p.w.i + 2, p.w.argv);
    }
    field = value;
    p.w.i += 2;
}

void parse_cutoff_threshold(option_parse &p)
{
    int_at_least(p, p.rp.cutoff_threshold, 0, "Cutoff threshold must be +ve");
}

void parse_max_scale(option_parse &p)
{
    // Only the lower limit is enforced here: 1 passes, 0 does not. The upper limit of 255 is
    // checked in check_run_parameters.
    int_at_least(p, p.rp.max_scale, 1, "Maximum scale must be greater than 1.");
}

void parse_track_algorithm(option_parse &p)
{
    option_walk &w = p.w;
    if (w.i + 1 >= w.argc)
        print_usage(w.i + 1, w.argv);
    long value = 0;
    char reason[300];
    // Parses directly instead of through scan_int, and the echo differs: it ends with the option
    // word and leaves out the refused value.
    if (VParseInteger(w.argv[w.i + 1], "-track_algorithm", INT_MIN, INT_MAX, &value, reason, sizeof reason) != 0)
        print_usage(w.i + 1, w.argv, reason);
    p.rp.track_algorithm = static_cast<int>(value);
    w.i += 2;
}

void parse_selected_object(option_parse &p)
{
    // The command line counts objects from 1, the record from 0: "-selected_object 1" stores 0,
    // which is also the value after a reset.
    p.rp.selected_object = p.w.scan_int(p.w.i + 1) - 1;
    p.w.i += 2;
}

void parse_scale_file(option_parse &p)
{
    word_value<&run_parameters_t::scale_file>(p);
    // Set after word_value, which ends the run when the name is missing, so the flag is never set
    // without a file name.
    p.rp.scale_flag = 1;
}

void parse_affinity_file(option_parse &p)
{
    option_walk &w = p.w;
    // A one-slice scene has no neighbours along z, so only the x and y files are named and the
    // third pointer stays null. Any other count, including 0 for an unknown one, takes three
    // names.
    int names = p.slice_count == 1 ? 2 : 3;
    // The last name sits at w.i + names and must lie below argc. With argc 12 and the option at 9,
    // two names (10 and 11) fit while three are refused.
    if (w.i + names >= w.argc)
        print_usage(w.i + 1, w.argv);
    for (int k = 0; k < names; k++)
        p.rp.affinity_files[k] = w.argv[w.i + 1 + k];
    p.rp.affinity_flag = 1;
    w.i += names + 1;
}

/* The options, in the order every pass of the walk tries them. */
struct option_entry {
    const char *name;
    /* The line printed (then usage) when the option is given twice; NULL
       when the last one given counts. */
    const char *twice;
    /* Whether taking the option lets the walk make another pass: a pass
       that takes only options that do not count ends the walk. */
    bool counts;
    // Must either move w.i past the option and its values or end the process. A counting handler
    // that left w.i in place would be matched again on every pass, and the walk would not end.
    void (*parse)(option_parse &p);
};

// The order decides how many passes a command line needs. "-space 0 -tolerance 5" is taken in one
// pass, whereas "-tolerance 5 -space 0" needs two, because -space has already been tried when
// -tolerance matches. Names are compared whole, so -seeds and -seed_file cannot be confused.
const option_entry option_table[] = {
    {"-objects", "Objects defined twice", true, parse_objects},
    {"-seed_file", NULL, false, parse_seed_file},
    {"-seeds", NULL, false, parse_seeds},
    {"-homogeneity", "Homogeneity parameters defined twice", true, parse_homogeneity},
    {"-space", "Weighting function defined twice", true, int_value<&run_parameters_t::weight_function>},
    {"-tolerance", "Tolerance value defined twice", true, real_value<&run_parameters_t::tolerance>},
    {"-max_iteration", NULL, true, parse_max_iteration},
    {"-cutoff_threshold", NULL, true, parse_cutoff_threshold},
    {"-max_scale", NULL, true, parse_max_scale},
    {"-track_algorithm", NULL, false, parse_track_algorithm},
    {"-selected_object", NULL, true, parse_selected_object},
    {"-scale_file", NULL, false, parse_scale_file},
    {"-affinity_file", "Affinity files defined twice", true, parse_affinity_file},
    {"-object_affn_flag", NULL, true, int_value<&run_parameters_t::object_affn_flag>},
    {"-mask", NULL, true, word_value<&run_parameters_t::mask_path>},
    {"-union_affinity_flag", NULL, true, int_value<&run_parameters_t::union_affinity_flag>},
    {"-iter_relative_flag", NULL, true, int_value<&run_parameters_t::iter_relative_flag>},
};

}  // namespace

void parse_options(int argc, char **argv, int slice_count, run_parameters_t *rp)
{
    // The walk starts at 3, after the program name and the two paths. Handlers write straight into
    // *rp and touch only the fields of options that are given, so *rp must have been reset before.
    option_parse p{option_walk{argc, argv, 3}, slice_count, *rp};
    const size_t options = sizeof option_table / sizeof option_table[0];
    // Lives across passes, so a repeated option is noticed even when its second appearance falls
    // in a later pass.
    bool given[options] = {};
    int counted = 0;
    for (;;) {
        int counted_before = counted;
        for (size_t k = 0; k < options; k++) {
            const option_entry &option = option_table[k];
            if (!p.w.at(option.name))
                continue;
            // Tested before the handler runs, so the first values are not overwritten and the echo
            // stops before the second appearance.
            if (option.twice != NULL && given[k]) {
                printf("%s\n", option.twice);
                print_usage(p.w.i, argv);
            }
            option.parse(p);
            given[k] = true;
            if (option.counts)
                counted++;
        }
        // Compares with the count at the start of this pass. If a pass takes only
        // "-track_algorithm 1" and then stands at -space, which comes earlier in the table,
        // nothing has counted and the walk ends there. On an empty option list the first pass
        // already ends it.
        if (p.w.i >= argc || counted == counted_before)
            break;
    }
}

// The steps depend on each other: the reset comes before the paths are stored, and the header is
// read before the options because -affinity_file needs the slice count to know how many names to
// take.
void parse_arguments(int argc, char **argv, run_parameters_t *rp)
{
    reset_run_parameters(rp);
    if (argc < 3)
        print_usage(argc, argv);
    rp->input_path = argv[1];
    rp->output_path = argv[2];

    VInputScene input;
    const VInputScene::Outcome opened = input.open(argv[1]);
    if (opened == VInputScene::NOT_OPENED) {
        fprintf(stderr, "File open error!\n");
        jobFail(1, "%s: %s", argv[1], strerror(input.openError()));
    }
    input.closeStream();
    rp->header_result = input.result();
    if (opened == VInputScene::REFUSED) {
        fprintf(stderr, "file = %s; group = %s; element = %s\n", argv[1], input.group(), input.element());
        fprintf(stderr, "IM0 header reading error!\n");
        if (const char *hint = input.hint())
            fprintf(stderr, "%s\n", hint);
        jobEnd(1);
    }
    rp->input_header = input.takeHeader();

    // Tested only after the header has been read, so an input that cannot be opened or used is
    // reported first even on a short command line. The echo covers the program name and both
    // paths, which the earlier argc test guarantees.
    if (argc < 10)
        print_usage(3, argv);

    const VSceneSection &scn = rp->input_header.scn;
    // A header without slice counts gives 0 here; the options are still parsed, and
    // check_run_parameters later refuses the scene for its size.
    int slices = scn.num_of_subscenes != NULL ? scn.num_of_subscenes[0] : 0;
    parse_options(argc, argv, slices, rp);
}

// Returns the first failure only, and later checks lean on earlier ones: the size must be known
// positive before the byte count and the seed limits mean anything. Lines are built in a fixed
// buffer, so snprintf cuts a very long path instead of overrunning it.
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
    // Written as !(x > 0) rather than x <= 0 so that a NaN, for which every comparison is false,
    // is refused too. The sigma checks below use the same form.
    if (!(scn.xypixsz[0] > 0) || !(scn.xypixsz[1] > 0)) {
        snprintf(line, sizeof line, "%s: voxel size %g x %g must be positive", in, scn.xypixsz[0], scn.xypixsz[1]);
        return line;
    }
    char reason[300];
    if (VCheckFiniteGeometry(&rp.input_header, reason, sizeof reason) != 0) {
        snprintf(line, sizeof line, "%s: %s", in, reason);
        return line;
    }
    // Slice locations matter only where there are two slices with a distance between them; a
    // single slice passes without any.
    if (slices >= 2 && scn.loc_of_subscenes == NULL) {
        snprintf(line, sizeof line, "%s: the slice locations are missing", in);
        return line;
    }
    if (scn.largest_density_value == NULL) {
        snprintf(line, sizeof line, "%s: the largest density value is missing", in);
        return line;
    }
    // The cast on the first factor makes the whole product 64-bit; in int it could overflow before
    // the comparison. A 16-bit scene of 1024 x 1024 x 1024 needs 2147483648 bytes, one more than
    // INT_MAX, and is refused.
    long long data_bytes = static_cast<long long>(scn.xysize[0]) * scn.xysize[1] * slices * (scn.num_of_bits / 8);
    if (data_bytes > INT_MAX) {
        snprintf(line, sizeof line, "%s: %d x %d x %d voxels of %d bits are too large (at most %d data bytes)", in,
                 scn.xysize[0], scn.xysize[1], slices, scn.num_of_bits, INT_MAX);
        return line;
    }
    // parse_objects already enforces this range, but a command line without -objects leaves the
    // count at 0 and is caught here.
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
        // Infinity passes the test for greater than 0, so it needs a test of its own.
        if (!std::isfinite(rp.object_sigma[j])) {
            snprintf(line, sizeof line, "-objects: the sigma of object %d must be finite (got %g)", j + 1,
                     rp.object_sigma[j]);
            return line;
        }
    }
    // The reset leaves this sigma at 0, so a run without -homogeneity is refused here.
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
    // The scale image stores each voxel's scale in one unsigned byte, so 255 is the largest value
    // that survives.
    if (rp.max_scale > 255) {
        snprintf(line, sizeof line, "-max_scale: the maximum scale must be at most 255 (got %d)", rp.max_scale);
        return line;
    }
    // Covers seeds from the command line and from a file alike, since both fill the same table.
    // Coordinates count from 0, so in a scene 256 wide x = 255 passes and 256 does not; the seed
    // number in the message counts from 1.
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
