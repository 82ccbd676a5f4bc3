// The worker process: reads its four settings, builds the API client and the
// service once, and gives the main thread to the queue consumer until the
// delivery stream ends. A start-up failure is one fatal line and status 1; an
// ended stream is status 0. No argument is interpreted; only the invocation
// path goes on, into the consumer tag.
#include <cstdlib>

#include "cmd/worker/process_setup.h"
#include "internal/amqp/connection.h"
#include "internal/base/logger.h"
#include "internal/worker/api_client.h"
#include "internal/worker/config.h"
#include "internal/worker/consumer.h"
#include "internal/worker/service.h"

int main(int argc, char** argv) {
  worker_main::PrepareProcess();
  amqp::SetInvocationPath(worker_main::InvocationPath(argc, argv));

  auto cfg = worker::LoadConfig();
  if (!cfg) base::Fatalf("falha ao carregar as configurações: %v", cfg.error());

  // Both live until the process ends; the consumer only borrows them.
  const auto apiClient = worker::NewHTTPWeatherAPIClient(*cfg);
  const auto weatherService = worker::NewWeatherService(*apiClient);

  if (auto consumed = worker::StartConsumer(**cfg, *weatherService); !consumed) {
    base::Fatalf("falha ao iniciar consumer: %v", consumed.error());
  }
  // The consumer has closed its channel and connection. What the API client
  // keeps open (idle connections, its own thread) goes with the process, as
  // on a fatal end: no TLS close notices, no clean-up that could meet that
  // thread.
  std::_Exit(0);
}
