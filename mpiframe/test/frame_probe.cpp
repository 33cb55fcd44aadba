// A tool with empty roles on the process frame: the master sends one work
// message to every slave and gathers one answer each, then sends exit.
#include <cstring>
#include <iostream>
#include <vector>

#include "frame.h"

static int runMaster(int, char **) {
    printMasterHello();
    int size = jobSize();
    MessageHeader work{8, opWork};
    for (int s = 1; s < size; ++s) sendBytes(&work, sizeof work, s, opWork);
    ResultReceiver receiver;
    for (int s = 1; s < size; ++s) {
        ProbedMessage m = receiver.receiveNext();
        MessageHeader h;
        std::memcpy(&h, receiver.data(), sizeof h);
        std::cout << "master: result from " << m.source << " operation=" << h.operation << std::endl;
    }
    MessageHeader exitMessage{8, opExit};
    for (int s = 1; s < size; ++s) sendBytes(&exitMessage, sizeof exitMessage, s, opExit);
    return 0;
}

static void runSlave() {
    printSlaveLine("hello");
    for (;;) {
        ProbedMessage m = probeAnyMessage();
        if (m.count < 1) continue;
        std::vector<unsigned char> buf(static_cast<size_t>(m.count));
        int tag = receiveFromMaster(buf.data(), m.count);
        if (tag == opExit) return;
        MessageHeader result{8, opResults};
        sendBytes(&result, sizeof result, 0, 0);
    }
}

int main(int argc, char **argv) { return frameMain(argc, argv, FrameRoles{runMaster, runSlave, nullptr}); }
