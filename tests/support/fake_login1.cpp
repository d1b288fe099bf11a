// fake-login1: a stand-in for logind's Manager on a private bus (the one DBUS_SYSTEM_BUS_ADDRESS names). It
// answers Inhibit as logind does, with the writing end of a pipe, keeps the reading end, and reports on standard
// output, one line each:
//   ready                                   the name org.freedesktop.login1 is ours
//   inhibit N what=W who=O why=Y mode=M pipe=INODE   the Nth call, counted from 1; INODE names the pipe in /proc
//   released N                              every copy of the Nth descriptor has been closed
// Options: --delay-ms MS answers each call MS milliseconds late; --silent never answers.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Time = std::chrono::steady_clock;

struct Inhibition {
    int number = 0;
    int reading = -1;  // ours, until the client's copy is closed
    int writing = -1;  // the client's end, until it is sent
    sd_bus_message* call = nullptr;  // while the answer waits
    Time::time_point answer_at;
};

struct Service {
    std::chrono::milliseconds delay{0};
    bool silent = false;
    int calls = 0;
    std::vector<Inhibition> inhibitions;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void answer(Inhibition& inhibition) {
    sd_bus_reply_method_return(inhibition.call, "h", inhibition.writing);
    inhibition.call = sd_bus_message_unref(inhibition.call);
    close(inhibition.writing);  // the message took its own copy
    inhibition.writing = -1;
}

int inhibit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& service = *static_cast<Service*>(userdata);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    struct stat pipe_status {};
    fstat(ends[0], &pipe_status);
    Inhibition inhibition;
    inhibition.number = ++service.calls;
    inhibition.reading = ends[0];
    inhibition.writing = ends[1];
    inhibition.call = sd_bus_message_ref(call);
    inhibition.answer_at = Time::now() + service.delay;
    say("inhibit " + std::to_string(inhibition.number) + " what=" + what + " who=" + who + " why=" + why +
        " mode=" + mode + " pipe=" + std::to_string(pipe_status.st_ino));
    service.inhibitions.push_back(inhibition);
    if (service.delay.count() == 0 && !service.silent) answer(service.inhibitions.back());
    return 1;
}

const sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int r) {
    std::fprintf(stderr, "fake-login1: %s: %s\n", what, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Service service;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--delay-ms" && i + 1 < argc) {
            service.delay = std::chrono::milliseconds(std::atoi(argv[++i]));
        } else if (option == "--silent") {
            service.silent = true;
        } else {
            std::fprintf(stderr, "usage: fake-login1 [--delay-ms MS | --silent]\n");
            return 2;
        }
    }

    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return fail("connect", r);
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", manager,
                                 &service);
    if (r < 0) return fail("object", r);
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) return fail("name", r);
    say("ready");

    for (;;) {
        while ((r = sd_bus_process(bus, nullptr)) > 0) {}
        if (r < 0) return fail("bus", r);

        auto now = Time::now();
        int wait_ms = -1;
        std::uint64_t bus_deadline = 0;
        if (sd_bus_get_timeout(bus, &bus_deadline) >= 0 && bus_deadline != UINT64_MAX) wait_ms = 100;
        for (auto& inhibition : service.inhibitions) {
            if (!inhibition.call || service.silent) continue;
            if (inhibition.answer_at <= now) {
                answer(inhibition);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(inhibition.answer_at - now).count() + 1;
            wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
        }
        sd_bus_flush(bus);

        std::vector<pollfd> watched{{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
        std::vector<Inhibition*> owners{nullptr};
        for (auto& inhibition : service.inhibitions) {
            if (inhibition.reading < 0 || inhibition.writing >= 0) continue;
            watched.push_back({inhibition.reading, 0, 0});  // a pipe with no writer left reports POLLHUP
            owners.push_back(&inhibition);
        }
        if (poll(watched.data(), watched.size(), wait_ms) < 0) return fail("poll", -errno);
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (!(watched[i].revents & (POLLHUP | POLLERR))) continue;
            close(owners[i]->reading);
            owners[i]->reading = -1;
            say("released " + std::to_string(owners[i]->number));
        }
    }
}
