// exec_stamp: runs a program for the benchmarks and reports on it to a file descriptor.
//
//   exec_stamp --stamp FD PROGRAM [ARG...]
//       writes CLOCK_MONOTONIC in nanoseconds to FD, then execs PROGRAM in its place,
//       so the time covers the program's exec, its loader and its own start-up alone.
//   exec_stamp --peak FD PROGRAM [ARG...]
//       runs PROGRAM as a traced child, stops it as it exits, while its memory is
//       still there, and writes its VmHWM, RssFile and RssAnon lines to FD; then
//       exits with the child's status. The high-water mark is the child's own: exec
//       starts a new one, and the stop at exit comes before the memory is freed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "exec_stamp: %s: %s\n", what, strerror(errno));
    exit(127);
}

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write");
        text += n;
        length -= static_cast<size_t>(n);
    }
}

[[noreturn]] void stamp_and_exec(int fd, char** argv) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    int length = snprintf(line, sizeof line, "%lld\n",
                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    write_all(fd, line, static_cast<size_t>(length));
    close(fd);
    execvp(argv[0], argv);
    die(argv[0]);
}

// The memory lines of /proc/PID/status, read while the child is stopped at its exit.
void report_memory(int fd, pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int status_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (status_fd < 0) die(path);
    char text[8192];
    ssize_t n = read(status_fd, text, sizeof text - 1);
    close(status_fd);
    if (n < 0) die(path);
    text[n] = '\0';
    for (char* line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
        if (strncmp(line, "VmHWM:", 6) == 0 || strncmp(line, "RssFile:", 8) == 0 ||
            strncmp(line, "RssAnon:", 8) == 0) {
            write_all(fd, line, strlen(line));
            write_all(fd, "\n", 1);
        }
    }
}

[[noreturn]] void trace_peak(int fd, char** argv) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(fd);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) die("ptrace");
        execvp(argv[0], argv);  // stops with SIGTRAP once the new image is in place
        die(argv[0]);
    }
    bool options_set = false;
    for (;;) {
        int status;
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            die("waitpid");
        }
        if (WIFEXITED(status)) exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) exit(128 + WTERMSIG(status));
        int signal = WSTOPSIG(status);
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            report_memory(fd, pid);
            signal = 0;
        } else if (signal == SIGTRAP && !options_set) {
            if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) < 0)
                die("ptrace options");
            options_set = true;
            signal = 0;
        }
        // Any other stop is a signal meant for the child: hand it on.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (strcmp(argv[1], "--stamp") != 0 && strcmp(argv[1], "--peak") != 0)) {
        fprintf(stderr, "usage: exec_stamp --stamp|--peak FD PROGRAM [ARG...]\n");
        return 2;
    }
    int fd = atoi(argv[2]);
    if (strcmp(argv[1], "--stamp") == 0) stamp_and_exec(fd, argv + 3);
    trace_peak(fd, argv + 3);
}
