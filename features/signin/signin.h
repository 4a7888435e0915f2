#pragma once
// The native half of Google sign-in for an installed app: open Google's authorization page in
// the user's browser, catch the browser's redirect on a loopback listener, show a confirmation
// page there and hand the authorization code back to the front-end, which exchanges it for
// tokens itself. No token, secret or account data passes through here.
//
// The listener only takes a request for "/callback" that carries the random `state` this
// sign-in put into the authorization address; anything else (another page's request, a second
// tab, a local program guessing the port) is answered with an error status and the sign-in
// keeps waiting.
#include "core/result.h"
#include "platform/commands/command_table.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::signin {

// Google's OAuth 2.0 authorization endpoint.
inline constexpr std::string_view kAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr uint16_t kCallbackPort = 9874;

struct SignInOptions {
    std::string auth_endpoint = std::string(kAuthEndpoint);
    uint16_t port = kCallbackPort;  // 0 lets the system choose
    std::chrono::milliseconds wait{60'000};
    // An S256 PKCE challenge made by the caller, which keeps the verifier and sends it with the
    // code exchange. Without one the authorization address carries no PKCE parameters.
    std::optional<std::string> code_challenge;
};

// Form decoding of a query value: "+" is a space, "%XX" the byte it names (a "%" without two
// hexadecimal digits stays), and the bytes are read as UTF-8 with U+FFFD for invalid sequences.
std::string urldecoding(std::string_view value);

// The authorization address: the endpoint, then "client_id" (as given), "redirect_uri"
// (escaped), "response_type", "scope", "access_type", "prompt", "state" and, with a challenge,
// "code_challenge" and "code_challenge_method", in this order.
std::string authorization_url(const SignInOptions& options, std::string_view client_id, std::string_view redirect,
                              std::string_view state);

// Binds 127.0.0.1 on the options' port, opens the authorization address with xdg-open and waits
// for the callback. Answers "{code}|{redirect address}". Failures: "Failed to start auth
// server: {}", "Failed to get port", "Sign-in timed out. Please try again.", "Auth server
// error", "No auth code received". The listener is closed before this returns.
Result<std::string> oauth_login_blocking(const std::string& client_id, const SignInOptions& options = {});

// oauth_login.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::signin
