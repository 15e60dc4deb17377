// fakeprp: a scriptless PRP server at "qivra-prp://<name>" that answers every request with
// success and prints what it received, for trying a PRP client by hand.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/fakeprp/fake_prp_server.h"

namespace {

void usage() {
    std::puts("usage: fakeprp [--name NAME] [--offer-all] [--help]\n"
              "  Serves one device at qivra-prp://NAME (default: a fresh name) on the three PRP\n"
              "  channels, answers every request with success (device connect with a fixed\n"
              "  answer, timesync with this machine's monotonic clock) and prints each request.\n"
              "  Properties keep what is set; a calibration applied is what retrieve answers.\n"
              "  --offer-all  the connect answer offers every stream, command and property, and\n"
              "               the output frequencies 30, 60 and 120\n"
              "  Stops at the end of standard input.");
}

// Each line names the channel, transaction id and operation, plus the command number for command
// requests, and is flushed at once so a reader of a pipe sees every request as it comes.
fakeprp::reply print_request(const fakeprp::request_record &r) {
    const prp_message_t &m = r.message();
    std::printf("channel %u: transaction %u, %s", unsigned(r.channel), unsigned(m.transaction_id),
                prp_operation_enum_name(m.operation));
    if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) std::printf(", command %u", unsigned(m.command_request.command));
    std::printf("\n");
    std::fflush(stdout);
    return {};
}

} // namespace

int main(int argc, char **argv) {
    fakeprp::server::options options;
    bool offer_all = false;
    // Any argument it does not know, and a --name with no value after it, ends the run with the
    // usage text and status 2; given twice, the last --name wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--offer-all") == 0) {
            offer_all = true;
            continue;
        }
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            options.name = argv[++i];
            continue;
        }
        usage();
        return 2;
    }
    fakeprp::server server(options);
    // The URL is printed even when listening failed, so the message names the address that could
    // not be taken.
    if (!server.ok()) {
        std::fprintf(stderr, "fakeprp: cannot listen at %s\n", server.url().c_str());
        return 1;
    }
    // The model is edited before the request handler is set and before the URL is printed, so a
    // client told the URL already gets the wider connect answer.
    if (offer_all)
        server.edit([](fakeprp::device_model &m) {
            fakeprp::server::offer_all(m.connect);
            m.frequencies = {30.0f, 60.0f, 120.0f};
        });
    server.on_request(print_request);
    std::printf("serving %s\n", server.url().c_str());
    std::fflush(stdout);
    std::string line;
    // The lines read are thrown away: only the end of input ends the loop, and then main returns
    // and the server goes out of scope.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
