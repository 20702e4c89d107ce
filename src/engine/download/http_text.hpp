#pragma once

// The texts of failed answers, worded like every other service call's.

#include "common/result.hpp"
#include "engine/download/client.hpp"

namespace engine::download {

// Success for a 2xx answer (and other non-error statuses); otherwise the status error, e.g.
// "HTTP status client error (404 Not Found) for url (https://…)".
Result<void> check_status(const Head& head);

}  // namespace engine::download
