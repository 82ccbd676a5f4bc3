#include "cmd/worker/process_setup.h"
#include "internal/base/logger.h"
#include "internal/worker/config.h"

int main() {
  worker_main::PrepareProcess();
  auto config = worker::LoadConfig();
  if (!config) base::Fatalf("falha ao carregar as configurações: %v", config.error());
  base::Log("o consumidor ainda não está disponível nesta versão");
  return 1;
}
