// orvelan - one front door to the suite: a subcommand per program, named
// options, any image format in and out, the real program run under mpiexec.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "convert_kernels.h"
#include "guard.h"
#include "itkMacro.h"
#include "itkObject.h"
#include "launch.h"
#include "subcommands.h"
#include "venvironment.h"
#include "vprogram.h"

namespace {

// The options every running subcommand takes, listed after its own; a
// subcommand of one process takes no -n or --hosts.
void commonOptions(CLI::App &app, orvelan::CommonOptions &c, bool mpi) {
    const char *group = "Options of every subcommand";
    if (mpi) {
        app.add_option("-n,--processes", c.processes,
                       "MPI processes (default: the machine's cores, at most 8; without --hosts, more than the cores "
                       "get a note, more than 4 a core are refused)")
            ->check(CLI::Range(1, 4096))
            ->group(group);
        app.add_option("--hosts", c.hosts,
                       "host file handed to mpiexec -f, checked first: one HOST or HOST:COUNT a line, # comments")
            ->group(group);
    }
    app.add_flag("-v,--verbose", c.verbose, "show the program's own lines")->group(group);
    app.add_option("--log", c.log, "log file (default: a new file under $TMPDIR/orvelan-logs-UID)")->group(group);
    app.add_flag("--keep-temp", c.keepTemp, "keep the working directory and say where it is")->group(group);
    // The lower bound turns away --timeout 0, so 0 cannot be typed to mean no limit, the sense it
    // has in Launch::timeLimit.
    app.add_option("--timeout", c.timeout, "end the job after this many seconds (sets MPIEXEC_TIMEOUT)")
        ->check(CLI::Range(0.001, 1.0e7))
        ->group(group);
    app.add_flag("--use-qform", c.useQform,
                 "a NIfTI input whose qform and sform disagree is placed by its qform (default: by its sform)")
        ->group(group);
    app.add_option("--series", c.series, "the series to take from a DICOM directory holding several (default: the first)")
        ->group(group);
}

}  // namespace

// Declares every subcommand, parses, settles what parsing alone does not tell, then hands over to
// the chosen subcommand's run. The exit status is 2 for a command line that cannot be used, 1 for
// an exception out of the run, and otherwise what run returns; help and version requests end with
// 0.
int main(int argc, char **argv) {
    // A write past the file size limit fails with EFBIG, reported like any
    // other, in orvelan and the programs it starts.
    std::signal(SIGXFSZ, SIG_IGN);
    VUseSuiteEnvironment(argv[0]);
    std::vector<std::string> command(argv, argv + argc);
    CLI::App app{"orvelan: the suite's programs on your own images (IM0, NIfTI, NRRD, MetaImage, DICOM)", "orvelan"};
    const std::string version =
        std::string("orvelan (orvelan suite) ") + VSuiteVersion() + ", commit " + VSuiteCommit();
    app.set_version_flag("--version", version);
    app.require_subcommand(1);
    app.footer("Run orvelan SUBCOMMAND --help for the options of one subcommand.");
    orvelan::Settings settings;
    const orvelan::Subcommand *chosen = nullptr;
    std::vector<CLI::App *> apps;
    for (const orvelan::Subcommand &sub : orvelan::subcommands()) {
        CLI::App *s = app.add_subcommand(sub.name, sub.summary);
        // Its own options first, then the ones every subcommand takes.
        if (sub.takesCommonOptions) s->set_version_flag("--version", version);
        sub.define(*s, settings);
        if (sub.takesCommonOptions) {
            s->add_option("IN", settings.input, "input image or scene")->required();
            s->add_option("OUT", settings.output, "output, format by its name")->required();
            commonOptions(*s, settings.common, !sub.oneProcess);
        }
        s->footer(sub.values ? sub.values : "");
        // sub is a reference, so this keeps the address of the list's own element. It is used
        // after the loop, which needs subcommands() to return a list that lasts.
        s->callback([&chosen, &sub] { chosen = &sub; });
        apps.push_back(s);
    }
    // An unknown first word is caught before CLI11 sees it, to get a message of its own: orvelan
    // foo a b stops here with status 2. A first word with a dash, such as --help, goes on to the
    // parser.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const orvelan::Subcommand &sub : orvelan::subcommands()) known = known || sub.name == std::string(argv[1]);
        if (!known) {
            std::fprintf(stderr, "orvelan: '%s' is not a subcommand (orvelan --help lists them)\n", argv[1]);
            return 2;
        }
    }
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before its own; otherwise they would be reported as errors with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // The leading space belongs to the name: the message starts with "orvelan NAME:" once a
        // subcommand was recognised and with "orvelan:" when none was.
        std::string sub;
        for (CLI::App *s : apps)
            if (s->parsed()) sub = " " + s->get_name();
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "orvelan%s: %s (orvelan%s --help lists the options)\n", sub.c_str(), what.c_str(),
                     sub.c_str());
        return 2;
    }
    if (!chosen) return 2;
    CLI::App *mine = app.get_subcommand(chosen->name);
    // count() throws for an option the subcommand never defined, so its existence is tested first.
    // Counting tells a typed value from a default left alone, even when both are equal.
    settings.useLabel = mine->get_option_no_throw("--label") && mine->count("--label") > 0;
    settings.interpGiven = mine->get_option_no_throw("--interp") && mine->count("--interp") > 0;
    // These are the words CLI11 left unclaimed; --version can be among them, since such a
    // subcommand gets no version flag in the loop above.
    if (!chosen->takesCommonOptions) settings.rest = mine->remaining();
    // convert and info hand their words on, but --version alone is orvelan's.
    if (settings.rest.size() == 1 && settings.rest[0] == "--version") {
        std::printf("%s\n", version.c_str());
        return 0;
    }
    std::string name = std::string("orvelan ") + chosen->name;
    orvelan::catchInterrupts(name);
    itk::Object::GlobalWarningDisplayOff();
    try {
        // What a kill -9 would leave, the keeper removes.
        orvelan::keeper().start();
        orvelan::keepStagedOutputs();
        // A failure that run returns as a status skips the log note below; only an exception leads
        // there.
        return chosen->run(settings, command);
    } catch (const im0::ConvertError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    } catch (const itk::ExceptionObject &e) {
        // what() of an ITK exception puts the source file and line before the text, so the
        // description alone is used. This handler and the one for bad_alloc must precede
        // std::exception, from which both derive.
        std::string d = e.GetDescription();
        for (char &c : d)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "%s: %s\n", name.c_str(), d.c_str());
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: not enough memory\n", name.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    }
    std::string log = orvelan::lastLogPath();
    if (!log.empty()) {
        // Append mode keeps what the run has already logged. If the log cannot be opened, its path
        // is still printed.
        if (FILE *fp = std::fopen(log.c_str(), "a")) {
            std::fprintf(fp, "%s: failed\n", name.c_str());
            std::fclose(fp);
        }
        std::fprintf(stderr, "%s: the log is %s\n", name.c_str(), log.c_str());
    }
    return 1;
}
