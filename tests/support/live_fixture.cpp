// The live service with a configuration the desktop's start-up never uses, for end-to-end checks
// of the query and upload paths: it prints the bound address, then serves until its standard
// input closes.
//
//     live_fixture IP OWNER_TOKEN LLM_ENDPOINT DEFAULT_MODEL UPLOAD_DIR NODE_ID
#include "features/live/live.h"
#include "features/live/routes.h"

#include <cstdio>
#include <iostream>
#include <thread>

using namespace corvane;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: live_fixture IP OWNER_TOKEN LLM_ENDPOINT DEFAULT_MODEL UPLOAD_DIR NODE_ID\n");
        return 2;
    }
    live::LiveConfig config;
    config.tokens = {argv[2]};
    config.llm_endpoint = argv[3];
    config.default_model = argv[4];
    config.upload_dir = std::string(argv[5]);
    config.node_id = argv[6];
    std::shared_ptr<live::web::Server> server;
    std::thread serving([&] {
        auto served = live::serve_with_fallback(
            std::move(config), argv[1], 0, 1,
            [](const std::string& addr) {
                std::printf("%s\n", addr.c_str());
                std::fflush(stdout);
            },
            {}, [&](std::shared_ptr<live::web::Server> s) { server = s; });
        if (!served) {
            std::fprintf(stderr, "%s\n", served.error().c_str());
            std::exit(1);
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    if (server) server->stop();
    serving.join();
    return 0;
}
