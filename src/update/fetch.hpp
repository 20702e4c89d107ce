#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "platform/settings.hpp"

namespace update {

struct Fetched {
    long status = 0;     // the final status, after redirects
    std::string reason;  // its reason phrase as the server sent it, else the standard one
    std::string body;    // read only for a status from 200 to 299
};

// One GET with the service client's settings, handles and redirect rule, and the extra header
// lines given. Fails only when no answer arrives (address, connection, TLS, redirect limit, a
// redirect to plain http, a connection that goes silent), the body of a successful answer breaks
// off, or it is longer than `body_limit`; or with "cancelled" soon after `stop` is raised, also
// while the server sends nothing.
Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                      const platform::Settings& settings, std::uint64_t body_limit,
                      const StopFlag& stop = {});

// The same, with the body of a successful answer written to the open file `fd` (named `name` in
// errors) instead of memory, so that a large package never has to fit in memory; `body` stays
// empty.
Result<Fetched> fetch_to_file(const std::string& url, const std::vector<std::string>& headers,
                              const platform::Settings& settings, std::uint64_t body_limit, int fd,
                              const std::filesystem::path& name, const StopFlag& stop = {});

}  // namespace update
