/*
 * Lets a run write its results in temporary places and moves them to their final names at the end.
 * stage() checks a destination, makes a hidden directory beside it and hands back a path in there;
 * commit() renames the contents into the destination's directory; abandon() deletes what is left.
 * The three share staged_, which is emptied after a full commit, so the destructor's call of
 * abandon() then finds nothing to do.
 */
#include "outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "convert_kernels.h"

namespace orvelan {

using im0::ConvertError;

namespace {

// 'out/' becomes 'out', while '/' stays as it is.
std::string withoutSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// 'a.nii' gives '.', '/a.nii' gives '/' and 'd/a.nii' gives 'd'.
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

// The resolved path of a file that may not exist yet: its directory
// resolved, its name appended.
std::string resolved(const std::string &path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    if (realpath(parentOf(path).c_str(), buffer)) return std::string(buffer) + "/" + nameOf(path);
    return path;
}

}  // namespace

bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // stat follows symbolic links, so a link or a hard link counts as the file itself. If either
    // path is missing, the comparison falls back to resolved names.
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved(a) == resolved(b);
}

void removeTree(const std::string &path) {
    struct stat st;
    // lstat looks at a link itself, so a link is unlinked and its target stays. A path that is
    // already gone is passed over.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *e = readdir(dir)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                removeTree(path + "/" + e->d_name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

Outputs::~Outputs() { abandon(); }

std::string Outputs::stage(const std::string &destination, const std::vector<std::string> &inputs) {
    for (const std::string &in : inputs)
        if (sameFile(destination, in))
            throw ConvertError(destination + ": the output is the input " + in + "; choose another output name");
    for (const Staged &s : staged_)
        if (sameFile(destination, s.destination))
            throw ConvertError(destination + ": given twice as an output (" + s.destination + ")");
    std::string parent = parentOf(destination);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ConvertError(destination + ": cannot create: the directory " + parent + " does not exist");
    // For out/brain.nii the directory is out/.brain.nii.orvelan-tmp- plus six characters chosen by
    // mkdtemp, which writes them into its argument and so needs a modifiable, null-terminated
    // buffer.
    std::string templ = parent + "/." + nameOf(destination) + ".orvelan-tmp-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw ConvertError(destination + ": cannot create: " + std::strerror(errno));
    Staged s;
    s.destination = withoutSlash(destination);
    s.directory = buffer.data();
    s.path = s.directory + "/" + nameOf(destination);
    staged_.push_back(s);
    return s.path;
}

void Outputs::commit() {
    for (const Staged &s : staged_) {
        // Everything the writer put into the staging directory goes beside
        // the destination under the same name (a detached header's data file).
        std::string parent = parentOf(s.destination);
        // The names are collected first because renaming entries while readdir walks the directory
        // could disturb the listing.
        std::vector<std::string> names;
        if (DIR *dir = opendir(s.directory.c_str())) {
            while (dirent *e = readdir(dir))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(dir);
        }
        for (const std::string &name : names) {
            std::string from = s.directory + "/" + name, to = parent + "/" + name;
            // rename replaces an existing file but refuses a directory that is not empty, so an
            // old directory is removed first when a directory takes its place.
            struct stat st;
            if (lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && lstat(to.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                removeTree(to);   // a DICOM series directory replaces the old one
            if (rename(from.c_str(), to.c_str()) != 0)
                throw ConvertError(to + ": cannot move the output into place: " + std::strerror(errno));
        }
        rmdir(s.directory.c_str());
    }
    // Reached when no rename failed. After a throw the entries stay, so abandon() can still remove
    // the remaining staging directories.
    staged_.clear();
}

void Outputs::abandon() {
    for (const Staged &s : staged_) removeTree(s.directory);
    staged_.clear();
}

}  // namespace orvelan
