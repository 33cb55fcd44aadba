/*
 * Lets a slave write its results straight into the master's unfinished output. The master
 * describes that file with joinTargetOf and packJoinTarget; the slave restores the target with
 * unpackJoinTarget, opens it and writes at offsets counted from dataStart. A failed write closes
 * the stream, so later writes return false until open succeeds again.
 */
#include "joined_output.h"

#include <unistd.h>

#include <cerrno>

#include "vheader.h"

// The offsets here and in unpackJoinTarget must change together, since the message carries no
// field tags.
void packJoinTarget(const JoinTarget &target, MessageWriter &message, size_t offset) {
    const size_t hostBytes = sizeof target.share.host, pathBytes = sizeof target.share.path;
    message.put<int64_t>(offset, target.dataStart);
    message.put<uint64_t>(offset + 8, static_cast<uint64_t>(target.share.device));
    message.put<uint64_t>(offset + 16, static_cast<uint64_t>(target.share.inode));
    message.putText(offset + 24, hostBytes, target.share.host);
    message.putText(offset + 24 + hostBytes, pathBytes, target.share.path);
}

JoinTarget unpackJoinTarget(const MessageReader &message, size_t offset) {
    JoinTarget target;
    const size_t hostBytes = sizeof target.share.host, pathBytes = sizeof target.share.path;
    target.dataStart = message.get<int64_t>(offset);
    target.share.device = message.get<uint64_t>(offset + 8);
    target.share.inode = message.get<uint64_t>(offset + 16);
    message.getText(offset + 24, hostBytes, target.share.host);
    message.getText(offset + 24 + hostBytes, pathBytes, target.share.path);
    return target;
}

bool joinTargetOf(const VOutputFile *out, int64_t dataStart, JoinTarget *target) {
    *target = JoinTarget();
    // On failure the target is reset to dataStart -1, which open refuses, so a half-filled share
    // is never joined.
    if (!out || dataStart < 0 || VOutputShareOf(out, &target->share) != 0) {
        *target = JoinTarget();
        return false;
    }
    target->dataStart = dataStart;
    return true;
}

bool JoinedOutput::open(const JoinTarget &target) {
    close();
    writeError = 0;
    if (target.dataStart < 0) return false;
    const int fd = VOutputJoin(&target.share);
    if (fd < 0) return false;
    stream = fdopen(fd, "wb");
    // A failed fdopen leaves the descriptor with the caller, so it is closed here.
    if (!stream) {
        ::close(fd);
        return false;
    }
    dataStart = target.dataStart;
    return true;
}

bool JoinedOutput::write(int64_t offset, void *bytes, int itemBytes, int items) {
    if (!stream) return false;
    // With dataStart 352 and offset 400, the items start at file byte 752.
    const long long at = dataStart + offset;
    int written = 0;
    // Cleared so that a short write that sets no errno is reported as EIO, not as an older error.
    errno = 0;
    if (VWriteDataAt(bytes, itemBytes, items, stream, at, &written) != 0 || written != items) {
        writeError = errno ? errno : EIO;
        close();
        return false;
    }
    VStartWriteback(fileno(stream), at, static_cast<long long>(items) * itemBytes);
    return true;
}

bool JoinedOutput::writeCopy(int64_t offset, const void *bytes, int itemBytes, int items) {
    // Single bytes have no order to change, so they need no copy.
    if (itemBytes == 1) return write(offset, const_cast<void *>(bytes), itemBytes, items);
    const unsigned char *from = static_cast<const unsigned char *>(bytes);
    fileOrder.assign(from, from + static_cast<size_t>(items) * static_cast<size_t>(itemBytes));
    return write(offset, fileOrder.data(), itemBytes, items);
}

void JoinedOutput::close() {
    if (stream) std::fclose(stream);
    // Nulling the stream makes repeated calls harmless, as from open and the destructor.
    stream = nullptr;
}
