#include "features/sync_crypto/sync_crypto.h"

#include "platform/commands/command_table.h"

#include <openssl/crypto.h>

namespace corvane::sync_crypto {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

namespace {

// Wipes entropy and key copies however the command ends.
struct Wiped {
    std::string entropy;
    Key key{};
    ~Wiped() {
        OPENSSL_cleanse(entropy.data(), entropy.size());
        OPENSSL_cleanse(key.data(), key.size());
    }
};

Result<void> derive_and_store(Wiped& secret) {
    secret.key = TRY(derive_key(secret.entropy));
    return store_key(secret.key);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.sync("sync_key_create", [](const Args&, const CallContext&) -> Result<ordered_json> {
        Wiped secret;
        secret.entropy.assign(16, '\0');
        TRY(random_bytes(reinterpret_cast<unsigned char*>(secret.entropy.data()), secret.entropy.size()));
        auto phrase = TRY(phrase_from_entropy(secret.entropy));
        TRY(derive_and_store(secret));
        return ordered_json(phrase);
    });
    table.sync("sync_key_import", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto phrase = TRY(args.get<std::string>("phrase"));
        Wiped secret;
        auto entropy = entropy_from_phrase(phrase);
        OPENSSL_cleanse(phrase.data(), phrase.size());
        if (!entropy) return fail(entropy.error());
        secret.entropy = std::move(*entropy);
        TRY(derive_and_store(secret));
        return ordered_json(nullptr);
    });
    table.sync("sync_key_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto key = load_key();
        bool has = key.has_value();
        if (key) OPENSSL_cleanse(key->data(), key->size());
        ordered_json out;
        out["hasKey"] = has;
        return out;
    });
    table.sync("sync_key_forget", [](const Args&, const CallContext&) -> Result<ordered_json> {
        TRY(forget_key());
        return ordered_json(nullptr);
    });
    table.sync("sync_phrase_save", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto phrase = TRY(args.get<std::string>("phrase"));
        auto body = TRY(args.get<std::string>("body"));
        TRY(save_phrase_file(path, phrase, body));
        return ordered_json(nullptr);
    });
    table.sync("sync_phrase_print", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto html = TRY(args.get<std::string>("html"));
        return ordered_json(TRY(print_phrase_page(html)));
    });
    table.blocking("recovery_send_mail", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto email = TRY(args.get<std::string>("email"));
        auto phrase = TRY(args.get<std::string>("phrase"));
        auto token = TRY(args.get<std::string>("token"));
        TRY(send_recovery_mail(email, phrase, token));
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::sync_crypto
