#include "app/config.h"

#include "features/updater/minisign.h"
#include "app/window_icon.h"
#include "features/png_diff/png_diff.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace corvane::app {

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

AppConfig make_builtin_config() {
    AppConfig config;
    if (config.product_name.empty() || config.identifier.find('.') == std::string::npos)
        throw std::runtime_error("the application identity is incomplete");
    shell::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Corvane Pro";
    main.width = 800;
    main.height = 600;
    main.min_width = 720;
    main.min_height = 480;
    config.windows.push_back(main);
    if (config.updater.endpoints.empty() || config.updater.endpoints.front().rfind("https://", 0) != 0)
        throw std::runtime_error("the update endpoint is not an https address");
    if (auto key = updater::parse_public_key(config.updater.public_key); !key)
        throw std::runtime_error("the update-signing key does not read: " + key.error());

    auto icon = png_diff::decode_to_rgba(window_icon_png());
    if (!icon) throw std::runtime_error("the window icon: " + icon.error());
    if (icon->width != 32 || icon->height != 32) throw std::runtime_error("the window icon is not 32 x 32 pixels");
    config.window_icon = {"window-icon", 32, 32, std::string(icon->pixels.begin(), icon->pixels.end())};
    return config;
}

namespace {

struct ConfigJob {
    std::optional<AppConfig> config;
    std::string failure;
};

void* build_config(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->config = make_builtin_config();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace

AppConfig create_config_on_large_stack() {
    constexpr size_t kStack = 8u << 20;
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_config, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // A start-up that cannot go on: the same status as a failure inside the thread.
        std::fprintf(stderr, "corvane: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_setname_np(thread, "corvane-config");
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::fprintf(stderr, "corvane: the generated context panicked during creation: %s\n", job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.config);
}

}  // namespace corvane::app
