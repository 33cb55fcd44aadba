// provenance.h - what an output records about the run that made it: a
// description cut to the bytes a header field holds, and the JSON sidecar
// written beside a NIfTI output.
#ifndef FRONTDOOR_PROVENANCE_H
#define FRONTDOOR_PROVENANCE_H

#include <string>
#include <vector>

namespace orvelan {

// The longest leading part of `text` of at most `bytes` bytes that does not
// split a UTF-8 character.
std::string cutToBytes(const std::string &text, size_t bytes);

// The command line as one text, words with blanks or quotes quoted.
std::string commandText(const std::vector<std::string> &words);

// Whether a name is a NIfTI file's (.nii, .nii.gz).
bool isNiftiName(const std::string &path);

// The sidecar of a NIfTI output, named as imaging pipelines name it
// (brain.nii.gz and brain.nii give brain.json); empty for other formats.
std::string sidecarPath(const std::string &output);

// Whether the JSON file at `path` is a sidecar orvelan wrote (it carries
// orvelan's own keys); false for a file that cannot be read or parsed.
bool isOrvelanSidecar(const std::string &path);

// Where the sidecar of `output` goes: sidecarPath, unless a file there is
// not orvelan's (a pipeline's own sidecar of the same name), which is kept;
// then brain.orvelan.json. Empty for formats without a sidecar.
std::string sidecarTarget(const std::string &output);

// Hex SHA-256 of a file's bytes, or of every file of a directory (names
// sorted, each name and its bytes). Throws ConvertError when unreadable.
std::string checksum(const std::string &path);

struct Provenance {
    std::vector<std::string> command;     // orvelan's own argument vector
    std::string subcommand;
    std::vector<std::string> program;     // the suite program's command line, as run
    int processes = 1;
    std::string input;                    // absolute path
    std::string inputChecksum;
    std::string output;
    double seconds = 0.0;
    std::string started;                  // UTC, ISO 8601
    std::vector<std::string> notes;       // what the user was told about the result
    // The input's grey values as the program saw them: value = stored *
    // slope + inter (mapped false: as they are).
    bool mapped = false;
    double slope = 1.0, inter = 0.0;
    // What the output's values are (Job::describeValues); empty: not said.
    std::string valueKind, valueUnits;
};

// The sidecar's JSON text (with a final line end).
std::string sidecarText(const Provenance &p);

// What the values of an image that orvelan wrote are, as recorded with it:
// for an image, its sidecar's "OutputValues" (the sidecar beside it, or
// IMAGE.orvelan.json, written for an output of that name); for an IM0
// scene, the subcommand that its description names. Kind empty: nothing
// recorded.
struct RecordedValues {
    std::string kind, units;
};
RecordedValues recordedValues(const std::string &image);

// The current UTC time as 2026-01-31T12:00:00Z.
std::string utcNow();

}  // namespace orvelan

#endif
