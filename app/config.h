#pragma once
// The application's built-in configuration: identity, the window opened at start, the web
// front-end's security settings and the capabilities in force. Fixed when the program is built;
// nothing of it is read from disk.
#include "platform/shell/page_policy.h"
#include "platform/shell/shell.h"

#include <string>
#include <vector>

namespace corvane::app {

struct Version {
    int major = 0, minor = 0, patch = 0;
    std::string text() const;
};

struct AppConfig {
    // Identity. The identifier also names the app's own folder in the user's data and config
    // folders.
    std::string product_name = "Corvane Pro";
    Version version{1, 1, 6};
    std::string identifier = "com.velmora.corvane-pro";
    std::string package_name = "corvane";

    // Development builds load the front-end from here instead of the embedded table.
    std::string dev_server_url = "http://localhost:1421/";

    std::vector<shell::WindowSpec> windows;

    // Security of the front-end: the window shell serves every page with this policy.
    std::optional<std::string> content_security_policy = std::string(shell::kAppPagePolicy);
    // The local-file protocol's scope: "**" admits every path no part of which begins with ".".
    std::string local_file_scope = "**";
    std::vector<std::string> capabilities{"default", "pro", "tray-popover", "rec-puck"};

    // The document-crop helper installed beside the main executable.
    std::vector<std::string> external_binaries{"binaries/corvane-doc-crop"};

    // The update service: where it asks for the release description, and the public half of
    // the minisign key pair that signs update packages (Base64 of minisign's two-line public-key
    // text). CORVANE_UPDATE_ENDPOINT and CORVANE_UPDATE_PUBKEY replace them (tests, a mirror).
    struct Updater {
        std::vector<std::string> endpoints{"https://updates.velmora.com/pro/latest.json"};
        std::string public_key =
            "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTU4Qjg0Rjk0ODQzMDlDNwpSV1RIQ1VOSStZU0xwZWMyeVVqR1p0eHlJ"
            "MGl6U0w3WksvS25mZW83NTdycEZ5TnpQWkxROHpGeAo=";
    } updater;
    // The default icon of every window: 32 × 32 pixels, decoded to RGBA (4096 bytes).
    shell::TrayIcon window_icon;
};

// The fixed configuration; its values are checked when it is built (a bad one is fatal).
AppConfig make_builtin_config();

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it. A
// failure inside, or a thread that cannot be created, ends the process with status 101.
AppConfig create_config_on_large_stack();

}  // namespace corvane::app
