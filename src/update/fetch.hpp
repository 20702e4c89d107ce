#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/settings.hpp"

namespace update {

struct Fetched {
    long status = 0;     // the final status, after redirects
    std::string reason;  // its reason phrase as the server sent it, else the standard one
    std::string body;    // read only for a status from 200 to 299
};

// One GET with the service client's settings, handles and redirect rule, and the extra header
// lines given. Fails only when no answer arrives (address, connection, TLS, redirect limit) or
// the body of a successful answer breaks off.
Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                      const platform::Settings& settings);

}  // namespace update
