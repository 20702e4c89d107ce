#include "platform/linux/secret_store.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema generic = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        // Matched by service and account alone, so that entries written by other tools
        // (secret-tool) are found too.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &generic;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

std::string describe(const char* action, GError* error) {
    return fmt::format("{} the system keyring: {}", action,
                       error && error->message ? error->message : "unknown failure");
}

}  // namespace

Result<std::optional<std::string>> SecretStore::read(std::string_view service,
                                                     std::string_view account) {
    std::string s(service), a(account);
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_password_lookup_binary_sync(schema(), nullptr, &raw_error, "service", s.c_str(),
                                           "account", a.c_str(), static_cast<char*>(nullptr)));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return fail(describe("cannot read from", error.get()));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(data, length));
}

Result<void> SecretStore::write(std::string_view service, std::string_view account,
                                std::string_view secret) {
    std::string s(service), a(account);
    auto label = fmt::format("{} {}", s, a);
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw_error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error,
        "service", s.c_str(), "account", a.c_str(), static_cast<char*>(nullptr));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (!stored || error) return fail(describe("cannot write to", error.get()));
    return {};
}

Result<void> SecretStore::erase(std::string_view service, std::string_view account) {
    std::string s(service), a(account);
    GError* raw_error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw_error, "service", s.c_str(), "account",
                                   a.c_str(), static_cast<char*>(nullptr));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return fail(describe("cannot delete from", error.get()));
    if (!removed) return fail("the system keyring holds no such entry");
    return {};
}

}  // namespace platform
