// hosts_file.h - the hosts file of --hosts, checked before mpiexec sees it
// (mpiexec crashes on a bad count and takes a directory or binary junk for
// an empty list), and the process count checked against this machine.
#ifndef FRONTDOOR_HOSTS_FILE_H
#define FRONTDOOR_HOSTS_FILE_H

#include <string>

namespace orvelan {

// What is wrong with the text of a hosts file, or "" when nothing is: every
// line is empty, a comment (from '#'), or a host name (letters, digits,
// '.', '-', '_') with an optional ":COUNT" of 1 to 65535 processes, then
// optionally words of the launcher's own (NAME=VALUE); at least one host.
// The answer names the line: "line 3: 'node2:abc': the count is not a
// whole number from 1 to 65535".
std::string hostsTextProblem(const std::string &text);

// Reads and checks the hosts file at `path`: a regular file (not a
// directory, a pipe or a device) of at most 1 MiB. Throws ConvertError with
// "--hosts PATH: " and what is wrong.
void checkHostsFile(const std::string &path);

// The cores this process may run on (its CPU affinity), at least 1.
int machineCores();

}  // namespace orvelan

#endif
