// What waking an idle peer costs on this machine: a client sends 300 bytes over TCP on 127.0.0.1
// to a server that sleeps in epoll_wait and answers 700 bytes, then the client stays busy for a
// given idle gap before the next request (so the server's CPU idles that long). Printed per gap:
// the time of the client's send() call, and of the wait until the answer is read. On a virtual
// machine both grow once the server's CPU has idled past the hypervisor's halt polling.
//
//   wake_pingpong [server-cpu] [client-cpu] [requests]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int fail(const char* what) {
    std::perror(what);
    return 1;
}

[[noreturn]] void serve(int listener, int cpu) {
    pin(cpu);
    int one = 1;
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) _exit(1);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int ep = epoll_create1(0);
    epoll_event e{};
    e.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
    std::array<char, 4096> buffer{};
    for (;;) {
        epoll_event out{};
        epoll_wait(ep, &out, 1, -1);
        if (recv(s, buffer.data(), buffer.size(), 0) <= 0) _exit(0);
        if (send(s, buffer.data(), 700, 0) < 0) _exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int server_cpu = argc > 1 ? std::atoi(argv[1]) : -1;
    const int client_cpu = argc > 2 ? std::atoi(argv[2]) : -1;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 5000;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
    if (listen(listener, 1) != 0) return fail("listen");
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pid_t child = fork();
    if (child == 0) serve(listener, server_cpu);

    pin(client_cpu);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("connect");
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<char, 4096> buffer{};
    std::printf("%10s %12s %16s\n", "idle (us)", "send() us", "answer read us");
    for (double gap : {0.0, 20.0, 50.0, 100.0, 150.0, 200.0, 250.0, 500.0}) {
        double in_send = 0;
        double in_wait = 0;
        for (int i = 0; i < requests; ++i) {
            const double start = now_us();
            if (send(c, buffer.data(), 300, 0) < 0) return fail("send");
            const double sent = now_us();
            // Busy while the answer comes: the client's own CPU never idles.
            std::size_t got = 0;
            while (got < 700) {
                ssize_t n = recv(c, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) got += static_cast<std::size_t>(n);
                else if (n == 0) return fail("server closed");
            }
            const double answered = now_us();
            in_send += sent - start;
            in_wait += answered - sent;
            while (now_us() - answered < gap) {
            }
        }
        std::printf("%10.0f %12.1f %16.1f\n", gap, in_send / requests, in_wait / requests);
    }
    close(c);
    waitpid(child, nullptr, 0);
    return 0;
}
