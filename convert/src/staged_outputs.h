// staged_outputs.h - the files a run delivers, moved into place together at the
// end and removed when the run fails. A one-file output goes through the
// library's safe output (a temporary beside it, renamed when complete); an
// output of several files (a detached header with its data file, a DICOM
// series directory) is written into a private directory beside it and its
// files renamed into place, so that they keep the names they refer to.
#ifndef CONVERT_STAGED_OUTPUTS_H
#define CONVERT_STAGED_OUTPUTS_H

#include <cstdio>
#include <string>
#include <vector>

#include "voutput.h"

namespace im0 {

class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;
    ~Outputs();   // abandons whatever was not committed

    // How the writer of a one-file output reaches it: by a name with the
    // destination's extension (writers that choose the format by it), or
    // through the stream or any path that opens it (a nameless temporary).
    enum class Reach { ByExtension, AnyPath };

    // Refuses a destination that is one of `inputs` or another destination;
    // returns the path to write it at.
    std::string stage(const std::string &destination, const std::vector<std::string> &inputs,
                      Reach reach = Reach::ByExtension);

    // The open stream of a one-file output, for writers that write to a
    // stream; markScene makes its commit complete a scene's length fields.
    FILE *stream(const std::string &destination);
    void markScene(const std::string &destination);

    // Moves every staged output into place, the one-file outputs in one
    // step (all of them new, or all of them as they were), then the
    // outputs of several files. Throws ConvertError naming the first that
    // fails (the rest are abandoned).
    void commit();

    void abandon();

private:
    struct Staged {
        std::string destination;
        VOutputFile *file = nullptr;   // a one-file output
        bool scene = false;            // committed as a scene (length fields completed)
        std::string directory;         // or the private directory of a several-file output
        std::string occupied;          // the temporary or the directory, as the observer was told
    };
    std::vector<Staged> staged_;
};

// Told of every temporary file or private directory a staged output
// occupies (occupied true) and of its end, by commit or abandon (false),
// for a process that has them removed should it be killed in between.
// One process-wide observer; nullptr for none.
using StagingObserver = void (*)(const std::string &path, bool occupied);
void setStagingObserver(StagingObserver observer);

// True for outputs that are written as several files.
bool severalFiles(const std::string &destination);

// Removes a directory tree (no symbolic links followed).
void removeTree(const std::string &path);

}  // namespace im0

#endif
