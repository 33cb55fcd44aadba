// frame_messages.h - the two words every message of the frame begins with,
// and its operation codes. No MPI: the kernel libraries that build and
// read messages include it too.
#ifndef MPIFRAME_FRAME_MESSAGES_H
#define MPIFRAME_FRAME_MESSAGES_H

#include <cstdint>

// Operation codes carried in the second word of every message; the tag of a
// master message equals its operation.
enum FrameOperation : int32_t { opWork = 0, opResults = 1, opExit = 2 };

// The two words every message starts with.
struct MessageHeader {
    int32_t totalBytes;  // bytes the sender allocated for the message
    int32_t operation;   // FrameOperation
};

#endif
