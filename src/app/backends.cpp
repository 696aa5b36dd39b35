#include "app/backends.h"

#include "client/http/http_client.h"
#include "client/localfile/localfile_client.h"
#include "client/mock/mock_client.h"
#include "client/simulator/simulator_client.h"

namespace orvo::app {

void RegisterStandardBackends(client::BackendManagerInterface& manager) {
  manager.RegisterBackend("http", client::http::NewHTTPClientFromConfig);
  manager.RegisterBackend("localfile", client::localfile::NewLocalFileClientFromConfig);
  manager.RegisterBackend("mock", client::mock::NewMockClient);
  manager.RegisterBackend("simulator", client::simulator::NewSimulatorClient);
}

void RegisterStandardBackends() { RegisterStandardBackends(client::DefaultBackendManager()); }

}  // namespace orvo::app
