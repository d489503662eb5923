// The web server alone on a loopback port, for load tests from outside (bench/http/wrk_vs_nginx.sh): the
// built-in files and the update route of a small parameter model, no sound card, no stream.
//
//   http_bench_server PORT     serves until SIGINT or SIGTERM

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PString.h"
#include "params/ParameterModel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the server's threads start, so that only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Two widgets for the update route: a switch (id 5) and a text field (id 7).
    ApplicationRoot root;
    auto model = std::make_unique<ParameterModel>();
    root.model = model.get();
    model->addParam(5, new PBool(&root, model->clientText, 5, true, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                                 nullptr),
                    0);
    model->addParam(7, new PString(&root, model->clientText, 7, 64, "text", nullptr, nullptr, nullptr, nullptr), 1);
    model->paramCount = 2;

    http::HttpServerOptions options;
    options.port = std::atoi(argv[1]);
    options.loopbackOnly = true;
    options.whitelist = "127.0.0.1";
    options.holder.model = model.get();
    http::HttpServer server(std::move(options));
    if (!server.start() || !server.waitListening(std::chrono::seconds(5))) {
        std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", server.boundPort());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
