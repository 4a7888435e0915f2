#pragma once
// The live channel as the application sees it: the start-up step that makes the owner token and
// starts the service, the settings commands of the Devices section and the phone-connect
// dialog, and the account status slot that paired devices may read.
#include "core/json.h"
#include "core/json_record.h"
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::live {

// Makes the owner token when it is missing or blank, finds the tailnet address and, with one,
// installs the hooks and starts the service on its own thread. Never stops the setup step.
void start_live_server(const AppHandle& app);

// The owner token for `token_file`: the trimmed content when it is not blank, else a new one
// written with mode 0600 (a present token file is neither rewritten nor re-permissioned).
// None when no token could be drawn.
std::optional<std::string> ensure_owner_token(const std::filesystem::path& token_file);

// HOSTNAME untrimmed when its trimmed value is not empty, else `hostname`'s trimmed output, else
// "corvane-desktop".
std::string node_id();

// `tailscale` on this process's PATH, then the usual install places: the accepted address text.
std::optional<std::string> tailscale_ipv4();

struct Account {
    bool signed_in = false;
    std::string name;
    uint64_t at = 0;  // Unix milliseconds of the last account_set
};
void account_set(bool signed_in, std::optional<std::string> name);
Account account_get();

// {"devices", "refusals", "unpaired"}; tokens are never part of it.
json paired_devices_overview();
bool writable_get(const std::filesystem::path& workspace);
Result<bool> writable_set(const std::filesystem::path& workspace, bool enabled);

void register_commands(commands::CommandTable& table);

}  // namespace corvane::live

namespace corvane {
template <>
struct Record<live::Account> {
    using T = live::Account;
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::tuple{field("signed_in", &T::signed_in), field("name", &T::name), field("at", &T::at)};
};
}  // namespace corvane
