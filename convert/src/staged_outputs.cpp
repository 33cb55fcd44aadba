/*
 * Writes a run's results under temporary names and renames them to their destinations at the end.
 * stage() records an entry per destination, and the writer fills the path it returns or the stream
 * from stream(). commit() takes entries out of staged_ before moving them, while abandon(), which
 * the destructor also calls, discards those still listed, so staged_ decides who cleans up. The
 * process-wide observer hears of a temporary once it exists and again when its commit or
 * abandonment ends. stage() must come before stream() and markScene(), which look entries up by
 * destination.
 */
#include "staged_outputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "convert_kernels.h"

namespace im0 {

namespace {

// The size test keeps the root: "/" stays "/", while "a/b//" becomes "a/b".
std::string withoutSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "a/b/" gives "a", "/x" gives "/" and a bare "series/" gives ".", so the result can stand as a
// directory in a path.
std::string parentOf(const std::string &path) {
    std::string p = withoutSlash(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    std::string p = withoutSlash(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool endsWith(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

StagingObserver stagingObserver = nullptr;

void tell(const std::string &path, bool occupied) {
    if (stagingObserver) stagingObserver(path, occupied);
}

// Tells the observer that a staged output has ended, however its commit ends.
struct Settle {
    // A reference, so the string must outlive this object: commit() declares its Settle after the
    // local Staged that owns the string, and locals are destroyed in reverse order.
    const std::string &path;
    ~Settle() { tell(path, false); }
};

}  // namespace

void setStagingObserver(StagingObserver observer) { stagingObserver = observer; }

// Needs the destination as the caller gave it: without its final slash, a directory that does not
// exist yet would look like a single file.
bool severalFiles(const std::string &destination) {
    if (endsWith(destination, ".nhdr") || endsWith(destination, ".mhd")) return true;
    struct stat st;
    return endsWith(destination, "/") || (stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

void removeTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *e = readdir(dir)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                removeTree(path + "/" + e->d_name);
            }
            closedir(dir);
        }
        // rmdir takes an empty directory only, hence the entries go first.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

Outputs::~Outputs() { abandon(); }

std::string Outputs::stage(const std::string &destination, const std::vector<std::string> &inputs, Reach reach) {
    std::vector<const char *> in, out;
    for (const std::string &i : inputs) in.push_back(i.c_str());
    for (const Staged &s : staged_) out.push_back(s.destination.c_str());
    // The new destination joins those already staged, so one check covers clashes with the inputs
    // and with earlier outputs.
    out.push_back(destination.c_str());
    char msg[1024];
    if (VCheckOutputs(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), msg,
                      sizeof msg) != 0)
        throw ConvertError(msg);
    Staged s;
    s.destination = withoutSlash(destination);
    if (!severalFiles(destination)) {
        s.file = reach == Reach::AnyPath ? VOutputOpen(destination.c_str(), "wb+")
                                         : VOutputOpenNamed(destination.c_str(), "wb+");
        if (!s.file) throw ConvertError(destination + ": cannot create: " + std::strerror(errno));
        s.occupied = VOutputTempPath(s.file);
        staged_.push_back(s);
        tell(s.occupied, true);
        return VOutputTempPath(s.file);
    }
    // The directory shares the destination's parent because rename works only within one file
    // system; for out/a.mhd its name starts with out/.a.mhd.
    std::string templ = parentOf(destination) + "/." + nameOf(destination) + ".orvelan-tmp-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // null.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw ConvertError(destination + ": cannot create: " + std::strerror(errno));
    s.directory = buffer.data();
    s.occupied = s.directory;
    staged_.push_back(s);
    tell(s.occupied, true);
    return s.directory + "/" + nameOf(destination);
}

FILE *Outputs::stream(const std::string &destination) {
    for (Staged &s : staged_)
        if (s.file && s.destination == withoutSlash(destination)) return VOutputStream(s.file);
    throw ConvertError(destination + ": not an output of this run");
}

void Outputs::markScene(const std::string &destination) {
    for (Staged &s : staged_)
        if (s.file && s.destination == withoutSlash(destination)) s.scene = true;
}

void Outputs::commit() {
    std::vector<VOutputFile *> files;
    std::vector<std::string> destinations;
    for (const Staged &s : staged_) {
        if (!s.file) continue;
        // Done while the entries are still in staged_, so a failure here leaves them for
        // abandon().
        if (s.scene && VOutputCompleteScene(s.file) != 0)
            throw ConvertError(s.destination + ": cannot complete the scene: " + std::strerror(errno));
        files.push_back(s.file);
        destinations.push_back(s.destination);
    }
    // The records are released by the commit, whatever its result.
    std::vector<std::string> occupied;
    for (const Staged &s : staged_)
        if (s.file) occupied.push_back(s.occupied);
    struct SettleAll {
        const std::vector<std::string> &paths;
        ~SettleAll() {
            for (const std::string &path : paths) tell(path, false);
        }
    } settleFiles{occupied};
    // Records the commit releases must not reach abandon(), so they leave the list first;
    // settleFiles then reports their end even when the commit throws.
    staged_.erase(std::remove_if(staged_.begin(), staged_.end(), [](const Staged &s) { return s.file != nullptr; }),
                  staged_.end());
    int failed = -1;
    if (!files.empty() && VOutputCommitAll(files.data(), static_cast<int>(files.size()), &failed) != 0)
        throw ConvertError(destinations[failed >= 0 ? failed : 0] + ": cannot move the output into place: " +
                           std::strerror(errno));
    while (!staged_.empty()) {
        // Copied and removed from the list first, so when a move fails abandon() sees just the
        // outputs after this one.
        Staged s = staged_.front();
        staged_.erase(staged_.begin());
        Settle settle{s.occupied};
        // Everything the writer put into the private directory goes beside
        // the destination under the same name.
        std::string parent = parentOf(s.destination);
        // The names are gathered before any rename, so the directory does not change while it is
        // read and .replaced is not taken for an output.
        std::vector<std::string> names;
        if (DIR *dir = opendir(s.directory.c_str())) {
            while (dirent *e = readdir(dir))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(dir);
        }
        for (const std::string &name : names) {
            std::string from = s.directory + "/" + name, to = parent + "/" + name;
            struct stat st;
            // rename cannot put a directory over one that is not empty. The old one is parked
            // inside the private directory, so removeTree below deletes it.
            if (lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && lstat(to.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode)) {
                // A DICOM series replaces the old one: the old moved aside first.
                std::string aside = s.directory + "/.replaced";
                if (rename(to.c_str(), aside.c_str()) != 0)
                    throw ConvertError(to + ": cannot replace the directory: " + std::strerror(errno));
            }
            if (rename(from.c_str(), to.c_str()) != 0) {
                removeTree(s.directory);
                throw ConvertError(to + ": cannot move the output into place: " + std::strerror(errno));
            }
        }
        removeTree(s.directory);
    }
}

void Outputs::abandon() {
    for (const Staged &s : staged_) {
        if (s.file) VOutputAbandon(s.file);
        else removeTree(s.directory);
        tell(s.occupied, false);
    }
    staged_.clear();
}

}  // namespace im0
