#pragma once

#include "internal/base/error.h"
#include "internal/worker/config.h"
#include "internal/worker/service.h"

namespace worker {

// Connects to the broker, declares the queue, subscribes with manual
// acknowledgement and runs the delivery loop on the calling thread until the
// delivery stream ends. Returns an error only when a start-up step fails;
// the channel and the connection are closed on every way out.
base::Status StartConsumer(const Config& config, const WeatherService& weatherService);

}  // namespace worker
