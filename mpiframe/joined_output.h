// joined_output.h - a slave's share in writing the master's output: the
// master's temporary, opened from the slave's process when both run on one
// host (VOutputJoin), into which the slave writes its results at their
// places itself, so that the master receives only word of what was
// written. The master keeps control of the file: it commits or abandons
// it, and counts on the slave's word only once every byte of it is
// written. No MPI: the target travels in the tool's own message.
#ifndef MPIFRAME_JOINED_OUTPUT_H
#define MPIFRAME_JOINED_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "message_layout.h"
#include "voutput.h"

// What a slave needs to join one output: the file position of its voxels
// and the temporary's identity.
struct JoinTarget {
    int64_t dataStart = -1;
    VOutputShare share{};
};

// A target's bytes in a message: dataStart, device, inode (8 bytes each),
// then the host's and the path's text fields, cut to them and always
// ending within them.
constexpr size_t joinTargetBytes = 24 + sizeof(VOutputShare::host) + sizeof(VOutputShare::path);
void packJoinTarget(const JoinTarget &target, MessageWriter &message, size_t offset);
JoinTarget unpackJoinTarget(const MessageReader &message, size_t offset);

// The target of the master's output out, whose voxels start at dataStart.
// False when no other process can join it (written in place, or its path
// or host unknown): the slaves then send their results to the master.
bool joinTargetOf(const VOutputFile *out, int64_t dataStart, JoinTarget *target);

class JoinedOutput {
public:
    JoinedOutput() = default;
    JoinedOutput(const JoinedOutput &) = delete;
    JoinedOutput &operator=(const JoinedOutput &) = delete;
    ~JoinedOutput() { close(); }

    // Opens the temporary of target, closing any opened before. False when
    // this process cannot (another host, another file, no target), which is
    // never an error: the slave then sends its results to the master.
    bool open(const JoinTarget &target);
    bool isOpen() const { return stream != nullptr; }

    // Writes `items` items of itemBytes bytes (1, 2 or 4, in the machine's
    // order) from bytes at byte offset of the voxels (dataStart + offset)
    // and starts their writeback. The bytes are put into the file's order
    // in place. False when the file is not open or the write fails; a
    // failure closes the file and keeps its errno (error()).
    bool write(int64_t offset, void *bytes, int itemBytes, int items);

    // write for bytes that stay as they are: items of more than one byte
    // are put into the file's order in a copy.
    bool writeCopy(int64_t offset, const void *bytes, int itemBytes, int items);

    // The errno of the write that failed, 0 while none has.
    int error() const { return writeError; }

    void close();

private:
    FILE *stream = nullptr;
    int64_t dataStart = -1;
    int writeError = 0;
    std::vector<unsigned char> fileOrder;
};

#endif
