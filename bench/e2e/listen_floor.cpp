// The least a program can do to start serving, as the floor for the bridge's start-up time: the same two
// listeners and the same last line, with nothing else.
//   listen_floor PORT
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void listen_on(const char* address, unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 || listen(fd, 128) != 0) {
        std::perror(address);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    listen_on("127.0.0.1", port);
    listen_on("10.77.0.1", port);
    std::cout << "Press Ctrl+C to stop." << std::endl;
    pause();
}
