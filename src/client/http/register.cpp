/*
 * Fills a backend manager with the standard clients, pairing the name of a backend with the
 * function that builds it.
 */
#include "client/http/register.h"

#include "client/http/http_client.h"
#include "client/localfile/localfile_client.h"
#include "client/mock/mock_client.h"
#include "client/simulator/simulator_client.h"

namespace orvo::client::http {

void RegisterStandardBackends(BackendManagerInterface& manager) {
  manager.RegisterBackend("http", NewHTTPClientFromConfig);
  manager.RegisterBackend("localfile", localfile::NewLocalFileClientFromConfig);
  manager.RegisterBackend("mock", mock::NewMockClient);
  manager.RegisterBackend("simulator", simulator::NewSimulatorClient);
}

// Uses the manager DefaultBackendManager returns; call the other overload to fill a different one.
void RegisterStandardBackends() { RegisterStandardBackends(DefaultBackendManager()); }

}  // namespace orvo::client::http
