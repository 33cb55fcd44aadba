// outputs.h - the files a run delivers, staged beside their destinations and
// moved into place together at the end: each output is written into a
// private directory created next to it (same file system, so the final step
// is a rename; detached headers and DICOM series keep their own file names),
// and everything staged is removed when the run fails.
#ifndef FRONTDOOR_OUTPUTS_H
#define FRONTDOOR_OUTPUTS_H

#include <string>
#include <vector>

namespace orvelan {

// True when both name the same file (device and inode), or, for a path that
// does not exist yet, the same resolved path.
bool sameFile(const std::string &a, const std::string &b);

class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;
    ~Outputs();   // abandons whatever was not committed

    // Refuses a destination that is one of `inputs` or another destination,
    // or whose directory does not exist or cannot be written; returns the
    // path to write it at (inside the staging directory beside it).
    std::string stage(const std::string &destination, const std::vector<std::string> &inputs);

    // Moves every staged output into place (the files a detached header
    // names go with it). Throws ConvertError naming the first that fails.
    void commit();

    // Removes every staged file and directory.
    void abandon();

private:
    struct Staged {
        std::string destination;
        std::string directory;   // staging directory
        std::string path;        // staging path of the output itself
    };
    std::vector<Staged> staged_;
};

// Removes a directory tree (no symbolic links followed).
void removeTree(const std::string &path);

}  // namespace orvelan

#endif
