/*
 * v_program.cpp - start of a program (version, usage, environment) and the
 * explanation of an unreadable header.
 */
#include "vprogram.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>

#include "suite_version.h"
#include "venvironment.h"

// Starts a program, answers --version and --help, records its command line, and turns an
// unreadable scene header into a sentence for the user. VStartProgram fills the static commandLine
// that VRunCommandLine returns and VWriteRunHeader stores as the scene description, so it has to
// run before either is useful. VHeaderProblemHint looks at the file itself first, by kind, leading
// bytes and name, and only then at the result code and ORVELAN_ENV.
const char *VSuiteVersion(void) { return SUITE_VERSION; }
const char *VSuiteCommit(void) { return SUITE_COMMIT; }

static std::string commandLine;

/* A whole number from 0 up to 2^30 in text, or -1. */
static long launch_number(const char *text) {
    // Without this test an empty string would pass as 0, because strtol leaves end at the
    // terminator, and the process would count as rank 0.
    if (!text || !*text) return -1;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // "12" gives 12, while "12x" fails on *end and an out-of-range number on errno. The upper
    // bound lets callers cast the result to int.
    return *end == '\0' && errno == 0 && value >= 0 && value < (1L << 30) ? value : -1;
}

// Sets rank to -1 when no launcher variable is set and to -2 when one is set but is no valid
// number. A size of 0 means unknown.
void VLaunchPosition(int *rank, int *size) {
    static const char *const names[][2] = {
        {"PMI_RANK", "PMI_SIZE"}, {"PMIX_RANK", nullptr}, {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"}};
    *rank = -1;
    *size = 0;
    for (const auto &pair : names) {
        const char *text = std::getenv(pair[0]);
        if (!text || !*text) continue;
        const long r = launch_number(text);
        *rank = r >= 0 ? static_cast<int>(r) : -2;
        const long n = pair[1] ? launch_number(std::getenv(pair[1])) : -1;
        *size = n > 0 ? static_cast<int>(n) : 0;
        // The first variable that is set and not empty decides, even if malformed; later pairs are
        // not consulted.
        return;
    }
}

namespace {

// Under an MPI launcher every process of the job sees the same arguments.
bool firstProcessOfJob() {
    int rank = -1, size = 0;
    VLaunchPosition(&rank, &size);
    // A rank of -2 does not count as first, so such a process prints nothing.
    return rank == -1 || rank == 0;
}

}  // namespace

// Returns 1 when --version or --help was asked for and 0 when the program is set up to run. Only
// argv[1] is checked for these options.
int VStartProgram(int argc, char **argv, const char *program, void (*print_usage)(const char *argv0)) {
    const bool asked = argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (asked && !firstProcessOfJob()) return 1;   // the first process answers for the job
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (orvelan suite) %s, commit %s\n", program, SUITE_VERSION, SUITE_COMMIT);
        std::fflush(stdout);
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        if (print_usage) print_usage(argv[0]);
        std::fflush(stdout);
        return 1;
    }
    // A write past the file size limit is then an error (EFBIG) the program
    // reports, its temporaries removed, not a death that leaves them.
    signal(SIGXFSZ, SIG_IGN);
    // Clearing first keeps a second call from appending to the old text. Arguments are joined by
    // spaces without quoting, and one space trails.
    commandLine.clear();
    for (int i = 0; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
    VUseSuiteEnvironment(argc > 0 ? argv[0] : nullptr);
    return 0;
}

// The pointer refers to the static string, so a later VStartProgram call can invalidate it. Before
// the first call the text is empty.
const char *VRunCommandLine(void) { return commandLine.c_str(); }

int VWriteRunHeader(FILE *fp, const VHeader *vh, char *group, char *element) {
    if (commandLine.empty() || !vh) return VWriteHeader(fp, vh, group, element);
    // Only this shallow copy gets the new description, so the caller's header keeps its own. The
    // copy borrows commandLine's buffer, which must not be freed through it.
    VHeader described = *vh;
    described.scn.description = const_cast<char *>(commandLine.c_str());
    described.scn.description_valid = 1;
    return VWriteHeader(fp, &described, group, element);
}

namespace {

// Only s is lowered, so tail must be given in lower case: "A.NII" matches ".nii".
bool endsWith(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

// The image formats that im0convert reads, with their file name endings.
struct Foreign {
    const char *format;
    // Unused slots are null, and the loops over endings test for that.
    const char *endings[3];
};
const Foreign foreignFormats[] = {
    {"a NIfTI image", {".nii.gz", ".nii", nullptr}},
    {"an NRRD image", {".nrrd", ".nhdr", nullptr}},
    {"a MetaImage", {".mha", ".mhd", nullptr}},
    {"a DICOM file", {".dcm", nullptr, nullptr}},
    {"an Analyze image", {".hdr", ".img", nullptr}},
};

// The format of the file's first bytes, or by its name; NULL when it may be a scene.
const char *foreignFormat(const std::string &path, const unsigned char *b, size_t n) {
    // The length test keeps the comparison inside the n bytes really read, so a short file simply
    // fails to match.
    auto at = [&](size_t offset, const char *magic, size_t len) {
        return n >= offset + len && std::memcmp(b + offset, magic, len) == 0;
    };
    if (at(344, "n+1\0", 4) || at(344, "ni1\0", 4) || at(4, "n+2\0", 4) || at(4, "ni2\0", 4))
        return "a NIfTI image";
    if (at(0, "NRRD", 4)) return "an NRRD image";
    if (at(0, "ObjectType", 10)) return "a MetaImage";
    if (at(128, "DICM", 4)) return "a DICOM file";
    // Reported only after the names have been tried, so "a.nii.gz" is called a NIfTI image and not
    // just a gzip file.
    bool gzip = n >= 2 && b[0] == 0x1f && b[1] == 0x8b;
    for (const Foreign &f : foreignFormats)
        for (const char *ending : f.endings)
            if (ending && endsWith(path, ending)) return f.format;
    if (gzip) return "a gzip-compressed file";
    return nullptr;
}

// path without the image ending and without its directory, for the suggested output.
std::string sceneNameFor(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // "scan.nii.gz" becomes "scan.IM0". A name that is nothing but an ending, such as ".nii", is
    // kept whole and becomes ".nii.IM0".
    for (const Foreign &f : foreignFormats)
        for (const char *ending : f.endings)
            if (ending && endsWith(base, ending) && base.size() > std::strlen(ending))
                return base.substr(0, base.size() - std::strlen(ending)) + ".IM0";
    return base + ".IM0";
}

// A word as the shell takes it: quoted when it holds anything but plain characters.
std::string shellWord(const std::string &word) {
    // An empty word must be quoted too, or it would vanish from the command.
    bool plain = !word.empty();
    for (char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,=:@%", c))) plain = false;
    if (plain) return word;
    std::string q = "'";
    // A single quote can't stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Holds the text VHeaderProblemHint returns, one per thread; the pointer is good until that
// thread's next call.
thread_local std::string hint;

}  // namespace

const char *VOtherFileKind(unsigned long mode) {
    const mode_t m = static_cast<mode_t>(mode);
    if (S_ISREG(m)) return nullptr;
    if (S_ISFIFO(m)) return "a FIFO (named pipe)";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISDIR(m)) return "a directory";
    return "not a file";
}

const char *VHeaderProblemHint(const char *path, int result) {
    hint.clear();
    if (path) {
        struct stat st;
        // Checked before opening, since opening a FIFO for reading can block. If stat fails, the
        // checks below still run.
        if (const char *kind = ::stat(path, &st) == 0 ? VOtherFileKind(st.st_mode) : nullptr) {
            hint = std::string(path) + ": not a regular file but " + kind + "; a scene is read from a regular file";
            return hint.c_str();
        }
        // The furthest signature tested ends at byte 348, so this buffer covers them all.
        unsigned char head[352];
        // Stays 0 if the file can't be opened, which leaves only the name to judge by.
        size_t n = 0;
        if (FILE *fp = VOpenRead(path)) {
            n = std::fread(head, 1, sizeof head, fp);
            std::fclose(fp);
        }
        if (const char *format = foreignFormat(path, head, n)) {
            std::string p = path, what = p + ": not an IM0 scene but " + format;
            if (std::strcmp(format, "a gzip-compressed file") == 0) {
                hint = what + "; uncompress it with: gunzip -k " + shellWord(p);
            } else if (std::strcmp(format, "a DICOM file") == 0) {
                // The converter reads a DICOM series from its directory.
                std::string dir = p.find('/') == std::string::npos ? "." : p.substr(0, p.find_last_of('/'));
                if (dir.empty()) dir = "/";
                char resolved[PATH_MAX];
                // Resolving gives "." a real name: for "a.dcm" in /data/ct the suggestion is
                // im0convert ./ ct.IM0. If it fails, the directory is used as written.
                std::string name = ::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
                // Without a slash, npos + 1 wraps to 0 and the whole name is kept. The root
                // directory leaves it empty, hence the "series" fallback.
                name = name.substr(name.find_last_of('/') + 1);
                hint = what + "; convert its series with: im0convert " + shellWord(dir + "/") + " " +
                       shellWord((name.empty() ? std::string("series") : name) + ".IM0");
            } else {
                hint = what + "; convert it with: im0convert " + shellWord(p) + " " + shellWord(sceneNameFor(p));
            }
            return hint.c_str();
        }
    }
    const char *env = std::getenv("ORVELAN_ENV");
    if (result == 7 || (result == 103 && (!env || !*env))) {
        hint = std::string(path ? path : "") + ": the data dictionaries are missing: ORVELAN_ENV is not set (it names the directory that holds "
               "FILES/SCENE_V1.0.SPC)";
    } else if (result == 103) {
        std::string dictionary = std::string(env) + "/FILES/SCENE_V1.0.SPC";
        struct stat st;
        // Tells a dictionary that exists but could not be used from one that is absent.
        bool present = ::stat(dictionary.c_str(), &st) == 0;
        hint = std::string(path ? path : "") + ": the data dictionaries " + (present ? "cannot be read" : "are missing") +
               ": ORVELAN_ENV=" + env + " has " + (present ? "an unusable " : "no ") + "FILES/SCENE_V1.0.SPC";
    } else {
        // Null means there is nothing to add to the result code.
        return nullptr;
    }
    return hint.c_str();
}
