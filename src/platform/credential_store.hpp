#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/stop_flag.hpp"

namespace platform {

// The system's store of secrets, one generic password per service and account name. Each call
// reaches the store anew; nothing is cached in between.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The entry's secret; nothing when there is no such entry.
    virtual Result<std::optional<std::string>> read(std::string_view service,
                                                    std::string_view account) = 0;
    // Creates the entry or replaces its secret. The store may first ask the member (to unlock or
    // create a keyring) and wait for the answer; a raised `stop` ends that wait within a second
    // and the write fails with "cancelled".
    virtual Result<void> write(std::string_view service, std::string_view account,
                               std::string_view secret, const StopFlag& stop) = 0;
    // Deletes the entry. An entry that does not exist is an error too.
    virtual Result<void> erase(std::string_view service, std::string_view account) = 0;
};

}  // namespace platform
