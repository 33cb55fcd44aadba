/*
 * v_errors.cpp - fatal errors, the error log 3DORVELAN.ERR, the error code
 * table ERROR_CODES of the environment, and the background job list
 * BG_STATUS.COM.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "v_internal.h"

static const char *now_text(void) {
    std::time_t t = std::time(nullptr);
    const char *s = std::ctime(&t);
    return s ? s : "(time unknown)\n";
}

void v_print_fatal_error(const char *function, const char *msg, int value) {
    if (!function) v_print_fatal_error("v_print_fatal_error", "The pointer of function should not be NULL.", 0);
    if (!msg) v_print_fatal_error("v_print_fatal_error", "The pointer of msg should not be NULL.", 0);
    std::printf("Error occurs in the function %s on %s", function, now_text());
    std::printf("%s\n", msg);
    std::printf("Please note that the value assigned was %d\n", value);
    std::fflush(stdout);
    std::exit(-1);
}

/* prefix + text + suffix in a 200-byte area; a long text is cut so that the
   line keeps its ending. */
static void compose_line(char area[200], const char *prefix, const char *text, const char *suffix) {
    int room = 199 - static_cast<int>(std::strlen(prefix)) - static_cast<int>(std::strlen(suffix));
    std::snprintf(area, 200, "%s%.*s%s", prefix, room < 0 ? 0 : room, text, suffix);
}

int VWriteError(const char *process, const char *function, const char *msg) {
    if (!process) v_print_fatal_error("VWriteError", "The pointer of process should not be NULL.", 0);
    if (!function) v_print_fatal_error("VWriteError", "The pointer of function should not be NULL.", 0);
    if (!msg) v_print_fatal_error("VWriteError", "The pointer of msg should not be NULL.", 0);

    const char *when = now_text();
    FILE *log = std::fopen("3DORVELAN.ERR", "ab");
    if (!log) return V_ERR_OPEN;
    char lines[4][200];
    compose_line(lines[0], "\nProcess Name   : ", process, "\n");
    compose_line(lines[1], "Function Name  : ", function, "\n");
    compose_line(lines[2], "Error Occurred : ", when, "");
    compose_line(lines[3], "Error Message  : ", msg, "\n\n");
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) {
        size_t n = std::strlen(lines[i]);
        if (std::fwrite(lines[i], 1, n, log) != n) failed = true;
    }
    /* A record lost at the close is as lost as one that was not written. */
    if (std::fclose(log) != 0) failed = true;
    if (failed) {
        std::printf("Can not write error message to disk file 3DORVELAN.ERR %s\n", "under the current directory");
        for (int i = 0; i < 4; ++i) std::printf("%s", lines[i]);
        std::fflush(stdout);
        std::exit(-1);
    }
    return 0;
}

static bool valid_error_code(int code) {
    return (code >= 0 && code <= 8) || (code >= 100 && code <= 107) || (code >= 200 && code <= 291) ||
           code == 400 || code == 401;
}

static int error_code_line(int code) {
    if (code <= 8) return code + 2;
    if (code <= 107) return code - 89;
    if (code <= 291) return code - 181;
    return code - 289;
}

/* Reads one line into buf (at most cap-1 characters kept, the rest of a
   longer line skipped). Result 1 when a line was read, 0 at the end. */
static int read_table_line(FILE *fp, char *buf, size_t cap) {
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n + 1 < cap) buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any ? 1 : 0;
}

int VDecodeError(const char *process, const char *function, int code, char *msg) {
    if (!function) v_print_fatal_error("VDecodeError", "The pointer of function should not be NULL.", 0);
    if (!process) v_print_fatal_error("VDecodeError", "The pointer of process should not be NULL.", 0);
    if (!valid_error_code(code))
        v_print_fatal_error("VDecodeError", "The error code is invalid. See KROV Technical  Report 178 - APPENDIX A",
                            code);
    if (!msg) v_print_fatal_error("VDecodeError", "The pointer of msg should not be NULL.", 0);

    const char *env = std::getenv("ORVELAN_ENV");
    if (!env) return V_ERR_ENV;
    std::string path = std::string(env) + "/FILES/ERROR_CODES";
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return V_ERR_OPEN;

    char text[200];
    int wanted = error_code_line(code);
    for (int line = 1; line <= wanted; ++line) {
        if (!read_table_line(fp, text, sizeof text)) {
            /* The table ends before the code's line. */
            std::fclose(fp);
            return V_ERR_OPEN;
        }
    }
    int rc = VWriteError(process, function, text);
    std::fclose(fp);
    std::memcpy(msg, text, std::strlen(text) + 1);
    return rc;
}

/* One line of BG_STATUS.COM, ended by a newline or a NUL. Result 1 for a
   line so ended, 0 at the end of the file (a last line without its end is
   not taken). */
static int read_status_line(FILE *fp, std::string &line) {
    line.clear();
    int c;
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '\n' || c == '\0') return 1;
        line.push_back(static_cast<char>(c));
    }
    return 0;
}

/* The process id of a status line: the word after its first space. */
static bool line_names_process(const std::string &line, long pid) {
    size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const char *word = line.c_str() + space + 1;
    char *end = nullptr;
    long id = std::strtol(word, &end, 10);
    return end != word && id == pid;
}

int VRemoveBgStatusEntry(void) {
    FILE *in = std::fopen("BG_STATUS.COM", "rb");
    if (!in) return V_ERR_OPEN;
    FILE *out = std::fopen("BG_TEMP", "wb");
    if (!out) {
        std::fclose(in);
        return V_ERR_OPEN;
    }
    const long pid = static_cast<long>(getpid());
    std::string line;
    bool failed = false;
    while (!failed && read_status_line(in, line)) {
        if (line.empty() || line_names_process(line, pid)) continue;
        line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) failed = true;
    }
    std::fclose(in);
    if (std::fclose(out) != 0) failed = true;
    /* Replace the list only when the new one is complete; rename keeps the
       old list whole until that moment. */
    if (failed || std::rename("BG_TEMP", "BG_STATUS.COM") != 0) {
        std::remove("BG_TEMP");
        return V_ERR_WRITE;
    }
    return 0;
}
