// netsim: plays the network between a prober and its destination on a TUN
// device, so that end-to-end tests and the demo get every kind of reply on demand.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>

#include "options.h"
#include "recorder.h"
#include "scenario.h"
#include "simulator.h"
#include "tun_device.h"

namespace {

// Written to a temporary name and renamed, so a watcher never reads a half-written file.
bool announce_ready(const std::string& path) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = fputs("ready\n", f) >= 0;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    netsim::Options options = netsim::parse_options(argc, argv);

    std::string error;
    std::optional<netsim::Scenario> scenario = netsim::load_scenario(options.scenario, &error);
    if (!scenario) {
        fprintf(stderr, "netsim: %s\n", error.c_str());
        return 2;
    }

    netsim::Recorder recorder;
    if (!recorder.open(options.record)) {
        fprintf(stderr, "netsim: cannot open record file %s: %s\n", options.record.c_str(), strerror(errno));
        return 1;
    }

    // Blocked before anything else, so a signal during start-up is taken by the loop, not lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signal_fd < 0) {
        perror("netsim: signalfd");
        return 1;
    }

    int tun_fd = netsim::open_tun(options.dev, options.mtu);
    if (tun_fd < 0) return 1;

    netsim::Simulator simulator(*scenario, tun_fd, recorder);
    simulator.set_busy_poll(options.busy_poll);
    if (!options.reply_record.empty()) simulator.keep_reply_record();
    if (!options.ready.empty() && !announce_ready(options.ready)) {
        fprintf(stderr, "netsim: cannot write ready file %s: %s\n", options.ready.c_str(), strerror(errno));
        return 1;
    }
    int stopped_by = simulator.run(signal_fd);
    close(tun_fd);
    // Written at the end, so that keeping it costs the serving loop no system call.
    if (!options.reply_record.empty() && !simulator.write_reply_record(options.reply_record)) {
        fprintf(stderr, "netsim: cannot write reply record %s: %s\n", options.reply_record.c_str(), strerror(errno));
        return 1;
    }
    return stopped_by != 0 ? 0 : 1;
}
